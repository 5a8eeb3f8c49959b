// SPDX-License-Identifier: Apache-2.0
// The plan of a segmented download's ranges and the record of the ranges
// done: pure functions, and the shared state's file steps.
#include "segments.h"

#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace cli {

namespace {

constexpr char kHeader[] = "ferrow ranges 1";

// FNV-1a over the record's lines: a record that was cut, edited or mixed up
// does not match it.
QByteArray checkOf(const QByteArray &text)
{
    quint64 h = 14695981039346656037ull;
    for (const char c : text) {
        h ^= quint8(c);
        h *= 1099511628211ull;
    }
    return QByteArray::number(h, 16).rightJustified(16, '0');
}

bool readCount(const QByteArray &word, qint64 &out)
{
    // Plain digits only: no sign, blank or base prefix.
    if (word.isEmpty() || word.size() > 18)
        return false;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return false;
    }
    out = word.toLongLong();
    return true;
}

} // namespace

QList<ByteRange> PlanRanges(qint64 size, int count)
{
    QList<ByteRange> ranges;
    if (size <= 0 || count < 1)
        return ranges;
    const qint64 n = qMin<qint64>(count, size);
    const qint64 base = size / n;
    const qint64 longer = size % n;
    qint64 offset = 0;
    for (qint64 i = 0; i < n; ++i) {
        const qint64 length = base + (i < longer ? 1 : 0);
        ranges.append(ByteRange {offset, length, 0});
        offset += length;
    }
    return ranges;
}

QByteArray RecordText(qint64 size, const QList<ByteRange> &ranges)
{
    QByteArray text = QByteArray(kHeader) + "\nsize " + QByteArray::number(size) + '\n';
    for (const ByteRange &r : ranges) {
        text += "range " + QByteArray::number(r.offset) + ' ' + QByteArray::number(r.length) + ' '
            + QByteArray::number(r.done) + '\n';
    }
    return text + "check " + checkOf(text) + '\n';
}

std::optional<QList<ByteRange>> ReadRecord(const QByteArray &text, qint64 size, qint64 partLength)
{
    const qsizetype checkAt = text.lastIndexOf("check ");
    if (checkAt <= 0 || text.at(checkAt - 1) != '\n' || !text.endsWith('\n'))
        return std::nullopt;
    const QByteArray body = text.left(checkAt);
    if (text.mid(checkAt + 6).chopped(1) != checkOf(body))
        return std::nullopt;
    QList<QByteArray> lines = body.split('\n');
    lines.removeLast(); // after the last line end
    if (lines.size() < 3 || lines[0] != kHeader)
        return std::nullopt;
    const QList<QByteArray> sizeLine = lines[1].split(' ');
    qint64 told = 0;
    if (sizeLine.size() != 2 || sizeLine[0] != "size" || !readCount(sizeLine[1], told)
        || told != size)
        return std::nullopt;
    QList<ByteRange> ranges;
    qint64 next = 0;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QList<QByteArray> w = lines[i].split(' ');
        ByteRange r;
        if (w.size() != 4 || w[0] != "range" || !readCount(w[1], r.offset)
            || !readCount(w[2], r.length) || !readCount(w[3], r.done))
            return std::nullopt;
        if (r.offset != next || r.length == 0 || r.length > size - r.offset || r.done > r.length
            || (r.done > 0 && r.offset + r.done > partLength))
            return std::nullopt;
        next = r.offset + r.length;
        ranges.append(r);
    }
    if (next != size)
        return std::nullopt;
    return ranges;
}

qint64 SegmentedFile::doneBytes() const
{
    qint64 sum = 0;
    for (const ByteRange &r : ranges)
        sum += r.done;
    return sum;
}

bool SegmentedFile::allDone() const
{
    return doneBytes() == size;
}

bool SegmentedFile::save() const
{
    QSaveFile out(record);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(RecordText(size, ranges));
    return out.commit();
}

bool SegmentedFile::finish()
{
    // rename(2) replaces an older file of that name in one step.
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(local).constData()) != 0)
        return false;
    QFile::remove(record);
    complete = true;
    return true;
}

} // namespace cli
