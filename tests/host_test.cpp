// The log and the store, in SQLite and in a MariaDB server that the test starts.

#include "tests/support/box.h"
#include "tests/support/mariadb.h"

#include <QThread>
#include <QUrl>

#include <database.h>
#include <logger.h>

#include <tuple>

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
    static QString read() { return Database("Reader").getSetting("open", ""); }
    static void write() { Database("Writer").performQuery("UPDATE `box`.`settings` SET value = ? WHERE name = ?", {"new", "open"}, ""); }
    static bool readUntil(const QString &value)
    {
        return QTest::qWaitFor([&] { return read() == value; }, 20000);
    }
    static void begin(const QByteArray &url)
    {
        qputenv("BOX_DATABASE", url);
        logLines().clear();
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
            const QString update = "UPDATE `box`.`nat_traverse` SET status = ? WHERE remote_uuid = ?;";
            Database("SetStatus").performQuery(update, {"3", "nobody"}, "key");
            Database("SetStatus").performQuery(update, {"1", "u"}, "key"); // with the prepared statement of the first
            const QString select =
                "SELECT id, remote_ip, remote_uuid, status, udp_port, tcp_port, udp_port_remote FROM `box`.`nat_traverse`";
            QCOMPARE(Database("Peers").performQueryWithResult(select, {}, "key"),
                     QList<QVector<QString>>({{"1", "::1", "u", "1", "3", "4", "5"}}));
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
            QVERIFY(readUntil("first"));
            vanish();
            QVERIFY(readUntil(""));
            for (int i = 0; i < 3; i++) {
                QCOMPARE(read(), "");
                write();
            }
            QVERIFY2(logLines().size() == 1 && logged("error Store ") == 1 && logged("word") == 0, qPrintable(logLines().join('\n')));
            comeBack();
            QVERIFY(readUntil(expected));
            QVERIFY2(logLines().size() == 2 && logLines().last().endsWith(" works again"), qPrintable(logLines().join('\n')));
        }
    }

    void brokenStoreCostsOneLine()
    {
        for (const auto &[url, complaint] : {std::pair("sqlite:/no/such/box.sqlite", "No such file or directory"),
                                             std::pair("sqlite:" SOURCE_DIR "/CMakeLists.txt", "file is not a database"),
                                             std::pair("/var/box.sqlite", "use sqlite:/path/to/box.sqlite or mysql://"),
                                             std::pair("mysql://box:wrong-word@127.0.0.1:3307/other", "the database must be box"),
                                             std::pair("mysql://box:wrong-word@127.0.0.1:3307/box", "Access denied"),
                                             std::pair("mysql://box:wrong-word@127.0.0.1:1/box", "Can't connect")}) {
            begin(url);
            for (int i = 0; i < 3; i++) {
                QCOMPARE(read(), "");
                write();
            }
            QVERIFY2(logLines().size() == 1 && logged(complaint) == 1 && logged("wrong-word") == 0, qPrintable(logLines().join('\n')));
            qputenv("BOX_DATABASE", sqliteUrl);
            QVERIFY(QTest::qWaitFor([] { return !read().isEmpty(); }, 20000));
        }
    }

    void lockedStoreBlocksOnce()
    {
        begin(sqliteUrl);
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
        other.setDatabaseName(file);
        QVERIFY(other.open());
        other.exec("BEGIN IMMEDIATE");
        QVERIFY(!read().isEmpty()); // the write-ahead log lets readers in
        QElapsedTimer timer;
        timer.start();
        Database writer("Writer");
        for (int i = 0; i < 10; i++)
            writer.performQuery("UPDATE `box`.`settings` SET value = ?", {"x"}, "");
        QVERIFY2(timer.elapsed() >= 900 && timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(logLines().size() == 1 && logged("database is locked") == 1, qPrintable(logLines().join('\n')));
        other.exec("COMMIT");
        QVERIFY(QFile::rename(file, file + ".away")); // another failure is told all the same
        QCOMPARE(read(), "");
        QVERIFY2(logLines().size() == 2 && logged("No such file") == 1, qPrintable(logLines().join('\n')));
        QVERIFY(QFile::rename(file + ".away", file));
        QVERIFY(QTest::qWaitFor([] { return !read().isEmpty(); }, 5000));
        QCOMPARE(logged("works again"), 1);
        logLines().clear();
        QVERIFY(QTest::qWaitFor([] { return write(), read() == "new"; }, 20000));
        QVERIFY2(logLines().size() == 1 && logged("works again") == 1, qPrintable(logLines().join('\n')));
    }
};

QTEST_GUILESS_MAIN(HostTest)
#include "host_test.moc"
