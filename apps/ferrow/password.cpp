// Where the client finds a password: the environment, .netrc or a prompt.
#include "password.h"

#include "netrc.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

std::optional<QString> fromNetrc(const QString &user, const QString &host)
{
    const QString path = qEnvironmentVariableIsSet("NETRC")
        ? qEnvironmentVariable("NETRC")
        : QDir::homePath() + QStringLiteral("/.netrc");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const auto entry = FindNetrcEntry(QString::fromUtf8(file.readAll()), host, user);
    if (!entry || entry->password.isEmpty())
        return std::nullopt;
    return entry->password;
}

std::optional<QString> fromPrompt(const QString &user, const QString &host)
{
    if (!isatty(STDIN_FILENO))
        return std::nullopt;
    std::fprintf(stderr, "Password for %s@%s: ", qPrintable(user), qPrintable(host));
    std::fflush(stderr);
    termios old {};
    const bool haveTerm = tcgetattr(STDIN_FILENO, &old) == 0;
    if (haveTerm) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    char buffer[1024];
    const bool got = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
    if (haveTerm)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputc('\n', stderr);
    if (!got)
        return std::nullopt;
    QString text = QString::fromLocal8Bit(buffer);
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

} // namespace

std::optional<QString> FindPassword(const QString &user, const QString &host)
{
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

} // namespace cli
