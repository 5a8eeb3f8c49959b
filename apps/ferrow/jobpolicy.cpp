// SPDX-License-Identifier: Apache-2.0
// What the client decides about a failed try, and the figures for people.
#include "jobpolicy.h"

#include <QLocale>

namespace cli {

namespace {

using ferrow::FailureKind;

bool isOneOf(const QString &code, std::initializer_list<const char *> codes)
{
    const QString trimmed = code.trimmed();
    for (const char *c : codes) {
        if (trimmed == QLatin1String(c))
            return true;
    }
    return false;
}

// The server answered: a refusal, or a refused login (a 421 to USER or PASS
// is the server closing, not a wrong password).
bool answered(FailureKind kind)
{
    return kind == FailureKind::ServerRefusal || kind == FailureKind::Login;
}

} // namespace

bool IsPassingFailure(
    FailureKind kind, const QString &code, bool answeredBefore, const QString &command)
{
    // A connection refused, or to a host that does not exist, is final: the
    // next try would meet the same answer at once. Unless the server was
    // there a moment ago.
    if (kind == FailureKind::Unreachable)
        return answeredBefore;
    // A port that takes the connection and never greets (TLS spoken there,
    // or no FTP server at all) stays silent next time too.
    if (kind == FailureKind::TimedOut && command == QLatin1String("GREETING"))
        return answeredBefore;
    if (kind == FailureKind::Network || kind == FailureKind::TimedOut)
        return true;
    // Not now: the server closing (421), no data connection or a cut one
    // (425, 426), the file busy (450), a local error on the server (451).
    return answered(kind) && isOneOf(code, {"421", "425", "426", "450", "451"});
}

int RetryPauseMs(int attempt, double jitter)
{
    const qint64 base = qint64(1000) << qBound(0, attempt, 5); // 32 s at most, before the cap
    const double moved
        = double(qMin<qint64>(base, 30000)) * (1.0 + 0.1 * qBound(-1.0, jitter, 1.0));
    return int(qMin(moved, 30000.0));
}

bool ConnectionIsGone(FailureKind kind, const QString &code)
{
    // A refusal the server answered leaves the connection as it was; after
    // anything else (a cut, a time-out, a stall) it is not to be trusted.
    return !answered(kind) || !isOneOf(code, {"425", "426", "450", "451"});
}

bool WorthResuming(FailureKind kind, const QString &code)
{
    switch (kind) {
    case FailureKind::ServerRefusal:
        return !code.trimmed().startsWith(QLatin1Char('5'));
    // A certificate or handshake that failed fails the resume's connection
    // too; a reply that made no sense, a bad argument or a refused login
    // comes again the same.
    case FailureKind::Tls:
    case FailureKind::Protocol:
    case FailureKind::InvalidArgument:
    case FailureKind::Login:
        return false;
    default:
        return true;
    }
}

bool WantsWholeRetry(const QString &code)
{
    return isOneOf(code, {"451"});
}

bool CannotResume(FailureKind kind, const QString &code, const QString &failedCommand,
    const QString &resumeCommand)
{
    // Below 300 the server did not refuse: it answered out of turn.
    return kind == FailureKind::ServerRefusal && failedCommand == resumeCommand
        && code.trimmed().toInt() >= 300;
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

QString ClockText(qint64 seconds)
{
    seconds = qMax<qint64>(seconds, 0);
    return QStringLiteral("%1h:%2m:%3s")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(seconds % 3600 / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace cli
