// SPDX-License-Identifier: Apache-2.0
#include "ferrow/core/listingparse.h"

#include "host/runtime.h"

#include <cmath>
#include <limits>

namespace ferrow {

namespace {

// Only a space separates fields; a tab counts as part of a field's text.
constexpr QChar Blank = QLatin1Char(' ');

} // namespace

std::optional<ListingEntry> ParseListingLastWord(const QString &record)
{
    const qsizetype n = record.size();
    qsizetype p = 0;
    for (int field = 0; field < 4; ++field) {
        while (p < n && record.at(p) != Blank)
            ++p;
        // Tested before the blanks are skipped, so a record ending in blanks after field 4 still
        // gives an entry, with an empty name.
        if (p >= n)
            return std::nullopt;
        while (p < n && record.at(p) == Blank)
            ++p;
    }
    ListingEntry entry;
    entry.size = ByteCountFromNumber(host::ParseLeadingNumber(record.mid(p)));
    entry.name = record.mid(record.lastIndexOf(Blank) + 1);
    return entry;
}

std::optional<ListingEntry> ParseListingNinthField(const QString &record)
{
    const qsizetype n = record.size();
    qsizetype p = record.indexOf(Blank);
    if (p < 0)
        return std::nullopt;
    qsizetype sizePosition = 0;
    // Starts at 2 because p is already on the blank ending field 1. Skipping blanks before each
    // field, not after, leaves p on the first blank after field 8, so further blanks stay in the
    // name.
    for (int field = 2; field <= 8; ++field) {
        while (p < n && record.at(p) == Blank)
            ++p;
        while (p < n && record.at(p) != Blank)
            ++p;
        if (p >= n)
            return std::nullopt;
        if (field == 4)
            sizePosition = p;
    }
    ListingEntry entry;
    entry.name = record.mid(p + 1);
    entry.size = ByteCountFromNumber(host::ParseLeadingNumber(record.mid(sizePosition)));
    return entry;
}

qint64 ByteCountFromNumber(double value)
{
    // Negated so that NaN, which fails every comparison, also gives 0.
    if (!(value > 0))
        return 0;
    // 2^63 is exact as a double; anything at or above it does not fit.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    // The range is checked first because an out-of-range cast is undefined. In the default
    // rounding mode 2.5 gives 2 and 3.5 gives 4.
    return static_cast<qint64>(std::nearbyint(value));
}

qint32 SaturateToInt32(qint64 value)
{
    if (value > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::max();
    if (value < std::numeric_limits<qint32>::min())
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(value);
}

} // namespace ferrow
