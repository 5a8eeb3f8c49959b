// SPDX-License-Identifier: Apache-2.0
// The plan of a segmented download's ranges and the record of the ranges
// done: pure functions, and the shared state's file steps.
#include "segments.h"

#include "trees/localfolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// Turns a file size and a range count into ranges that tile the file, and keeps their progress as
// a small checked text that survives between runs. RecordText and ReadRecord must agree on the
// layout: header line, size line, one line per range, check line. A SegmentedFile carries the same
// ranges in memory: save writes them out as they stand, doneBytes and allDone total them, and
// finish puts the completed file in place and drops the record.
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

// At most 18 digits are taken, so the largest value, 999999999999999999, still fits a qint64 and
// the conversion cannot overflow.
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

// An MDTM value as the record keeps it: digits and a fraction's point.
bool plainTime(const QByteArray &time)
{
    if (time.isEmpty() || time.size() > 32)
        return false;
    for (const char c : time) {
        if ((c < '0' || c > '9') && c != '.')
            return false;
    }
    return true;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Every byte written, or why not.
bool writeWhole(int fd, const QByteArray &bytes, QString *why)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (why)
                *why = systemError(n < 0 ? errno : ENOSPC);
            return false;
        }
        at += n;
    }
    return true;
}

bool synced(int fd, QString *why)
{
    if (::fsync(fd) == 0)
        return true;
    if (why)
        *why = systemError(errno);
    return false;
}

} // namespace

QList<ByteRange> PlanRanges(qint64 size, int count)
{
    QList<ByteRange> ranges;
    if (size <= 0 || count < 1)
        return ranges;
    // Capping the count at the size keeps every range at least one byte long, which ReadRecord
    // insists on. Size 10 in 4 ranges gives base 2 and longer 2, so lengths 3, 3, 2, 2 at offsets
    // 0, 3, 6, 8.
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

QByteArray RecordText(qint64 size, const QList<ByteRange> &ranges, const QByteArray &time)
{
    QByteArray text = QByteArray(kHeader) + "\nsize " + QByteArray::number(size) + '\n';
    if (plainTime(time))
        text += "time " + time + '\n';
    for (const ByteRange &r : ranges) {
        text += "range " + QByteArray::number(r.offset) + ' ' + QByteArray::number(r.length) + ' '
            + QByteArray::number(r.done) + '\n';
    }
    return text + "check " + checkOf(text) + '\n';
}

std::optional<QList<ByteRange>> ReadRecord(
    const QByteArray &text, qint64 size, qint64 partLength, const QByteArray &time)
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
    qsizetype first = 2;
    if (lines[2].startsWith("time ")) {
        // A record of another version of the file, of the same size.
        const QByteArray recorded = lines[2].mid(5);
        if (!plainTime(recorded) || (!time.isEmpty() && recorded != time))
            return std::nullopt;
        first = 3;
    }
    QList<ByteRange> ranges;
    qint64 next = 0;
    for (qsizetype i = first; i < lines.size(); ++i) {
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
    if (ranges.isEmpty() || next != size)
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

bool SegmentedFile::onDisk(qint64 from, qint64 to) const
{
    // The ranges tile the file in order: [from, to) is on disk when each
    // range it touches is done as far as it reaches.
    for (const ByteRange &r : ranges) {
        if (from >= to)
            break;
        if (from >= r.offset + r.length)
            continue;
        if (from < r.offset || from >= r.offset + r.done)
            return false;
        from = qMin(to, r.offset + r.done);
        if (from < to && r.done < r.length)
            return false;
    }
    return from >= to;
}

namespace {

bool identityOf(int fd, quint64 &device, quint64 &inode, QString *why)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        if (why)
            *why = systemError(errno);
        return false;
    }
    device = quint64(st.st_dev);
    inode = quint64(st.st_ino);
    return true;
}

} // namespace

bool SegmentedFile::createPart(QString *why)
{
    if (folder->entry(partName).kind != trees::LocalFolder::Kind::Missing
        && !folder->removeFile(partName, why))
        return false;
    auto file = folder->openFile(partName, trees::LocalFolder::Mode::Create, why);
    return file && identityOf(file->handle(), partDevice, partInode, why);
}

bool SegmentedFile::notePart(QString *why)
{
    auto file = folder->openFile(partName, trees::LocalFolder::Mode::Write, why);
    return file && identityOf(file->handle(), partDevice, partInode, why);
}

std::unique_ptr<QFile> SegmentedFile::openPart(QString *why) const
{
    auto file = folder->openFile(partName, trees::LocalFolder::Mode::Write, why);
    if (!file)
        return nullptr;
    quint64 device = 0, inode = 0;
    if (!identityOf(file->handle(), device, inode, why))
        return nullptr;
    if (device != partDevice || inode != partInode) {
        if (why)
            *why = QStringLiteral("%1 is no longer the partial file this download wrote (another "
                                  "file took its name): nothing written to it")
                       .arg(part);
        return nullptr;
    }
    return file;
}

QByteArray SegmentedFile::readRecord() const
{
    auto file = folder->openFile(recordName, trees::LocalFolder::Mode::Read);
    // A record is a few lines; anything larger is none of ours.
    if (!file || file->size() > 64 * 1024)
        return QByteArray();
    return file->readAll();
}

qint64 SegmentedFile::partLength() const
{
    const trees::LocalFolder::Entry e = folder->entry(partName);
    return e.kind == trees::LocalFolder::Kind::File ? e.size : -1;
}

bool SegmentedFile::save(QString *why)
{
    const QByteArray text = RecordText(size, ranges, time);
    QByteArray temporary;
    QString failed;
    auto out = folder->createTemporary(recordName, temporary, &failed);
    if (!out) {
        if (why)
            *why = failed;
        return false;
    }
    // A write the disk has no room for fails here, before the old record is
    // replaced: it stays as it was.
    const bool written = writeWhole(out->handle(), text, &failed) && synced(out->handle(), &failed);
    out.reset();
    if (!written || !folder->rename(temporary, recordName, &failed)) {
        folder->removeFile(temporary);
        if (why)
            *why = failed;
        return false;
    }
    ::fsync(folder->descriptor()); // the rename itself kept
    recordKept = true;
    recordBytes = doneBytes();
    return true;
}

bool SegmentedFile::finish(QString *why)
{
    // The name must still be the partial file this download wrote: a link
    // or another file in its place is not renamed to the file's name.
    struct stat st = {};
    if (::fstatat(folder->descriptor(), partName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(part, systemError(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode) || quint64(st.st_dev) != partDevice
        || quint64(st.st_ino) != partInode) {
        if (why)
            *why = QStringLiteral("%1 is no longer the partial file this download wrote (%2 took "
                                  "its name): not renamed to %3")
                       .arg(part,
                           S_ISLNK(st.st_mode) ? QStringLiteral("a symbolic link")
                                               : QStringLiteral("another file"),
                           local);
        return false;
    }
    // rename(2) replaces an older file of that name, or a link, in one step.
    if (!folder->rename(partName, name, why))
        return false;
    folder->removeFile(recordName);
    state = State::Complete;
    // A tree's many files would otherwise keep a descriptor each.
    folder.reset();
    return true;
}

void SegmentedFile::discard()
{
    struct stat st = {};
    if (::fstatat(folder->descriptor(), partName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISLNK(st.st_mode) && quint64(st.st_dev) == partDevice
        && quint64(st.st_ino) == partInode)
        folder->removeFile(partName);
    folder->removeFile(recordName);
}

} // namespace cli
