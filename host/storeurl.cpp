// Reads the name of the store.

#include "storeurl.h"

#include <QUrl>
#include <QUrlQuery>

namespace
{
constexpr int mariadbPort = 3306;
const QLatin1String unread("BOX_DATABASE"); // the name of a store whose text is not understood

StoreUrl sqlite(const QString &path)
{
    StoreUrl store;
    store.driver = QStringLiteral("QSQLITE");
    store.path = path;
    store.shown = QStringLiteral("sqlite:") + path;
    if (path.isEmpty())
        store.error = QStringLiteral("no file named; use sqlite:/path/to/box.sqlite");
    return store;
}

StoreUrl mariadb(const QUrl &url)
{
    StoreUrl store;
    store.driver = QStringLiteral("QMYSQL");
    store.shown = url.toString(QUrl::RemovePassword | QUrl::RemoveQuery | QUrl::RemoveFragment);
    store.host = url.host();
    store.port = url.port(mariadbPort);
    store.user = url.userName(QUrl::FullyDecoded);
    store.password = url.password(QUrl::FullyDecoded);
    store.socket = QUrlQuery(url).queryItemValue(QStringLiteral("socket"), QUrl::FullyDecoded);
    if (url.path() != QLatin1String("/box")) {
        store.shown = unread; // a password with a slash in it ends up as the path
        store.error = QStringLiteral("the database must be box; use mysql://user:password@host:port/box");
    }
    return store;
}
} // namespace

StoreUrl StoreUrl::parse(const QString &text)
{
    if (text.isEmpty()) {
        const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0); // may be a list
        return sqlite((state.isEmpty() ? QStringLiteral("/var/lib/nat-relayd") : state) +
                      QStringLiteral("/box.sqlite"));
    }

    const QUrl url(text);
    if (url.scheme() == QLatin1String("sqlite") && url.host().isEmpty())
        return sqlite(url.path(QUrl::FullyDecoded));
    if (url.scheme() == QLatin1String("mysql"))
        return mariadb(url);

    StoreUrl store;
    store.shown = unread;
    store.error =
        QStringLiteral("no store named; use sqlite:/path/to/box.sqlite or mysql://user:password@host:port/box");
    return store;
}
