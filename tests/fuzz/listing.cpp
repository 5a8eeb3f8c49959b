// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the listing record parses (and the number reading under
// them): any record gives no entry or an entry whose size is a byte count
// and whose name is the record's own text.
#include "fuzzcheck.h"

#include "ferrow/core/listingparse.h"

#include <QString>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Listings are taken one byte per character.
    const QString record
        = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto entry = ferrow::ParseListingLastWord(record)) {
        FUZZ_CHECK(entry->size >= 0);
        FUZZ_CHECK(record.endsWith(entry->name));
        FUZZ_CHECK(!entry->name.contains(QLatin1Char(' ')));
    }
    if (const auto entry = ferrow::ParseListingNinthField(record)) {
        FUZZ_CHECK(entry->size >= 0);
        FUZZ_CHECK(record.endsWith(entry->name));
    }

    if (size >= sizeof(double)) {
        double value;
        std::memcpy(&value, data, sizeof value);
        FUZZ_CHECK(ferrow::ByteCountFromNumber(value) >= 0);
    }
    return 0;
}
