// nat-relay-agent: keeps the box registered at its rendezvous server, and sees to its peers' calls, beside nat-relayd.

#include "agent/agent.h"
#include "agent/tell.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr char help[] = R"(Has peers find this box through a rendezvous server, beside nat-relayd.

Usage: nat-relay-agent [--help|--version]

It keeps the box registered at the server that nat-relay-admin join has named,
answers the calls of its peers, and has nat-relayd connect to those that do not
get through by themselves. It has no options, and reads all from the box's store,
changes within 20 s; at once on SIGHUP.

BOX_DATABASE names the store: sqlite:/path/to/box.sqlite, or
mysql://user:password@host:port/box. Unset, it is box.sqlite in $STATE_DIRECTORY,
or else in /var/lib/nat-relayd. Run this as the user that nat-relayd runs as.
)";

int openSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}
} // namespace

int main(int argc, char **argv)
{
    const QCoreApplication application(argc, argv);
    if (QCoreApplication::arguments().size() > 1) {
        const QString word = QCoreApplication::arguments().at(1);
        if (word == QLatin1String("--version")) {
            std::puts("nat-relay-agent " PROGRAM_VERSION);
            return 0;
        }
        const bool isAsked = word == QLatin1String("--help") || word == QLatin1String("-h");
        std::fputs(isAsked ? help : "nat-relay-agent: there are no options; see nat-relay-agent --help\n",
                   isAsked ? stdout : stderr);
        return isAsked ? 0 : 1;
    }

    QSocketNotifier wake(openSignals(), QSocketNotifier::Read);
    Agent agent;
    QObject::connect(&wake, &QSocketNotifier::activated, &agent, [&] {
        signalfd_siginfo signal = {};
        if (read(static_cast<int>(wake.socket()), &signal, sizeof signal) != sizeof signal)
            return;
        if (signal.ssi_signo == SIGHUP)
            return agent.refresh();
        tell(QStringLiteral("Ends."));
        std::_Exit(
            0); // a name that is being looked up would hold up any other end, and there is nothing to be put away
    });
    return QCoreApplication::exec();
}
