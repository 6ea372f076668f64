// The log and the store, in SQLite and in a MariaDB server that the test starts.

#include "tests/support/box.h"
#include "tests/support/mariadb.h"

#include <QThread>
#include <QUrl>

#include <database.h>
#include <logger.h>
#include <storeurl.h>

#include <climits>
#include <tuple>

#include <sys/wait.h>
#include <unistd.h>

class HostTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<Mariadb> mariadb;
    QTemporaryDir folder;
    const QString file = folder.filePath("a box%20.sqlite");
    const QByteArray sqliteUrl = "sqlite:" + QUrl::toPercentEncoding(file, "/");
    const QByteArray mariadbUrl = "mysql://box:p%40ss%3Aword@127.0.0.1:3307/box";

    void makeSqlite(const QByteArray &first) const
    {
        QProcess sqlite;
        sqlite.start("sqlite3", {file, ".read '" SOURCE_DIR "/host/schema-sqlite.sql'",
                                 "INSERT INTO settings VALUES ('open', '" + first + "', ''), ('locked', 'secret', 'sesame')",
                                 "INSERT INTO nat_traverse VALUES (1, '::1', 'u', 2, 3, 4, 5)"});
        QVERIFY(sqlite.waitForFinished() && sqlite.exitCode() == 0);
    }
    static QString setting() { return Database("Settings").getSetting("open", ""); }
    static QString read()
    {
        const char *sql = "SELECT value FROM `box`.`settings` WHERE name = 'open'";
        return Database("Reader").performQueryWithResult(sql, {}, "").value(0).value(0);
    }
    static void write(const QString &use = "Writer")
    {
        Database(use).performQuery("UPDATE `box`.`settings` SET value = ? WHERE name = ?", {"new", "open"}, "");
    }
    static bool readUntil(const QString &value)
    {
        return QTest::qWaitFor([&] { return read() == value; }, 20000);
    }
    static void begin(const QByteArray &url)
    {
        qputenv("BOX_DATABASE", url);
        logLines().clear();
    }
    /// The time in ms, rounded down, that this takes in a copy of the process, where what comes of it stays.
    static int timeInCopy(const std::function<void()> &deed)
    {
        const pid_t copy = fork();
        if (copy == 0) {
            alarm(20);
            QElapsedTimer timer;
            timer.start();
            deed();
            _exit(int(timer.elapsed() / 100));
        }
        int status = 0;
        return waitpid(copy, &status, 0) == copy && WIFEXITED(status) ? WEXITSTATUS(status) * 100 : INT_MAX;
    }

