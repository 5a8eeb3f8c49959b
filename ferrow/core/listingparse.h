// SPDX-License-Identifier: Apache-2.0
#pragma once

// Pure pieces of the transfers: reading one record of a Unix long listing,
// turning a parsed number into a byte count, and the upload chunk plan. Each
// is a function of its inputs only, so that tables and random input can test
// it without a server.

#include <QString>
#include <QtGlobal>
#include <optional>

#include "ferrow/core/export.h"

namespace ferrow {

// What a listing record names: a file name and the byte count of field 5.
struct ListingEntry
{
    QString name;
    qint64 size = 0;
};

// Last-word reading: the size is read from field 5 on (skipping four fields),
// the name is the text after the record's last blank, so a name holding a
// blank never matches. Records too short to hold fields 1 to 4, each followed
// by a blank, give no entry.
FERROW_CORE_EXPORT std::optional<ListingEntry> ParseListingLastWord(const QString &record);

// Ninth-field reading: the name is everything after the blank that ends
// field 8 (blanks inside the name kept; extra separating blanks become part of
// it), the size is read from the blank before field 5 on. Records without
// fields 2 to 8, each followed by a blank, give no entry.
FERROW_CORE_EXPORT std::optional<ListingEntry> ParseListingNinthField(const QString &record);

// A parsed number as a byte count: rounded to the nearest integer (halves to
// even); negative, NaN or absent values give 0 (no size); values beyond the
// 64-bit range are held at its largest value.
FERROW_CORE_EXPORT qint64 ByteCountFromNumber(double value);

// A 64-bit count as the 32-bit value of an event argument or a result:
// held at 2147483647 (and at the lowest 32-bit value below).
FERROW_CORE_EXPORT qint32 SaturateToInt32(qint64 value);

// How an upload cuts a file of `length` bytes: whole chunks of `chunkSize`
// bytes, then a final partial chunk of `remainderBytes` (possibly 0).
struct ChunkPlan
{
    qint32 chunkSize = 0;
    qint64 chunkCount = 0;
    qint32 remainderBytes = 0;
};

// Chunks of 8196 bytes; a shorter file uses 8196 - k * 1000 (k = 1..7, the
// smallest that fits), or its own length below 1196 bytes. An empty file gets
// the empty plan.
FERROW_CORE_EXPORT ChunkPlan MakeChunkPlan(qint64 length);

} // namespace ferrow
