// SPDX-License-Identifier: Apache-2.0
// Where the client finds a password: the environment, .netrc or a prompt.
#include "password.h"

#include "ftpurl.h"
#include "netrc.h"
#include "totals.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

// The netrc entry for host (and user, when given), from a file that only
// its owner may read. A file others may read is refused: nullopt, with a
// warning, or (refused given) with the reason in *refused when the file holds
// an entry for host, so that the caller can fail instead of going on without it.
std::optional<NetrcEntry> netrcEntry(
    const QString &user, const QString &host, QString *refused = nullptr)
{
    const QString path = qEnvironmentVariableIsSet("NETRC")
        ? qEnvironmentVariable("NETRC")
        : QDir::homePath() + QStringLiteral("/.netrc");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Passwords that others may read are no secret: refused, as ftp(1) does.
    struct stat st = {};
    if (::fstat(file.handle(), &st) == 0 && (st.st_mode & 077) != 0) {
        const QString mode = QStringLiteral("%1").arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
        if (refused) {
            if (FindNetrcEntry(QString::fromUtf8(file.readAll()), host, user))
                *refused = QStringLiteral("%1 can be read by others (mode %2), so its entry for "
                                          "%3 is not used; make it private (chmod 600) or name "
                                          "the user in the URL")
                               .arg(path, mode, EscapedControls(host));
            return std::nullopt;
        }
        static bool warned = false;
        if (!warned)
            err(QStringLiteral("ferrow: warning: %1 can be read by others (mode %2); its "
                               "passwords are not used until it is made private (chmod 600)")
                    .arg(path, mode));
        warned = true;
        return std::nullopt;
    }
    return FindNetrcEntry(QString::fromUtf8(file.readAll()), host, user);
}

std::optional<QString> fromNetrc(const QString &user, const QString &host)
{
    const auto entry = netrcEntry(user, host);
    if (!entry || entry->password.isEmpty())
        return std::nullopt;
    return entry->password;
}

// The terminal as the prompt found it, for the signal handler below.
termios s_promptTerminal {};
volatile sig_atomic_t s_promptTerminalSaved = 0;

// Ctrl-C (or SIGTERM) at the prompt ends the client at once, with the
// terminal's echo back as it was.
void onPromptSignal(int)
{
    if (s_promptTerminalSaved)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &s_promptTerminal);
    const char newline = '\n';
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &newline, 1);
    ::_exit(130);
}

std::optional<QString> fromPrompt(const QString &user, const QString &host)
{
    if (!isatty(STDIN_FILENO))
        return std::nullopt;
    struct sigaction action = {};
    action.sa_handler = &onPromptSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction oldInt = {}, oldTerm = {};
    ::sigaction(SIGINT, &action, &oldInt);
    ::sigaction(SIGTERM, &action, &oldTerm);
    termios old {};
    const bool haveTerm = tcgetattr(STDIN_FILENO, &old) == 0;
    if (haveTerm) {
        s_promptTerminal = old;
        s_promptTerminalSaved = 1;
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Asked once the echo is off, so that nothing typed after the prompt shows.
    std::fprintf(stderr, "Password for %s@%s: ", qPrintable(EscapedControls(user)),
        qPrintable(EscapedControls(host)));
    std::fflush(stderr);
    char buffer[1024];
    const bool got = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
    if (haveTerm)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    s_promptTerminalSaved = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    std::fputc('\n', stderr);
    if (!got)
        return std::nullopt;
    QString text = QString::fromLocal8Bit(buffer);
    std::memset(buffer, 0, sizeof buffer);
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

} // namespace

std::optional<QString> FindPassword(const QString &user, const QString &host)
{
    // From here on the process holds a password: no core dump, and no
    // debugger or /proc reader of the same user, may see its memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    if (char *value = std::getenv("FERROW_PASSWORD")) {
        const QString password = QString::fromLocal8Bit(value);
        // The environment of a process can be read back (ps e, /proc): wipe
        // the value in place, then drop the variable.
        std::memset(value, 0, std::strlen(value));
        unsetenv("FERROW_PASSWORD");
        return password;
    }
    if (auto p = fromNetrc(user, host))
        return p;
    return fromPrompt(user, host);
}

std::optional<QString> NetrcLogin(const QString &host, QString &refused)
{
    const auto entry = netrcEntry(QString(), host, &refused);
    if (!entry || entry->login.isEmpty())
        return std::nullopt;
    return entry->login;
}

} // namespace cli
