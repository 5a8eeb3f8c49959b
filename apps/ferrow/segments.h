// SPDX-License-Identifier: Apache-2.0
#pragma once

// Segmented downloads: the plan of a file's ranges, the small record of the
// ranges done kept beside the partial file, and the state one download's
// ranges share while several connections fetch them.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace cli {

// Bytes [offset, offset + length) of the file, of which the first `done` are
// on disk.
struct ByteRange
{
    qint64 offset = 0;
    qint64 length = 0;
    qint64 done = 0;
    bool operator==(const ByteRange &other) const = default;
};

// Files smaller than this are fetched on one connection.
constexpr qint64 DefaultSegmentMinimum = 4 * 1024 * 1024;

// `count` ranges that tile [0, size) in order, as even as bytes allow (the
// first size % count of them one byte longer); fewer when the file has fewer
// bytes than ranges, none for an empty file.
QList<ByteRange> PlanRanges(qint64 size, int count);

// The record's text: a header, the size, one line per range, and a check
// over all of it.
QByteArray RecordText(qint64 size, const QList<ByteRange> &ranges);
// The ranges of a record, when it is whole and sound and belongs to a file of
// `size` bytes whose partial copy is `partLength` bytes long: its check
// matches, the ranges tile [0, size), each done count lies within its range
// and within the partial file. Anything else is not trusted.
std::optional<QList<ByteRange>> ReadRecord(const QByteArray &text, qint64 size, qint64 partLength);

// One download in ranges, shared by the jobs of its ranges.
struct SegmentedFile
{
    QString local; // the file it becomes
    QString part; // local + ".part", where the bytes go until every range is done
    QString record; // part + ".ranges"
    qint64 size = 0;
    QList<ByteRange> ranges;
    qint64 moved = 0; // bytes fetched by this run
    bool complete = false; // renamed to local

    qint64 doneBytes() const;
    bool allDone() const;
    // Writes the record atomically (a new file renamed over the old one).
    bool save() const;
    // Renames the partial file to its name and removes the record.
    bool finish();
};

} // namespace cli
