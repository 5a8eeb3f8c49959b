// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the listing formats: any line gives no entry or one that
// keeps the parsers' promises (a name that is not empty, not "." or "..",
// without NUL, CR or LF and taken from the line itself; a size that is -1 or
// a usable count; a time in UTC), and a machine time that reads back as it
// is written; every line reads as an entry, no entry, an unusable name or
// garble, in step with the parsers.
#include "fuzzcheck.h"

#include "ferrow/core/listingformats.h"

#include <QByteArray>
#include <QDateTime>

namespace {

void CheckEntry(const ferrow::RemoteEntry &entry, const QByteArray &line)
{
    FUZZ_CHECK(!entry.name.isEmpty());
    FUZZ_CHECK(entry.name != "." && entry.name != "..");
    FUZZ_CHECK(!entry.name.contains('\0'));
    FUZZ_CHECK(!entry.name.contains('\r') && !entry.name.contains('\n'));
    FUZZ_CHECK(line.contains(entry.name));
    FUZZ_CHECK(entry.size >= -1 && entry.size <= (qint64(1) << 53));
    FUZZ_CHECK(!entry.modified.isValid() || entry.modified.timeSpec() == Qt::UTC);
    FUZZ_CHECK(entry.exactTime == false || entry.modified.isValid());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto entry = ferrow::ParseMachineEntry(line)) {
        CheckEntry(*entry, line);
        QByteArray body = line;
        while (body.endsWith('\n') || body.endsWith('\r'))
            body.chop(1);
        FUZZ_CHECK(body.endsWith(entry->name));
        FUZZ_CHECK(entry->linkTarget.isEmpty());
    }

    static const QDateTime now(QDate(2024, 3, 10), QTime(12, 0), Qt::UTC);
    if (const auto entry = ferrow::ParseListLine(line, now)) {
        CheckEntry(*entry, line);
        FUZZ_CHECK(!entry->exactTime);
        FUZZ_CHECK(entry->modified.isValid());
        FUZZ_CHECK(entry->modified.date().year() >= 1900 && entry->modified.date().year() <= 2200);
        FUZZ_CHECK(entry->linkTarget.isEmpty() || entry->kind == ferrow::EntryKind::Link);
    }

    // Every line reads as one of four things; an entry is what the parsers
    // give, and an unusable name is one no entry may have, taken from the line.
    for (const bool machine : {true, false}) {
        ferrow::RemoteEntry read;
        const ferrow::ListingLine what = ferrow::ReadListingLine(line, machine, now, read);
        const auto parsed
            = machine ? ferrow::ParseMachineEntry(line) : ferrow::ParseListLine(line, now);
        FUZZ_CHECK((what == ferrow::ListingLine::Entry) == parsed.has_value());
        if (what == ferrow::ListingLine::Entry)
            FUZZ_CHECK(read.name == parsed->name);
        if (what == ferrow::ListingLine::UnusableName) {
            FUZZ_CHECK(read.name.isEmpty() || read.name.contains('\0') || read.name.contains('\r')
                || read.name.contains('\n'));
            FUZZ_CHECK(line.contains(read.name));
        }
    }

    const QDateTime time = ferrow::ParseMachineTime(line);
    if (time.isValid()) {
        FUZZ_CHECK(time.timeSpec() == Qt::UTC);
        FUZZ_CHECK(ferrow::MachineTimeText(time) == line.left(14));
    }

    if (ferrow::IsPlainName(line))
        FUZZ_CHECK(!line.contains('/') && !line.isEmpty());
    return 0;
}