private slots:
    void initTestCase()
    {
        mariadb = std::make_unique<Mariadb>();
        mariadb->sql("INSERT INTO box.settings VALUES ('open', 'first', ''), ('locked', 'secret', 'sesame')");
        mariadb->sql("INSERT INTO box.nat_traverse VALUES (1, '::1', 'u', 2, 3, 4, 5)");
        makeSqlite("first");
        qInstallMessageHandler(recordLog);
    }
    void cleanupTestCase() { mariadb.reset(); }

    void messagesStayOnOneLine()
    {
        logLines().clear();
        Logger::logInfo("TEST", QString("a\r\n\t\\ \u00e9 \x1b[2J \u0085 ") + QChar(0x202e) + QChar(0x2028) + QChar(0x2029) + QChar(0));
        Logger::logDebug("TEST", "off unless a rule says so");
        QCOMPARE(logLines(), QStringList("info a\\r\\n\\t\\\\ \u00e9 \\x1b[2J \\x85 \\u202e\\u2028\\u2029\\x00"));
    }

    void floodIsCounted()
    {
        const QList<std::pair<std::function<void()>, QString>> others{{[] { Logger::logInfo("TEST", "other"); }, "info other"},
                                                                      {[] { Logger::logError("TEST", "again"); }, "error again"},
                                                                      {[] { Logger::logInfo("OTHER", "again"); }, "info again"}};
        for (const auto &[logOther, line] : others) {
            logLines().clear();
            for (int i = 0; i < 1000; i++)
                Logger::logInfo("TEST", "again");
            logOther();
            QCOMPARE(logLines().mid(19), QStringList({"info again", "info (the line before, 980 times more)", line}));
        }
        logLines().clear();
        for (int i = 0; i < 25; i++, QThread::msleep(51)) // just slow enough
            Logger::logInfo("TEST", "slow");
        QCOMPARE(logged("info slow"), 25);
    }

    void storeIsWhereItsNameSays()
    {
        for (const auto &[state, url, path, port] :
             {std::tuple("", "", "/var/lib/nat-relayd/box.sqlite", 0), std::tuple("/first:/second", "", "/first/box.sqlite", 0),
              std::tuple("/first", "sqlite:/other", "/other", 0), std::tuple("/first", "mysql://box@host/box?password=12", "", 3306),
              std::tuple("/first", "mysql://box:12@host:3307/box#12", "", 3307), std::tuple("", "mysql://box:12/x@host/box", "", 12)}) {
            qputenv("STATE_DIRECTORY", state);
            const StoreUrl store = StoreUrl::parse(url);
            QVERIFY2(store.path == path && store.port == port && !store.shown.contains("12"), url);
        }
        qunsetenv("STATE_DIRECTORY");
    }

    void storesAnswerAlike()
    {
        for (const QByteArray &url :
             {sqliteUrl, mariadbUrl, "mysql://box:p%40ss%3Aword@localhost/box?socket=" + mariadb->socket().toUtf8()}) {
            begin(url);
            QStringList values;
            for (const auto &[name, key] : {std::pair("open", ""), std::pair("open", "any"), std::pair("locked", "sesame"),
                                            std::pair("locked", ""), std::pair("locked", "other"), std::pair("OPEN", "")})
                values += Database("Settings").getSetting(name, key);
            QCOMPARE(values, QStringList({"first", "first", "secret", "", "", ""}));
            for (const auto &[from, to] : {std::pair("open", "gone"), std::pair("gone", "open")}) {
                Database("Writer").performQuery("UPDATE `box`.`settings` SET name = ? WHERE name = ?", {to, from}, "");
                QCOMPARE(setting(), QByteArray(to) == "open" ? "first" : "");
            }
            const QString update = "UPDATE `box`.`nat_traverse` SET status = ? WHERE remote_uuid = ?;";
            Database("SetStatus").performQuery(update, {"3", "nobody"}, "key");
            Database("SetStatus").performQuery(update, {"1", "u"}, "key"); // with the prepared statement of the first
            const QString select =
                "SELECT id, remote_ip, remote_uuid, status, udp_port, tcp_port, udp_port_remote FROM `box`.`nat_traverse`";
            QCOMPARE(Database("Peers").performQueryWithResult(select, {}, "key"),
                     QList<QVector<QString>>({{"1", "::1", "u", "1", "3", "4", "5"}}));
            QCOMPARE(Database("Peers").performQueryWithResult("SELECT 'a', 'b' UNION ALL SELECT NULL, ''", {}, ""),
                     QList<QVector<QString>>({{"a", "b"}, {"", ""}}));
            QVERIFY2(logLines().isEmpty(), qPrintable(logLines().join('\n')));
        }
    }

    void storeMayGoAndReturn()
    {
        const auto moveAway = [this] { QVERIFY(QFile::rename(file, file + ".away")); };
        const auto moveBack = [this] { QVERIFY(QFile::rename(file + ".away", file)); };
        const auto remove = [this] { QVERIFY(QFile::remove(file)); };
        const auto replace = [this] { makeSqlite("second"); };
        const QList<std::tuple<QByteArray, std::function<void()>, std::function<void()>, QString>> rows{
            {sqliteUrl, moveAway, moveBack, "first"},
            {sqliteUrl, remove, replace, "second"},
            {mariadbUrl, [this] { mariadb->stop(); }, [this] { mariadb->start(); }, "first"}};
        for (const auto &[url, vanish, comeBack, expected] : rows) {
            begin(url);
            QVERIFY(readUntil("first") && setting() == "first");
            vanish();
            comeBack();
            QCOMPARE(read(), expected);
            QVERIFY2(logLines().isEmpty(), qPrintable(logLines().join('\n'))); // between two uses it is no failure
            vanish();
            QVERIFY(readUntil(""));
            for (int i = 0; i < 3; i++) {
                QVERIFY(read().isEmpty() && setting() == "first"); // as was said last
                write();
            }
            QVERIFY2(logLines().size() == 1 && logged("error Store ") == 1 && logged("word") == 0, qPrintable(logLines().join('\n')));
            comeBack();
            QVERIFY(readUntil(expected) && setting() == expected);
            QVERIFY2(logLines().size() == 2 && logLines().last().endsWith(" works again"), qPrintable(logLines().join('\n')));
        }
    }

    void hangingServerStallsOnce()
    {
        const QStringList uses{"NATTraverse", "SetStatus", "LoadSettings", "UDPHostName"};
        const auto useAll = [&uses](int turns) {
            for (int i = 0; i < turns * uses.size(); i++)
                Database(uses.at(i % uses.size())).getSetting("open", "");
        };
        begin(mariadbUrl);
        useAll(1);
        const QString tooLongToSend = "SELECT '" + QString(16 << 20, 'x') + "'";
        mariadb->hang();
        const QList<int> times{timeInCopy([&] { useAll(100); }),
                               timeInCopy([&] { Database("SetStatus").performQuery(tooLongToSend, {}, ""); }),
                               timeInCopy([] { Database("Opened just now").getSetting("open", ""); })};
        mariadb->goOn();
        for (const int time : times)
            QVERIFY2(time >= 1900 && time < 3000, qPrintable(QString::number(time)));
    }

    void brokenStoreCostsOneLine()
    {
        const char *select = "SELECT value FROM `box`.`settings` WHERE name = 'open'";
        const char *failingLate = "SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775807 - 1)"; // at the second row
        for (const auto &[url, sql, complaint] :
             {std::tuple(QByteArray("sqlite:/no/such/box.sqlite"), select, "No such file or directory"),
              std::tuple(QByteArray("sqlite:" SOURCE_DIR "/CMakeLists.txt"), select, "file is not a database"),
              std::tuple(QByteArray("/var/box.sqlite"), select, "use sqlite:/path/to/box.sqlite or mysql://"),
              std::tuple(QByteArray("mysql://box:wrong-word@127.0.0.1:3307/other"), select, "the database must be box"),
              std::tuple(QByteArray("mysql://box:wrong-word@127.0.0.1:3307/box"), select, "Access denied"),
              std::tuple(QByteArray("mysql://box:wrong-word@127.0.0.1:1/box"), select, "Can't connect"),
              std::tuple(mariadbUrl, "SELECT 1 FROM `box`.`gone`", "doesn't exist"),
              std::tuple(sqliteUrl, failingLate, "integer overflow")}) {
            begin(url);
            for (int i = 0; i < 3; i++) {
                QVERIFY2(Database("Reader").performQueryWithResult(sql, {}, "").isEmpty(), complaint);
                write(); // which works in the last ones
            }
            QVERIFY2(logLines().size() == 1 && logged(complaint) == 1 && logged("wrong-word") == 0, qPrintable(logLines().join('\n')));
            qputenv("BOX_DATABASE", sqliteUrl);
            QVERIFY(QTest::qWaitFor([] { return !read().isEmpty(); }, 20000));
            QVERIFY2(logLines().size() == 2 && logLines().last().endsWith(" works again"), qPrintable(logLines().join('\n')));
        }
    }

    void lockedStoreStallsOnce()
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
        other.setDatabaseName(file);
        QVERIFY(other.open());
        const auto lockSqlite = [&] { other.exec("BEGIN EXCLUSIVE"), other.exec("UPDATE settings SET value = 'held'"); };
        const auto lockMariadb = [this] { mariadb->sql("BEGIN"), mariadb->sql("UPDATE box.settings SET value = 'held'"); };
        const QList<std::tuple<QByteArray, QString, std::function<void()>>> rows{{mariadbUrl, "Rare writer", lockMariadb},
                                                                                 {sqliteUrl, "Writer", lockSqlite}};
        logLines().clear();
        for (const auto &[url, use, lock] : rows) {
            qputenv("BOX_DATABASE", url);
            QVERIFY(!read().isEmpty());
            lock();
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < 10; i++)
                write(use);
            QVERIFY2(timer.elapsed() >= 900 && timer.elapsed() < 1900, qPrintable(QString::number(timer.elapsed())));
            QVERIFY(!read().isEmpty()); // readers are let in, and have no part in the writer's rest
        }
        mariadb->sql("ROLLBACK");
        other.exec("COMMIT");
        QVERIFY2(logLines().size() == 1 && logged("Lock wait timeout exceeded") == 1, qPrintable(logLines().join('\n')));

        logLines().clear();
        QVERIFY(QFile::rename(file, file + ".away")); // another failure is told all the same
        QCOMPARE(read(), "");
        QVERIFY(QFile::rename(file + ".away", file));
        QVERIFY(QTest::qWaitFor([] { return !read().isEmpty(); }, 5000));
        QVERIFY2(logLines().size() == 1 && logged("No such file") == 1, qPrintable(logLines().join('\n')));

        // Until a lock that nobody meets any more is forgotten, a line comes in every turn: its flood is owned up to.
        bool isWritten = false;
        QElapsedTimer timer;
        timer.start();
        while (!logLines().last().contains(" times more") && !timer.hasExpired(60000)) {
            if (!isWritten)
                write(), isWritten = read() == "new"; // after its rest
            Logger::logInfo("TEST", "every turn");
            QThread::msleep(10);
        }
        QVERIFY2(timer.elapsed() >= 10000 && timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(isWritten && logged("works again") == 0);

        Logger::logInfo("TEST", "no flood any more");
        logLines().clear();
        Database("Writer").performQuery("UPDATE `box`.`gone` SET value = ''", {}, "");
        QVERIFY(!read().isEmpty()); // forgets the other writer's lock, but not that this one misses a table
        QVERIFY2(logLines().size() == 1 && logged("no such table: box.gone") == 1, qPrintable(logLines().join('\n')));
        QVERIFY(QFile::rename(file, file + ".away")); // nor does the whole store's return make up for that
        QCOMPARE(read(), "");
        QVERIFY(QFile::rename(file + ".away", file));
        QVERIFY(QTest::qWaitFor([] { return !read().isEmpty(); }, 5000) && logged("works again") == 0);
        QVERIFY(QTest::qWaitFor([] { return write(), logged("works again") > 0; }, 5000));
        QCOMPARE(logLines().size(), 3);
    }
};

QTEST_GUILESS_MAIN(HostTest)
#include "host_test.moc"
