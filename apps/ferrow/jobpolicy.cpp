// What the client decides about a failed try, and the figures for people.
#include "jobpolicy.h"

#include <QLocale>

namespace cli {

bool IsPassingFailure(const QString &code, const QString &text)
{
    static const QStringList passingCodes {"421", "425", "426", "450", "451"};
    if (passingCodes.contains(code.trimmed()))
        return true;
    // The engine's own entries for a lost connection, a time-out and a stall.
    static const char *const passingTexts[] = {
        "Timed out on ",
        " stalled: no data for ",
        "Connection closed by the server",
        "Connection Request TimedOut",
        " ended early: the data connection closed",
        " failed: the server closed the data connection",
        " failed: the data connection closed before",
        "Not Connected",
    };
    for (const char *t : passingTexts) {
        if (text.contains(QLatin1String(t)))
            return true;
    }
    return false;
}

bool ConnectionIsGone(const QString &code, const QString &text)
{
    // A refusal the server answered leaves the connection as it was; after
    // anything else (a cut, a time-out, a stall) it is not to be trusted.
    static const QStringList answered {"425", "426", "450", "451"};
    return !answered.contains(code.trimmed()) || text.contains(QLatin1String("Not Connected"));
}

bool WantsWholeRetry(const QString &code)
{
    return code.trimmed() == QLatin1String("451");
}

bool CannotResume(const QString &text, const QString &resumeCommand)
{
    if (resumeCommand == QLatin1String("REST"))
        return text.startsWith(QLatin1String("REST refused"));
    return text.contains(QLatin1String("does not tell the size"));
}

namespace {

QString Scaled(double value, const char *unit)
{
    // Three figures at most: "1.6", "64.0", "640".
    const QString number
        = value < 100 ? QString::number(value, 'f', 1) : QString::number(qint64(value + 0.5));
    return number + QLatin1Char(' ') + QLatin1String(unit);
}

} // namespace

QString HumanBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // 1023.9 KiB would print as "1024 KiB": the next unit takes over first.
    while (value >= 1023.95 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return Scaled(value, units[unit]);
}

QString HumanRate(double bytesPerSecond)
{
    if (bytesPerSecond < 0)
        bytesPerSecond = 0;
    if (bytesPerSecond < 1024)
        return QString::number(qint64(bytesPerSecond + 0.5)) + QStringLiteral(" B/s");
    return HumanBytes(qint64(bytesPerSecond)) + QStringLiteral("/s");
}

QString HumanDuration(qint64 nanoseconds)
{
    const double seconds = double(qMax<qint64>(nanoseconds, 0)) / 1e9;
    if (seconds < 1)
        return QString::number(seconds, 'f', 2) + QStringLiteral(" s");
    if (seconds < 60)
        return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
    const qint64 whole = qint64(seconds);
    if (whole < 3600)
        return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60);
    return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60);
}

QString TransferSummary(qint64 bytes, qint64 nanoseconds)
{
    const double seconds = double(qMax<qint64>(nanoseconds, 1)) / 1e9;
    return HumanBytes(bytes) + QStringLiteral(" in ") + HumanDuration(nanoseconds)
        + QStringLiteral(", ") + HumanRate(double(bytes) / seconds);
}

QString GroupedCount(qint64 n)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

} // namespace cli
