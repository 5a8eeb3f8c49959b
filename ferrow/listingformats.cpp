#include "ferrow/listingformats.h"

namespace ferrow {

std::optional<RemoteEntry> ParseMachineEntry(const QByteArray &line)
{
    Q_UNUSED(line);
    return std::nullopt;
}

std::optional<RemoteEntry> ParseListLine(const QByteArray &line, const QDateTime &nowUtc)
{
    Q_UNUSED(line);
    Q_UNUSED(nowUtc);
    return std::nullopt;
}

QDateTime ParseMachineTime(const QByteArray &text)
{
    Q_UNUSED(text);
    return {};
}

QByteArray MachineTimeText(const QDateTime &utc)
{
    Q_UNUSED(utc);
    return {};
}

} // namespace ferrow
