// The log and the store, in SQLite and in a MariaDB server that the test starts.

#include "tests/support/mariadb.h"
#include "tests/support/relayfixture.h"

#include <database.h>
#include <logger.h>

class HostTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void messagesStayOnOneLine();
    void storesAnswerAlike_data() { stores(); }
    void storesAnswerAlike();
    void storeMayGoAndReturn_data();
    void storeMayGoAndReturn();
    void brokenStoreCostsOneLine_data();
    void brokenStoreCostsOneLine();
    void lockedStoreBlocksOnce();
    void cleanupTestCase() { m_mariadb.reset(); }

private:
    void stores();
    void makeSqlite(const QString &marker);
    /// Uses the store until the condition holds, for up to 20 s.
    static bool useUntil(const std::function<bool(const QString &value)> &condition)
    {
        return QTest::qWaitFor([&] { return condition(Database(QStringLiteral("Reader")).getSetting(QStringLiteral("open"), QString())); }, 20000);
    }

    std::unique_ptr<Mariadb> m_mariadb;
    QTemporaryDir m_folder;
    QString m_file = m_folder.filePath(QStringLiteral("a box%20.sqlite"));
    const QByteArray m_sqlite = "sqlite:" + QUrl::toPercentEncoding(m_file, "/");
    const QByteArray m_tcp = "mysql://box:p%40ss%3Aword@127.0.0.1:3307/box";
};

void HostTest::initTestCase()
{
    m_mariadb = std::make_unique<Mariadb>();
    for (const char *values : {"('open', 'first', '')", "('locked', 'secret', 'sesame')"})
        m_mariadb->sql("INSERT INTO box.settings VALUES " + QLatin1String(values));
    m_mariadb->sql(QStringLiteral("INSERT INTO box.nat_traverse VALUES (1, '::1', 'u', 2, 3, 4, 5)"));
    makeSqlite(QStringLiteral("first"));
    qInstallMessageHandler(recordLog);
}

void HostTest::makeSqlite(const QString &marker)
{
    QProcess sqlite;
    sqlite.setStandardInputFile(QStringLiteral(SOURCE_DIR "/host/schema-sqlite.sql"));
    sqlite.start(QStringLiteral("sqlite3"), {m_file});
    QVERIFY(sqlite.waitForFinished());
    sqlite.setStandardInputFile(QProcess::nullDevice());
    sqlite.start(QStringLiteral("sqlite3"), {m_file, QStringLiteral("INSERT INTO settings VALUES ('open', '%1', ''), ('locked', 'secret', 'sesame');"
                                                                     "INSERT INTO nat_traverse VALUES (1, '::1', 'u', 2, 3, 4, 5)").arg(marker)});
    QVERIFY(sqlite.waitForFinished());
    QCOMPARE(sqlite.exitCode(), 0);
}

void HostTest::messagesStayOnOneLine()
{
    logLines().clear();
    Logger::logInfo(QStringLiteral("TEST"), QStringLiteral("a\r\n\t\\ \u00e9 \x1b[2J \u0085 \u202e ") + QChar(0));
    Logger::logDebug(QStringLiteral("TEST"), QStringLiteral("off unless a rule says so"));
    QCOMPARE(logLines(), QStringList(QStringLiteral("info a\\r\\n\\t\\\\ \u00e9 \\x1b[2J \\x85 \\u202e \\x00")));
}

void HostTest::stores()
{
    QTest::addColumn<QByteArray>("url");
    QTest::newRow("SQLite") << m_sqlite;
    QTest::newRow("MariaDB over TCP") << m_tcp;
    QTest::newRow("MariaDB over a socket") << "mysql://box:p%40ss%3Aword@localhost/box?socket=" + m_mariadb->socket().toUtf8();
}

void HostTest::storesAnswerAlike()
{
    QFETCH(QByteArray, url);
    qputenv("BOX_DATABASE", url);
    logLines().clear();
    Database database(QStringLiteral("Settings"));
    const QStringList values{database.getSetting(QStringLiteral("open"), QStringLiteral("")), database.getSetting(QStringLiteral("open"), QStringLiteral("other")),
                             database.getSetting(QStringLiteral("locked"), QStringLiteral("sesame")), database.getSetting(QStringLiteral("locked"), QStringLiteral("")),
                             database.getSetting(QStringLiteral("locked"), QStringLiteral("other")), database.getSetting(QStringLiteral("OPEN"), QStringLiteral(""))};
    QCOMPARE(values, QStringList({"first", "first", "secret", "", "", ""}));
    const QString update = QStringLiteral("UPDATE `box`.`nat_traverse` SET status = ? WHERE remote_uuid = ?;");
    Database(QStringLiteral("SetStatus")).performQuery(update, {"3", "nobody"}, QStringLiteral("k"));
    Database(QStringLiteral("SetStatus")).performQuery(update, {"1", "u"}, QStringLiteral("k"));
    const QString select = QStringLiteral("SELECT id, remote_ip, remote_uuid, status, udp_port, tcp_port, udp_port_remote FROM `box`.`nat_traverse`");
    const QList<QVector<QString>> expected{{"1", "::1", "u", "1", "3", "4", "5"}};
    for (int time = 0; time < 2; time++) // the second with the prepared statement of the first
        QCOMPARE(Database(QStringLiteral("Peers")).performQueryWithResult(select, {}, QStringLiteral("k")), expected);
    QVERIFY2(logLines().isEmpty(), qPrintable(logLines().join('\n')));
}

