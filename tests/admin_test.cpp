// nat-relay-admin as it is run, over a store in SQLite and one in a MariaDB server that the test starts.

#include "core/hostcalls.h"
#include "handover/peerfile.h"
#include "tests/support/mariadb.h"
#include "tests/support/secrets.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUdpSocket>

#include <database.h>

#include <functional>
#include <memory>
#include <tuple>

class AdminTest : public QObject
{
    Q_OBJECT

    struct Result {
        int status;
        QByteArray output, error;
        /// Failed, and said so in one line.
        bool refuses(const QByteArray &complaint, const QByteArray &program = "nat-relay-admin") const
        {
            return status == 1 && output.isEmpty() && error.startsWith(program + ": ") && error.count('\n') == 1 && error.endsWith('\n') &&
                   error.contains(complaint);
        }
    };

    std::unique_ptr<QTemporaryDir> folder;
    const QByteArray mariadbUrl = "mysql://box:p%40ss%3Aword@127.0.0.1:3307/box";
    const QString unknown = "{01234567-89ab-cdef-0123-456789abcdef}";

    QString path(const QString &name) const { return folder->filePath(name); }
    QStringList files() const { return QDir(folder->path()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
    /// Runs it from a shell that does this first.
    static Result run(const QStringList &words, const QString &preparation = QString(), const QString &program = "nat-relay-admin")
    {
        QProcess shell;
        shell.start("bash", QStringList{"-c", preparation + "exec \"$@\"", "bash", BUILD_DIR "/" + program} + words);
        return {shell.waitForFinished(20000) ? shell.exitCode() : -1, shell.readAllStandardOutput(), shell.readAllStandardError()};
    }
    static QJsonDocument json(const QStringList &words) { return QJsonDocument::fromJson(run(words + QStringList("--json")).output); }
    static QString setting(const char *name) { return json({"get", name}).object().value(name).toString(); }
    static QList<QVector<QString>> sql(const QString &text) { return Database("Test").performQueryWithResult(text, {}, ""); }
    QByteArray content(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : "unreadable";
    }
    void write(const QString &name, const QByteArray &text) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    }
    static bool isPrivate(const QString &file) { return QFile::permissions(file) == QFile::Permissions(0x6600); } // the owner's
    /// What a fresh store holds, and what becomes of a peer in it.
    void useFreshStore()
    {
        const QByteArray peers = "SELECT remote_ip, udp_port, udp_port_remote, status FROM `box`.`nat_traverse`";
        QJsonObject settings = json({"get"}).object();
        for (const auto &[name, shape] : {std::pair("uuid", R"(\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\})"),
                                          std::pair("aes_key", "[0-9a-f]{32}"), std::pair("aes_iv", "((?!00)[0-9a-f]{2}){16}")}) {
            const QString value = settings.take(name).toString();
            const QRegularExpression whole(QRegularExpression::anchoredPattern(shape));
            QVERIFY2(whole.match(value).hasMatch(), name);
            QCOMPARE(Database("Test").getSetting(name, hostcalls::accessKey()), value);
            QCOMPARE(Database("Test").getSetting(name, ""), QByteArray(name) == "uuid" ? "" : value);
        }
        QCOMPARE(QJsonDocument(settings).toJson(QJsonDocument::Compact),
                 R"({"nat_connectioninterval":"5000","nat_introduction_key":null,"nat_introduction_server":null,)"
                 R"("nat_introduction_token":null,"nat_maxconnecttries":"3","nat_server_udpport":"7000",)"
                 R"("nat_server_update_interval":"300","nat_tcpport":"80","nat_udpport":"5000","nat_udpportdiscover":"5001",)"
                 R"("server_hostname":"localhost"})");

        QCOMPARE(run({"set", "nat_connectioninterval", "250"}).status, 0);
        QCOMPARE(setting("nat_connectioninterval"), "250");
        const QString uuid = json({"add-peer", "Anna's \u260e"}).object().value("peer").toObject().value("uuid").toString();
        const QByteArray named = "Anna's \u260e, " + uuid.toUtf8();
        QCOMPARE(sql(peers), QList<QVector<QString>>({{"", "-1", "-1", "0"}}));
        QVERIFY(run({"connect", "Anna's \u260e"}).refuses("add --address IP:PORT"));
        QCOMPARE(run({"connect", uuid, "--address", "192.0.2.7:4001"}).status, 0);
        QCOMPARE(sql(peers), QList<QVector<QString>>({{"192.0.2.7", "4000", "4001", "2"}}));
        QVERIFY(run({"peers"}).output.contains(uuid.toUtf8() +
                                               "  Anna's \u260e  192.0.2.7  4000      4001             connect requested  -    -\n"));
        QVERIFY(run({"add-peer", "Anna's \u260e"}).refuses("has the name Anna's \u260e already"));
        QCOMPARE(run({"name-peer", uuid, "Anna's \u260e"}).output, "Named peer " + named + ".\n"); // its own
        QCOMPARE(run({"name-peer", "Anna's \u260e", "laptop"}).output, "Named peer laptop, " + uuid.toUtf8() + ".\n");
        sql("UPDATE `box`.`nat_traverse` SET status = 1");
        QCOMPARE(run({"connect", uuid}).status, 0); // where it was last
        QCOMPARE(sql(peers), QList<QVector<QString>>({{"192.0.2.7", "4000", "4001", "2"}}));
        const QByteArray removed = run({"remove-peer", "laptop"}).output;
        QVERIFY(removed.contains("laptop, " + uuid.toUtf8()) && removed.contains("in memory until its restart") && sql(peers).isEmpty());
        sql("INSERT INTO `box`.`peer_names`(remote_uuid, name) VALUES ('{gone}', 'laptop')"); // by other software, its row alone
        QCOMPARE(run({"add-peer", "laptop"}).status, 0);
        QCOMPARE(json({"peers"}).array().at(0).toObject().value("name").toString(), "laptop");
    }

    /// What a telephone reads of a picture made of half blocks.
    QByteArray photograph(const QByteArray &picture) const
    {
        constexpr int scale = 4;
        const auto lines = QString::fromUtf8(picture).split('\n');
        QByteArray rows;
        for (const QString &line : lines) {
            for (const auto &dark : {QString("\u2580\u2588"), QString("\u2584\u2588")}) {
                QByteArray row;
                for (const QChar square : line)
                    row += QByteArray(scale, dark.contains(square) ? '\0' : '\xff');
                rows += line.size() == lines.first().size() ? row.repeated(scale) : QByteArray();
            }
        }
        const int width = scale * lines.first().size();
        write("code.pgm", "P5 " + QByteArray::number(width) + ' ' + QByteArray::number(rows.size() / width) + " 255\n" + rows);
        QProcess reader;
        reader.start("zbarimg", {"--quiet", "--raw", path("code.pgm")});
        return reader.waitForFinished() ? reader.readAllStandardOutput() : QByteArray();
    }

private slots:
    void init()
    {
        folder = std::make_unique<QTemporaryDir>();
        qputenv("BOX_DATABASE", "sqlite:" + path("box.sqlite").toUtf8());
        QVERIFY(run({"init"}).status == 0 && isPrivate(path("box.sqlite")) && files() == QStringList("box.sqlite"));
    }

    void sqliteStoreServes() { useFreshStore(); }

    void mariadbStoreServes()
    {
        const Mariadb mariadb;
        qputenv("BOX_DATABASE", mariadbUrl);
        mariadb.sql("INSERT INTO box.settings VALUES ('nat_udpport', '1', '')");
        mariadb.sql("DROP TABLE box.nat_traverse");
        QVERIFY(run({"init"}).refuses("has the table settings already") && setting("nat_udpport") == "1");

        mariadb.sql("DROP DATABASE box");
        mariadb.sql("REVOKE INSERT ON box.* FROM 'box'@'127.0.0.1'");
        QVERIFY(run({"init"}).refuses("INSERT command denied"));
        QSqlQuery left("SHOW DATABASES LIKE 'box'", mariadb.root);
        QVERIFY(!left.next());
        mariadb.sql("CREATE DATABASE box"); // as its administrator may hand it over
        QVERIFY(run({"init"}).refuses("INSERT command denied") && left.exec("SHOW TABLES FROM box") && !left.next());
        mariadb.sql("GRANT INSERT ON box.* TO 'box'@'127.0.0.1'");
        QVERIFY(run({"init"}).status == 0);
        useFreshStore();
        QVERIFY(run({"upgrade"}).output.contains("version 2 of the tables already"));
        mariadb.sql("ALTER TABLE box.settings COMMENT = ''"); // as it was made before there were versions
        mariadb.sql("DROP TABLE box.peer_names");
        QVERIFY(run({"peers"}).refuses("use nat-relay-admin upgrade"));
        QVERIFY(run({"upgrade"}).output.contains("now") && run({"upgrade"}).output.contains("already"));
        QCOMPARE(json({"peers"}).array().size(), 1);
        mariadb.sql("ALTER TABLE box.settings COMMENT = 'version 3'");
        QVERIFY(run({"upgrade"}).refuses("version 3 of the tables"));
        QVERIFY(run({"backup", path("copy")}).refuses("use mysqldump") && run({"restore", path("copy")}).refuses("use mysql box"));
    }

    void nothingIsOverwritten()
    {
        const QString key = setting("aes_key");
        QVERIFY(QFile::remove(path("box.sqlite")));
        const QList<std::tuple<QString, std::function<void()>>> rows{
            {"box.sqlite", [this] { write("box.sqlite", ""); }},
            {"box.sqlite", [this] { QVERIFY(QFile::link("/no/such", path("box.sqlite"))); }},
            {"box.sqlite-wal", [this] { write("box.sqlite-wal", "rest"); }},
            {"box.sqlite-journal", [this] { write("box.sqlite-journal", "rest"); }}};
        for (const auto &[name, make] : rows) {
            make();
            const QByteArray before = content(name);
            QVERIFY(run({"init"}).refuses(name.toUtf8() + " exists already"));
            QVERIFY(content(name) == before && files() == QStringList(name) && QFile::remove(path(name)));
        }
        QVERIFY(run({"init"}, "trap '' XFSZ; ulimit -f 8; ").refuses("cannot make ")); // as on a full disk
        QVERIFY(files().isEmpty() && run({"init"}).status == 0 && setting("aes_key") != key);
    }

    void settingsAreChecked()
    {
        const QByteArray key(32, 'a');
        const QByteArray aPort = " must be a port from 1 to 65535";
        const QList<std::tuple<QByteArray, QList<QByteArray>, QList<QByteArray>, QByteArray>> rows{
            // name, what it may be, what it may not, the complaint about that
            {"nat_udpport", {"65535"}, {"65536", "0"}, "nat_udpport" + aPort},
            {"nat_udpportdiscover", {}, {"65535"}, "another port than nat_udpport"},
            {"nat_tcpport", {}, {"8o"}, aPort},
            {"nat_server_udpport", {}, {" 7"}, aPort},
            {"nat_maxconnecttries", {"0"}, {"-1"}, "a whole number from 0"},
            {"nat_connectioninterval", {}, {"0"}, "a whole number from 1"},
            {"nat_server_update_interval", {}, {"0", "2147483648"}, "to 2147483647"},
            {"aes_key", {QByteArray(32, '0')}, {key + 'b', key.left(31) + 'g'}, "aes_key must be 32 hexadecimal digits"},
            {"aes_iv", {"100" + key.left(29)}, {key.left(30) + "00"}, "aes_iv must hold no byte 00"},
            {"uuid", {"{01234567-89AB-cdef-0123-456789abcdef}"}, {"01234567-89ab-cdef-0123-456789abcdef"}, "UUID in braces"},
            {"server_hostname", {"relay-1.example.net", "4pi"}, {"127.0.0.1", "0x7f000001", "a_b"}, "a host name like relay.example.net"},
            {"port", {}, {key}, "nat_server_update_interval"}};
        for (const auto &[name, right, wrong, complaint] : rows) {
            const auto values = right + wrong;
            for (const QByteArray &value : values) {
                const bool isRight = right.contains(value);
                const QString before = setting(name);
                const Result result = run({"set", name, value});
                const QByteArray what = name + ' ' + value + ": " + result.output + result.error;
                QVERIFY2(isRight ? result.status == 0 && result.error.isEmpty() : result.refuses(complaint), what);
                QVERIFY2(!result.error.contains(key.left(29)), what);
                QCOMPARE(setting(name), isRight ? value : before);
                QCOMPARE(result.output.contains("next start of nat-relayd"), isRight && name == "nat_udpport");
            }
        }
        QCOMPARE(Database("Test").getSetting("uuid", ""), ""); // still under its access key
        sql("DELETE FROM `box`.`settings` WHERE name = 'uuid'");
        QVERIFY(run({"get", "uuid"}).refuses("uuid is not set"));
        QVERIFY(run({"add-peer"}).refuses("uuid in the store must be a UUID in braces"));
        QVERIFY(run({"set", "uuid", unknown}).status == 0 && run({"get", "uuid"}).output == unknown.toUtf8() + '\n');
        QCOMPARE(Database("Test").getSetting("uuid", ""), "");
    }

    void peersAreAddedAndHandedOver()
    {
        const QList<std::tuple<QStringList, QVector<QString>>> rows{
            {QStringList(), {"", "-1", "-1"}},
            {{"--address", "192.0.2.7"}, {"192.0.2.7", "-1", "-1"}},
            {{"--address", "192.0.2.7:1"}, {"192.0.2.7", "0", "1"}},
            {{"--address", "[2001:db8::7]:5000"}, {"2001:db8::7", "4999", "5000"}},
            {{"--address", "2001:db8::7", "--port", "5000"}, {"2001:db8::7", "4999", "5000"}}};
        for (const auto &[words, row] : rows) {
            QVERIFY(run(QStringList{"add-peer", "--box-address", "[::1]:5000", "--out", path("peer.ini")} + words).status == 0);
            const PeerFile file = PeerFile::read(path("peer.ini"));
            QVERIFY2(file.error.isEmpty() && isPrivate(path("peer.ini")), qPrintable(file.error));
            QVERIFY(file.boxUuid == setting("uuid") && file.box().host == "::1" && file.box().port == 5000);
            QVERIFY(file.key == setting("aes_key") && file.iv == setting("aes_iv"));
            const QString stored =
                "SELECT remote_ip, udp_port, udp_port_remote FROM `box`.`nat_traverse` WHERE status = 0 AND remote_uuid = '";
            QCOMPARE(sql(stored + file.uuid + "'"), {row});
            QVERIFY(QFile::remove(path("peer.ini")));
        }
        QCOMPARE(json({"peers"}).array().size(), 5);
        const QByteArray ini = run({"add-peer"}).output;
        QVERIFY2(ini.startsWith("[peer]\nuuid={") && ini.contains("}\n[box]\nuuid={") && !ini.contains("address"),
                 "leaves it to the peer to find the box");
        sql("UPDATE `box`.`nat_traverse` SET status = id - 1, remote_ip = '\x1b[2J\u2028\u009b' WHERE id < 6");
        const QByteArray table = run({"peers"}).output;
        const QByteArray escaped = run({"peers", "--json"}).output;
        QVERIFY2(escaped.contains("\"\\u001b[2J\\u2028\\u009b\"") && !escaped.contains('\x80') && !escaped.contains('\xc2'), escaped);
        for (const char *status :
             {"  disconnected  ", "  connected  ", "  connect requested  ", "  connecting  ", "  unknown (4)  ", "  ?[2J??  "})
            QVERIFY2(table.contains(status) && !table.contains('\x1b'), table);
    }

    void joinHandsOverWhatCallsNeed()
    {
        const QByteArray token(64, 'b');
        const auto added = [this](const QString &name) {
            const bool isAdded = run({"add-peer", "--out", path(name)}).status == 0;
            const PeerFile file = PeerFile::read(path(name));
            return isAdded && file.error.isEmpty() ? file : PeerFile();
        };
        for (const QByteArray &line : {"box.example.net:7000 " + token + "b", "box.example.net " + token, token})
            QVERIFY(run({"join", line}).refuses("HOST:PORT and 64 hexadecimal digits") && setting("nat_introduction_server").isEmpty());
        QVERIFY(run({"leave"}).refuses("joined no rendezvous server"));
        QVERIFY(run({"join", "box.example.net:7001 " + token + "\n"}).status == 0 && setting("server_hostname") == "box.example.net");
        const QString key = setting("nat_introduction_key");
        QCOMPARE(sql("SELECT count(*) FROM `box`.`settings` WHERE name LIKE 'nat_introduction_%' AND access_key != ''").at(0).at(0), "3");
        QVERIFY(setting("nat_server_udpport") == "7001" && setting("nat_introduction_token") == token && key.size() == 64);

        const PeerFile first = added("first.ini");
        const PeerFile second = added("second.ini");
        QVERIFY(first.rendezvous().host == "box.example.net" && first.rendezvous().port == 7001);
        QVERIFY2(first.token != second.token && first.callKey != second.callKey && first.token != token && first.callKey != key,
                 "each peer has its own");
        const auto half = content("first.ini").split('\n').mid(0, 8).join('\n');
        write("half.ini", half);
        QVERIFY(PeerFile::read(path("half.ini")).error.contains("token in [introduction] must be 64"));

        QVERIFY(run({"join", "192.0.2.1:7000", token}).output.contains("were added at box.example.net:7001 cannot call"));
        QVERIFY(setting("server_hostname") == "box.example.net" && setting("nat_introduction_key") == key);
        QVERIFY(run({"leave"}).status == 0 && setting("nat_introduction_token").isEmpty() && setting("nat_introduction_key") == key);
        QVERIFY(content("first.ini").contains("[introduction]") && added("third.ini").server.isEmpty());
        QVERIFY(!content("third.ini").contains("[introduction]"));
    }

    void linkIsTheSameAsTheFile()
    {
        const QByteArray token(64, 'b');
        QCOMPARE(run({"join", "box.example.net:7001 " + token}).status, 0);
        const QStringList add{"add-peer", "--box-address", "[fe80::1%eth0]:5000"};
        const QString terminal =
            "exec script -qec '\"" BUILD_DIR "/nat-relay-admin\" add-peer --box-address [fe80::1%eth0]:5000 --qr' /dev/null; ";
        const auto import = [this](const QString &link, const QString &from = QString()) {
            return run({"--config", path("new.ini"), "import", link}, from, "nat-peer");
        };
        QByteArray coloured = run({}, terminal).output.replace("\r", "");
        const QByteArray first = "\x1b[38;5;16;48;5;231m ";
        QVERIFY(coloured.startsWith(first) && coloured.count(first) == coloured.count(" \x1b[0m\n"));
        coloured.replace(first.chopped(1), "").replace("\x1b[0m", "");
        QByteArray link;
        for (const QByteArray &given :
             {photograph(coloured), photograph(run(add + QStringList("--qr")).output), run(add + QStringList("--link")).output}) {
            link = given;
            QCOMPARE(import("-", "exec <<<'" + given.trimmed() + "'; ").status, 0);
            const PeerFile file = PeerFile::read(path("new.ini"));
            QVERIFY(file.error.isEmpty() && isPrivate(path("new.ini")) && file.boxUuid == setting("uuid"));
            QVERIFY(run({"peers"}).output.contains(file.uuid.toUtf8()) && file.address == add.last() &&
                    file.server == "box.example.net:7001");
            const QByteArray uuid = QByteArray::fromHex(file.uuid.toLatin1().replace('-', ""));
            QVERIFY(file.key == setting("aes_key") && file.iv == setting("aes_iv"));
            QCOMPARE(file.token.toLatin1(), hkdf(QByteArray::fromHex(token), "peer" + uuid).toHex());
            QCOMPARE(file.callKey.toLatin1(), hkdf(QByteArray::fromHex(setting("nat_introduction_key").toLatin1()), "call" + uuid).toHex());
            const QByteArray open = given.left(given.indexOf('#'));
            for (const QString &secret : {file.key, file.iv, file.token, file.callKey})
                QVERIFY(given.contains(secret.toLatin1()) && !open.contains(secret.toLatin1()));
            QVERIFY(import(given).refuses("new.ini exists already", "nat-peer") && QFile::remove(path("new.ini")));
        }
        link = link.trimmed();
        QVERIFY(run({"--config", "", "import", link}, QString(), "nat-peer").refuses("--config must name a new file", "nat-peer"));
        const QByteArray notWhole = "must be copied whole";
        QList<std::tuple<QByteArray, QByteArray>> rows{{"https://box.example.net/", "begins with nat-peer:1?"},
                                                       {QByteArray(link).replace(":1?", ":2?"), "version 1"},
                                                       {QByteArray(link).replace("net:7001", "net:7001%0Akey=1"), notWhole},
                                                       {QByteArray(link).replace('#', '&'), "key in [box] must be 32"}};
        for (int length = link.indexOf("?") + 1; length < link.size(); length += 7)
            rows.append({link.left(length), notWhole});
        for (const auto &[bad, complaint] : rows) {
            const Result result = import(bad);
            QVERIFY2(result.refuses(complaint, "nat-peer") && !result.error.contains(token.left(9)), bad + ": " + result.error);
            QVERIFY(!files().contains("new.ini"));
        }
    }

    void refusalsChangeNothing()
    {
        write("taken", "a letter");
        QCOMPARE(run({"add-peer", "--address", "192.0.2.7:5000"}).status, 0);
        const QByteArray before = run({"peers"}).output;
        const QString uuid = json({"peers"}).array().at(0).toObject().value("uuid").toString();
        const QList<std::tuple<QStringList, QStringList, QByteArray>> rows{
            // a command, each of its last words, the complaint
            {{"peers"}, {"all"}, "use nat-relay-admin peers [--json],"},
            {{"peers", "--out"}, {"x"}, "Unknown option 'out'"},
            {{"get"}, {"port"}, "there are uuid, nat_udpport, "},
            {{"set"}, {"uuid"}, "use nat-relay-admin set NAME VALUE"},
            {{"add-peer", "--address"},
             {"10.1:5000", "box.example.net", "", "192.0.2.7:", "[::1]:65536"},
             "must be IP or IP:PORT like 192.0.2.7:5000"},
            {{"add-peer", "--address"}, {"::", "::ffff:0.0.0.0", "255.255.255.255:5", "[ff02::1]:5"}, "must be that of one machine"},
            {{"add-peer", "--port"}, {"5000"}, "--port belongs to an --address"},
            {{"add-peer", "--address", "::1", "--port"}, {"0"}, "--port must be a port from 1 to 65535"},
            {{"add-peer", "--address", "[::1]:5", "--port"}, {"6"}, "--port belongs to an --address without a port"},
            {{"add-peer", "--box-address"}, {"box", "a,b:5000"}, "must be HOST:PORT like box.example.net:5000"},
            {{"add-peer", "--out"}, {""}, "--out must name a new file"},
            {{"add-peer", "--out"}, {path("taken")}, "taken exists already"},
            {{"add-peer", "--qr"}, {"--link", "--json", "--out=x"}, "each go alone"},
            {{"connect"}, {"{peer}"}, "must be a UUID in braces like {0"},
            {{"add-peer"}, {"", " x", "{x", "a\nb", QString(61, 'x')}, "a peer's name must be 1 to 60 characters"},
            {{"name-peer", uuid}, {"{x"}, "a peer's name must be"},
            {{"name-peer", unknown}, {"x"}, "there is no peer"},
            {{"connect", uuid, "--address"}, {"192.0.2.7"}, "must be IP:PORT"},
            {{"connect"}, {unknown}, "nat-relay-admin peers lists"},
            {{"remove-peer"}, {unknown, "", "laptop"}, "there is no peer"}};
        for (const auto &[words, lastWords, complaint] : rows) {
            for (const QString &last : lastWords) {
                const Result result = run(words + QStringList(last));
                QVERIFY2(result.refuses(complaint), qPrintable(words.join(' ') + ' ' + last + ": ") + result.output + result.error);
                QCOMPARE(run({"peers"}).output, before);
            }
        }
        QVERIFY(run({}).refuses("the command must be one of init, get"));
        QVERIFY(run({"add-peer"}, "exec >/dev/full; ").refuses("cannot write standard output: No space left"));
        QVERIFY(run({"peers"}).output == before && content("taken") == "a letter");
    }

    void copyOfRunningStoreIsWhole()
    {
        const auto peers = [](const char *columns) { return sql(QString("SELECT %1 FROM `box`.`nat_traverse` ORDER BY id").arg(columns)); };
        sql("SELECT 1 FROM `box`.`settings`"); // in use from here on: what is written goes to the log
        for (const char *address : {"192.0.2.1:11", "192.0.2.2:12", "192.0.2.3:13"})
            QCOMPARE(run({"add-peer", QString("named ") + address, "--address", address}).status, 0);
        const auto names = [] {
            return sql("SELECT name FROM `box`.`nat_traverse` JOIN `box`.`peer_names` USING (remote_uuid) ORDER BY name");
        };
        const auto namesBefore = names();
        QCOMPARE(run({"join", "box.example.net:7001 " + QByteArray(64, 'b')}).status, 0);
        // By another process: to close the file in this one would end its locks.
        const auto read = [this](const QString &name) { return run({}, "exec cat " + path(name) + "; ").output; };
        const QByteArray log = read("box.sqlite-wal");
        QVERIFY(log.contains("192.0.2.3") && !read("box.sqlite").contains("192.0.2.3"));
        const auto before = peers("remote_uuid, remote_ip, udp_port, udp_port_remote");
        const QByteArray settings = run({"get"}).output;
        QVERIFY(run({"backup", path("copy")}, "umask 0; ").status == 0 && isPrivate(path("copy")));
        QVERIFY(run({"backup", path("copy")}).refuses("it exists already"));
        const Result full = run({"backup", path("small")}, "trap '' XFSZ; ulimit -f 20; "); // as on a full disk
        QVERIFY2(full.refuses("cannot make "), full.output + full.error);
        QCOMPARE(files(), QStringList({"box.sqlite", "box.sqlite-shm", "box.sqlite-wal", "copy"}));

        const Result same = run({"restore", path("copy")});
        QVERIFY2(same.output.contains("peers (3)") && !same.output.contains("restart") && !same.output.contains("next start"), same.output);
        sql("DELETE FROM `box`.`nat_traverse` WHERE remote_ip = '192.0.2.1'");
        sql("UPDATE `box`.`nat_traverse` SET remote_ip = '192.0.2.9', status = 1 WHERE remote_ip = '192.0.2.2'");
        sql("UPDATE `box`.`nat_traverse` SET remote_ip = '192.0.2.9', status = 3 WHERE remote_ip = '192.0.2.3'");
        QVERIFY(run({"add-peer"}).status == 0 && run({"leave"}).status == 0 && run({"set", "nat_udpport", "6000"}).status == 0);
        const Result restored = run({"restore", path("copy")});
        QVERIFY2(restored.output.contains("a listening port at its next start. Peers that went (1)"), restored.output + restored.error);
        QVERIFY(run({"get"}).output == settings && names() == namesBefore && namesBefore.size() == 3);
        QCOMPARE(Database("Test").getSetting("uuid", ""), ""); // still under its access key
        QCOMPARE(peers("remote_ip, status"), QList<QVector<QString>>({{"192.0.2.9", "1"}, {"192.0.2.3", "3"}, {"192.0.2.1", "0"}}));

        const QByteArray store = qgetenv("BOX_DATABASE");
        qputenv("BOX_DATABASE", store + "-new");
        QVERIFY(run({"restore", path("copy")}).output.contains("is new") && isPrivate(path("box.sqlite-new")));
        QVERIFY(run({"get"}).output == settings && peers("remote_uuid, remote_ip, udp_port, udp_port_remote") == before);
        qputenv("BOX_DATABASE", store);

        const QList<std::tuple<QString, QByteArray>> rows{{"DELETE FROM settings WHERE name = 'uuid'", "uuid in it must be a UUID"},
                                                          {"DROP TABLE nat_traverse", "no such table: nat_traverse"},
                                                          {"PRAGMA user_version = 3", "version 3 of the tables"},
                                                          {".shell truncate -s 12288 '" + path("bad") + "'", "malformed"}};
        QCOMPARE(run({"set", "nat_maxconnecttries", "9"}).status, 0);
        const QByteArray untouched = run({"get"}).output + run({"peers"}).output;
        for (const auto &[damage, complaint] : rows) {
            QVERIFY(QFile::copy(path("copy"), path("bad")));
            QProcess::execute("sqlite3", {path("bad"), damage});
            const Result result = run({"restore", path("bad")});
            QVERIFY2(result.refuses(complaint), result.output + result.error);
            QVERIFY(QFile::remove(path("bad")));
        }
        QVERIFY(QFile::copy(path("copy"), path("bad")));
        write("bad-wal", log);
        QVERIFY(run({"restore", path("bad")}).refuses("as of a store in use") && run({"restore", path("none")}).refuses("no such file"));
        QVERIFY(run({"restore", path("box.sqlite")}).refuses("the store itself"));
        QCOMPARE(run({"get"}).output + run({"peers"}).output, untouched);
    }

    void olderStoreIsTakenAlong()
    {
        const auto sqlite = [this](const QString &statement) {
            QProcess shell;
            shell.start("sqlite3", {path("box.sqlite"), statement});
            return shell.waitForFinished() ? shell.readAll().trimmed() : QByteArray();
        };
        const QString number = "PRAGMA user_version";
        QVERIFY(run({"upgrade"}).output.contains("version 2 of the tables already") && sqlite(number) == "2");
        const QString uuid = json({"add-peer"}).object().value("peer").toObject().value("uuid").toString();
        for (const char *before : {"0", "1"}) { // 0: as it was made before there were versions
            sqlite("DROP TABLE peer_names; " + number + '=' + before);
            QVERIFY(run({"backup", path(QString("old") + before)}).status == 0);
            for (const QStringList &words : {QStringList("peers"), {"add-peer", "x"}, {"add-peer", "x"}, {"add-peer", "x"}})
                QVERIFY(run(words).refuses("use nat-relay-admin upgrade"));
            QVERIFY(run({"upgrade"}).output.contains("version 2 of the tables now") && sqlite(number) == "2");
            QCOMPARE(run({"name-peer", uuid, "laptop"}).status, 0);
            QVERIFY(run({"restore", path(QString("old") + before)}).status == 0 && run({"peers"}).output.contains(uuid.toUtf8() + "  -  "));
            QCOMPARE(json({"peers"}).array().size(), 1);
        }
        sqlite("DROP TABLE peer_names; " + number + "=1");
        QVERIFY(run({"restore", path("old1")}).status == 0 && sqlite(number) == "2");
        sqlite(number + "=3");
        QVERIFY(run({"upgrade"}).refuses("version 3 of the tables") && sqlite(number) == "3");
        write("box.sqlite", "");
        QVERIFY(run({"upgrade"}).refuses("no such table") && sqlite(number) == "0");
    }

    void waitEndsWhenRelayCanStart()
    {
        const auto waits = [](const QByteArray &complaint) {
            const Result result = run({"wait", "--limit", "0"});
            return result.refuses("could not start after 0 s") && result.error.contains(complaint);
        };
        QUdpSocket first;
        QUdpSocket second;
        QVERIFY(first.bind(QHostAddress::LocalHost, 5000, QUdpSocket::DontShareAddress));
        QVERIFY(second.bind(QHostAddress::LocalHost, 5001, QUdpSocket::DontShareAddress));
        QVERIFY(run({"wait", "--limit", "soon"}).refuses("--limit must be"));
        const QString uuid = setting("uuid");
        sql("DELETE FROM `box`.`settings` WHERE name = 'uuid'");

        QProcess waiting;
        waiting.start(BUILD_DIR "/nat-relay-admin", {"wait"});
        QByteArray told;
        const auto tells = [&](const QByteArray &reason) {
            return QTest::qWaitFor([&] { return (told += waiting.readAllStandardOutput()).contains(reason); }, 10000);
        };
        QVERIFY(tells("uuid in the store must be a UUID") && waits("uuid in the store"));
        sql("INSERT INTO `box`.`settings` VALUES ('uuid', '" + uuid + "', '')");
        QVERIFY(tells("another program has UDP port 5000\n") && waits("UDP port 5000"));
        // Others that share the port are not in the way.
        first.close();
        QVERIFY(first.bind(QHostAddress::Any, 5000, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        QVERIFY(tells("another program has UDP port 5001\n"));
        second.close();
        QVERIFY(waiting.waitForFinished(10000) && waiting.exitCode() == 0 && waiting.exitStatus() == QProcess::NormalExit);
        QCOMPARE(told.count('\n'), 3);
        QVERIFY(QFile::rename(path("box.sqlite"), path("away")) && waits("there is no such file"));
        waiting.start(BUILD_DIR "/nat-relay-admin", {"wait"});
        QVERIFY(tells("there is no such file\n"));
        waiting.terminate(); // as systemd does
        QVERIFY(waiting.waitForFinished(10000) && waiting.exitStatus() == QProcess::CrashExit);
    }

    void unreachableStoreIsNoSuccess()
    {
        const QString uuid = json({"add-peer"}).object().value("peer").toObject().value("uuid").toString();
        qputenv("QT_LOGGING_RULES", "*=false");
        const QStringList change{"set", "uuid", unknown};
        const QStringList add{"add-peer", "--out", path("peer.ini")};
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other"); // only reads while this one writes
        other.setDatabaseName(path("box.sqlite"));
        QVERIFY(other.open());
        other.exec("BEGIN IMMEDIATE");
        for (const QStringList &words : {change, add, {"connect", uuid, "--address", "[::1]:5"}, {"remove-peer", uuid}})
            QVERIFY2(run(words).refuses("database is locked"), qPrintable(words.at(0)));
        QVERIFY(json({"peers"}).array().size() == 1);
        qputenv("BOX_DATABASE", "mysql://box:wrong-word@127.0.0.1:1/box");
        for (const QStringList &words : {{"get"}, change, {"peers"}, add, {"connect", unknown}, {"remove-peer", unknown}}) {
            const Result result = run(words);
            QVERIFY2(result.refuses("Can't connect") && !result.error.contains("wrong"), words.at(0).toUtf8() + ": " + result.error);
        }
        QVERIFY(!files().contains("peer.ini"));
        qunsetenv("QT_LOGGING_RULES");
    }

    void helpShowsEveryCommand()
    {
        for (const QStringList &words : {QStringList("--help"), {"set", "--help"}, {"peers", "-h"}}) {
            const Result result = run(words);
            QVERIFY(result.status == 0 && result.error.isEmpty());
            for (const char *command : {"init", "get", "set", "backup", "restore", "upgrade", "wait", "join", "leave", "peers", "add-peer",
                                        "connect", "remove-peer"})
                QVERIFY2(result.output.contains(QByteArray("\n      nat-relay-admin ") + command), command);
        }
    }
};

QTEST_GUILESS_MAIN(AdminTest)
#include "admin_test.moc"
