// nat-relay-admin: makes the box's store and keeps its settings and peers.

#include "admin/commands.h"
#include "admin/print.h"
#include "store/owner.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <storeurl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace
{
constexpr char help[] = R"(Makes the store of nat-relayd and keeps its settings and peers.

Usage: nat-relay-admin COMMAND [ARGUMENT ...] [OPTION ...], or --version

init
    Makes the store, with working settings and a fresh UUID, key and IV.
      nat-relay-admin init
get [NAME] [--json]
    Shows all settings, the key among them, or one value.
      nat-relay-admin get nat_udpport
set NAME VALUE
    Checks the value and changes the setting.
      nat-relay-admin set server_hostname relay.example.net
backup FILE
    Writes a copy of the store to a new FILE that only its owner may read, while
    nat-relayd runs: a copy of box.sqlite itself lacks what was written last.
      nat-relay-admin backup /root/box.backup
restore FILE
    Gives the store the settings and peers of such a copy and no others, while nat-relayd
    runs; makes the store where there is none.
      nat-relay-admin restore /root/box.backup
upgrade
    Takes the store of an older version along; does nothing to a present one.
      nat-relay-admin upgrade
wait [--limit SECONDS]
    Waits until nat-relayd can start: its store answers and has its UUID and ports, and no
    other program has these ports. Tells what it waits for. With a limit it gives up then.
      nat-relay-admin wait --limit 0
join 'LINE'
    Has the box register at a rendezvous server, where its peers call it from anywhere.
    LINE is what nat-rendezvousd token printed there. Peers added from then on need no
    address.
      nat-relay-admin join 'relay.example.net:7000 0123...'
leave
    Undoes join.
      nat-relay-admin leave
peers [--json]
    Lists the peers: UUID and name; address and ports that the relay calls; status; and, where
    nat-relay-agent runs and they have called since its start, the way that they come
    and their last call. A way is what the peer itself has found:
    same-network   at the box's address there
    ipv6           directly, over IPv6
    direct         at the box's router, by single datagrams
    punched        the same, by many: a burst of the relay, or many ports of the peer
    carried        by the TURN server, as nothing else opens
    -              not known, or there is none
      nat-relay-admin peers
add-peer [NAME] [--address IP[:PORT]] [--port PORT] [--box-address HOST:PORT] [--out FILE | --link | --qr] [--json]
    Adds a peer and writes the file that it needs, for nat-peer --config: to standard
    output, or to a new FILE that only its owner may read. A NAME is for you alone.
    --link         writes the same as one link instead, for nat-peer import
    --qr           shows the link as a QR code; whoever can photograph it has the key
    --address      where the relay may call the peer; without it, or without a port,
                   the relay waits until the peer calls
    --port         the port of an --address that has none
    --box-address  where the peer reaches the box; without it the peer finds the box
                   on its own network, and through the rendezvous server that the box
                   has joined
      nat-relay-admin add-peer laptop --out peer.ini
      nat-relay-admin add-peer "Anna's telephone" --qr
name-peer PEER NAME
    Gives a peer a name, or another one. PEER is its UUID or the name that it has.
      nat-relay-admin name-peer laptop 'old laptop'
connect PEER [--address IP:PORT]
    Has the relay call a peer, through the routers of both sides.
      nat-relay-admin connect laptop
remove-peer PEER
    Removes a peer; a running relay forgets it at its restart.
      nat-relay-admin remove-peer '{01234567-89ab-cdef-0123-456789abcdef}'

BOX_DATABASE names the store: sqlite:/path/to/box.sqlite, or
mysql://user:password@host:port/box. Unset, it is box.sqlite in $STATE_DIRECTORY,
or else in /var/lib/nat-relayd. Run this as the user that nat-relayd runs as, or as
root, who works as the owner of the store then; FILE and --out are root's own.

The exit status is 0, or 1 with one line on standard error that says why.
)";

struct Command {
    QString name;
    int leastWords; // behind the name
    int mostWords;
    QStringList options; // that take a value
    QStringList flags;   // options that take none
    QString (*run)(const admin::Request &request);
};

