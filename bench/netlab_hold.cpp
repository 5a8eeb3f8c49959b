// SPDX-License-Identifier: Apache-2.0
// Holds the network lab (lab/netlab.h) for a shell script: makes it, prints
// where it is, keeps it while the script measures, and removes it.
//
//   netlab_hold [--round-trip-ms MS]
//
// Once the lab is up it prints four lines on stdout:
//   client NAMESPACE ADDRESS
//   router NAMESPACE CLIENT_SIDE_ADDRESS SERVER_SIDE_ADDRESS
//   server NAMESPACE ADDRESS
//   round-trip-ms MEASURED
// then sleeps until its stdin reaches its end (or fails), or SIGTERM, SIGINT
// or SIGHUP comes (the last two unless ignored from the start), or its
// parent dies, and removes the lab before it exits with 0. When the lab cannot be made it says why
// on stderr and exits with 1.
#include "lab/netlab.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

int g_wake[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    const int saved = errno;
    if (::write(g_wake[1], &byte, 1) < 0) { }
    errno = saved;
}

// A signal that comes while the lab is being made only marks the pipe, so
// that the lab is still removed; the handlers do not outlive an exec, so
// the lab's own processes keep the usual signals. SIGINT and SIGHUP stay
// ignored when the parent ignored them (a script run in the background).
bool CatchEndSignals()
{
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction was = {};
        if (::sigaction(sig, nullptr, &was) != 0)
            return false;
        if (sig != SIGTERM && was.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(sig, &sa, nullptr) != 0)
            return false;
    }
    // Writing to a reader that is gone fails instead of killing the holder
    // before the lab is removed (a handler, unlike SIG_IGN, ends at exec).
    struct sigaction quiet = {};
    quiet.sa_handler = [](int) {};
    ::sigemptyset(&quiet.sa_mask);
    if (::sigaction(SIGPIPE, &quiet, nullptr) != 0)
        return false;
    // A script killed outright cannot ask for the end; its death does.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::raise(SIGTERM);
    return true;
}

// Sleeps until stdin ends or an end signal marked the pipe; what stdin
// brings before its end is read and dropped.
void AwaitEnd()
{
    bool stdinOpen = true;
    while (true) {
        pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = ::poll(fds, stdinOpen ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[0].revents)
            return;
        if (fds[1].revents & POLLNVAL) {
            stdinOpen = false; // no stdin at all: only a signal ends the wait
            continue;
        }
        if (fds[1].revents) {
            char buf[256];
            const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Makes the network lab, prints its namespaces and round trip, and removes it when "
        "stdin ends or SIGTERM/SIGINT comes."));
    parser.addHelpOption();
    const QCommandLineOption roundTrip(QStringLiteral("round-trip-ms"),
        QStringLiteral("Round trip added on the client-router link (0: a plain veth pair)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    parser.addOption(roundTrip);
    parser.process(app);
    bool ok = false;
    const int roundTripMs = parser.value(roundTrip).toInt(&ok);
    if (!ok || roundTripMs < 0) {
        std::fprintf(stderr, "netlab_hold: --round-trip-ms takes a whole number of 0 or more\n");
        return 2;
    }
    if (!CatchEndSignals()) {
        std::perror("netlab_hold: cannot catch signals");
        return 1;
    }

    lab::NetLab net(lab::NetLab::Options {roundTripMs});
    if (!net.available()) {
        std::fprintf(stderr, "netlab_hold: %s\n", qPrintable(net.reason()));
        return 1;
    }
    QString why;
    const auto rtt = net.measureRoundTrip(&why);
    if (!rtt) {
        std::fprintf(stderr, "netlab_hold: cannot measure the round trip: %s\n", qPrintable(why));
        return 1;
    }
    std::printf("client %s %s\n", qPrintable(net.clientNamespace()), lab::NetLab::ClientAddress);
    std::printf("router %s %s %s\n", qPrintable(net.routerNamespace()),
        lab::NetLab::RouterClientAddress, lab::NetLab::RouterServerAddress);
    std::printf("server %s %s\n", qPrintable(net.serverNamespace()), lab::NetLab::ServerAddress);
    std::printf("round-trip-ms %.2f\n", *rtt);
    std::fflush(stdout);

    AwaitEnd();
    return 0; // the lab goes with `net`
}