void HostTest::storeMayGoAndReturn_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("way");
    QTest::newRow("file moved away and back") << m_sqlite << "move";
    QTest::newRow("file replaced by another") << m_sqlite << "replace";
    QTest::newRow("server killed and started again") << m_tcp << "kill";
}

void HostTest::storeMayGoAndReturn()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, way);
    qputenv("BOX_DATABASE", url);
    QVERIFY(useUntil([](const QString &value) { return value == QLatin1String("first"); }));
    logLines().clear();
    if (way == QLatin1String("kill"))
        m_mariadb->stop();
    else if (way == QLatin1String("move"))
        QVERIFY(QFile::rename(m_file, m_file + ".away"));
    else
        QVERIFY(QFile::remove(m_file));
    int uses = 0;
    QVERIFY(useUntil([&](const QString &value) { return value.isEmpty() && ++uses == 5; }));
    Database(QStringLiteral("Writer")).performQuery(QStringLiteral("DELETE FROM `box`.`settings` WHERE name = 'none'"), {}, QString());
    QVERIFY2(logLines().size() == 1, qPrintable(logLines().join(QLatin1Char(10))));
    QVERIFY2(logLines().constFirst().startsWith(QStringLiteral("error Store ")), qPrintable(logLines().constFirst()));
    QVERIFY(!logLines().constFirst().contains(QStringLiteral("word")));

    if (way == QLatin1String("kill"))
        m_mariadb->start();
    else if (way == QLatin1String("move"))
        QVERIFY(QFile::rename(m_file + ".away", m_file));
    else
        makeSqlite(QStringLiteral("second"));
    const QString expected = way == QLatin1String("replace") ? QStringLiteral("second") : QStringLiteral("first");
    QVERIFY(useUntil([&](const QString &value) { return value == expected; }));
    QCOMPARE(RelayFixture::logged(" works again"), 1);
    QVERIFY(logLines().constLast().startsWith(QStringLiteral("info Store ")));
    QCOMPARE(logLines().size(), 2);
}

void HostTest::brokenStoreCostsOneLine_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("missing") << QByteArray("sqlite:/no/such/box.sqlite") << "No such file or directory";
    QTest::newRow("no database") << QByteArray("sqlite:" SOURCE_DIR "/CMakeLists.txt") << "file is not a database";
    QTest::newRow("no scheme") << QByteArray("/var/box.sqlite") << "use sqlite:/path/to/box.sqlite or mysql://";
    QTest::newRow("other database") << QByteArray("mysql://box:p%40ss%3Aword@127.0.0.1:3307/other") << "the database must be box";
    QTest::newRow("wrong password") << QByteArray("mysql://box:wrong-word@127.0.0.1:3307/box") << "Access denied";
    QTest::newRow("nobody there") << QByteArray("mysql://box:wrong-word@127.0.0.1:1/box") << "Can't connect";
}

void HostTest::brokenStoreCostsOneLine()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, complaint);
    qputenv("BOX_DATABASE", url);
    logLines().clear();
    for (int use = 0; use < 3; use++) {
        QVERIFY(Database(QStringLiteral("Reader")).getSetting(QStringLiteral("open"), QString()).isEmpty());
        QVERIFY(Database(QStringLiteral("Peers")).performQueryWithResult(QStringLiteral("SELECT 1"), {}, QString()).isEmpty());
    }
    QVERIFY2(logLines().size() == 1, qPrintable(logLines().join(QLatin1Char(10))));
    QVERIFY2(logLines().constFirst().contains(complaint) && !logLines().constFirst().contains(QStringLiteral("wrong-word")), qPrintable(logLines().constFirst()));
    qputenv("BOX_DATABASE", m_sqlite);
    QVERIFY(useUntil([](const QString &value) { return !value.isEmpty(); }));
}

void HostTest::lockedStoreBlocksOnce()
{
    qputenv("BOX_DATABASE", m_sqlite);
    logLines().clear();
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
        other.setDatabaseName(m_file);
        QVERIFY(other.open());
        other.exec(QStringLiteral("BEGIN IMMEDIATE"));
        QVERIFY(!Database(QStringLiteral("Reader")).getSetting(QStringLiteral("open"), QString()).isEmpty()); // the write-ahead log lets readers in
        QElapsedTimer timer;
        timer.start();
        Database writer(QStringLiteral("Writer"));
        for (int statement = 0; statement < 10; statement++)
            writer.performQuery(QStringLiteral("UPDATE `box`.`settings` SET value = ? WHERE name = ?"), {"new", "open"}, QString());
        QVERIFY2(timer.elapsed() >= 900 && timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(logLines().size() == 1, qPrintable(logLines().join(QLatin1Char(10))));
        QVERIFY2(logLines().constFirst().contains(QStringLiteral("database is locked")), qPrintable(logLines().constFirst()));
        other.exec(QStringLiteral("COMMIT"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    QVERIFY(useUntil([](const QString &value) {
        Database(QStringLiteral("Writer")).performQuery(QStringLiteral("UPDATE `box`.`settings` SET value = ? WHERE name = ?"), {"new", "open"}, QString());
        return value == QLatin1String("new");
    }));
    QCOMPARE(logLines().size(), 2);
}

QTEST_GUILESS_MAIN(HostTest)
#include "host_test.moc"