const QList<Command> &commands()
{
    static const QString address = QStringLiteral("address");
    static const QStringList ofNewPeer{address, QStringLiteral("port"), QStringLiteral("box-address"),
                                       QStringLiteral("out")};
    static const QString json = QStringLiteral("json");
    static const QList<Command> all{{QStringLiteral("init"), 0, 0, {}, {}, admin::init},
                                    {QStringLiteral("get"), 0, 1, {}, {json}, admin::get},
                                    {QStringLiteral("set"), 2, 2, {}, {}, admin::set},
                                    {QStringLiteral("backup"), 1, 1, {}, {}, admin::backup},
                                    {QStringLiteral("restore"), 1, 1, {}, {}, admin::restore},
                                    {QStringLiteral("upgrade"), 0, 0, {}, {}, admin::upgrade},
                                    {QStringLiteral("wait"), 0, 0, {QStringLiteral("limit")}, {}, admin::wait},
                                    {QStringLiteral("join"), 1, 2, {}, {}, admin::join},
                                    {QStringLiteral("leave"), 0, 0, {}, {}, admin::leave},
                                    {QStringLiteral("peers"), 0, 0, {}, {json}, admin::peers},
                                    {QStringLiteral("add-peer"),
                                     0,
                                     1,
                                     ofNewPeer,
                                     {json, QStringLiteral("link"), QStringLiteral("qr")},
                                     admin::addPeer},
                                    {QStringLiteral("name-peer"), 2, 2, {}, {}, admin::namePeer},
                                    {QStringLiteral("connect"), 1, 1, {address}, {}, admin::connectPeer},
                                    {QStringLiteral("remove-peer"), 1, 1, {}, {}, admin::removePeer}};
    return all;
}

QString commandNames()
{
    QStringList names;
    for (const Command &command : commands())
        names.append(command.name);
    const QString last = names.takeLast();
    return names.join(QLatin1String(", ")) + QStringLiteral(" and ") + last;
}

int complain(const QString &reason)
{
    std::fprintf(stderr, "nat-relay-admin: %s\n", qPrintable(reason.simplified()));
    return 1;
}

int printHelp()
{
    const QString error = print(help);
    return error.isEmpty() ? 0 : complain(error);
}

/// The command's line of the help.
QString usageOf(const Command &command)
{
    const QString text = QLatin1String(help);
    const int line = text.indexOf(QLatin1Char('\n') + command.name) + 1;
    return QStringLiteral("use nat-relay-admin %1, or see nat-relay-admin --help")
        .arg(text.mid(line, text.indexOf(QLatin1Char('\n'), line) - line));
}

int runCommand(const Command &command, const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption wantsHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(wantsHelp);
    for (const QString &name : command.options)
        parser.addOption(QCommandLineOption(name, QString(), QStringLiteral("value")));
    for (const QString &name : command.flags)
        parser.addOption(QCommandLineOption(name));
    if (!parser.parse(arguments))
        return complain(parser.errorText() + QLatin1Char(' ') + usageOf(command));
    if (parser.isSet(wantsHelp))
        return printHelp();

    admin::Request request;
    request.words = parser.positionalArguments();
    if (request.words.size() < command.leastWords || request.words.size() > command.mostWords)
        return complain(usageOf(command));
    for (const QString &name : command.options) {
        if (parser.isSet(name))
            request.values.insert(name, parser.value(name));
    }
    for (const QString &name : command.flags) {
        if (parser.isSet(name))
            request.flags.append(name);
    }
    QString error = workAsOwner(StoreUrl::parse(qEnvironmentVariable("BOX_DATABASE")));
    if (error.isEmpty())
        error = command.run(request);
    return error.isEmpty() ? 0 : complain(error);
}
} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN); // a closed output is an error like any other
    // A change that is half done would be worse than an end that comes some seconds late.
    for (const int interruption : {SIGINT, SIGTERM, SIGHUP})
        std::signal(interruption, SIG_IGN);
    const QCoreApplication application(argc, argv);

    QStringList arguments = QCoreApplication::arguments();
    const QString name = arguments.size() > 1 ? arguments.takeAt(1) : QString();
    if (name == QLatin1String("--help") || name == QLatin1String("-h"))
        return printHelp();
    if (name == QLatin1String("--version"))
        return print("nat-relay-admin " PROGRAM_VERSION "\n").isEmpty() ? 0 : 1;
    const auto command = std::find_if(commands().cbegin(), commands().cend(),
                                      [&name](const Command &candidate) { return candidate.name == name; });
    if (command == commands().cend())
        return complain(
            QStringLiteral("the command must be one of %1; see nat-relay-admin --help").arg(commandNames()));
    // A value may begin with a hyphen, and is told better what is wrong with it than that it is no option.
    if (name == QLatin1String("set") && !arguments.contains(QStringLiteral("--help")))
        arguments.insert(1, QStringLiteral("--"));
    return runCommand(*command, arguments);
}
