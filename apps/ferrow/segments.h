// SPDX-License-Identifier: Apache-2.0
#pragma once

// Segmented downloads: the plan of a file's ranges, the small record of the
// ranges done kept beside the partial file, and the state one download's
// ranges share while several connections fetch them.

#include "commands.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QFile;

namespace trees {
class LocalFolder;
}

namespace cli {

class Remote;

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

// The record's text: a header, the size, the server's modification time
// when it tells one, one line per range, and a check over all of it.
QByteArray RecordText(qint64 size, const QList<ByteRange> &ranges, const QByteArray &time = {});
// The ranges of a record, when it is whole and sound and belongs to a file of
// `size` bytes (and of modification time `time`, when both the record and the
// server tell one) whose partial copy is `partLength` bytes long: its check
// matches, the ranges tile [0, size), each done count lies within its range
// and within the partial file. Anything else is not trusted.
std::optional<QList<ByteRange>> ReadRecord(
    const QByteArray &text, qint64 size, qint64 partLength, const QByteArray &time = {});

// One download in ranges, shared by the jobs of its ranges. Its partial file
// and record are opened, written and renamed relative to the folder of the
// target, held open, and never by path: a link planted in their place is
// refused, not followed.
struct SegmentedFile
{
    enum class State {
        Running,
        Complete, // renamed to its name
        Dropped, // given up for a new start of the file (another plan, or one connection)
        Failed, // stopped; what it kept was said
    };
    // What the job that starts the file again does.
    enum class Next { NewPlan, OneConnection };

    Job origin; // the job of the whole file
    std::shared_ptr<const trees::LocalFolder> folder; // holds the file
    QByteArray name; // in folder: the file it becomes
    QByteArray partName; // name + ".part", where the bytes go until every range is done
    QByteArray recordName; // partName + ".ranges"
    QString local, part, record; // the same as paths, for messages
    qint64 size = 0;
    QByteArray time; // MDTM's value when planned; empty when the server tells none
    QList<ByteRange> ranges;
    qint64 moved = 0; // bytes fetched by this run
    State state = State::Running;
    Next next = Next::NewPlan;
    int start = 1; // 2 for the plan made after the file changed on the server
    bool recordKept = false; // a sound record of these ranges is on disk
    bool leftSaid = false; // stopped with what it left said: no report at the end
    qint64 recordBytes = 0; // the bytes that record names as done
    // The bytes a range fetched before its offset, to be compared with what
    // is on disk there once those bytes are: a server that sent from
    // elsewhere than asked shows in them.
    struct Overlap
    {
        qint64 offset = 0;
        QByteArray bytes;
    };
    QList<Overlap> overlaps;
    QList<Remote *> calls; // the connections fetching a range of it now
    quint64 partDevice = 0, partInode = 0; // the partial file this download made

    bool running() const { return state == State::Running; }
    qint64 doneBytes() const;
    bool allDone() const;
    // Whether [from, to) is on disk: within the done part of the ranges.
    bool onDisk(qint64 from, qint64 to) const;

    // Replaces any partial file by a new empty one and notes which it is.
    bool createPart(QString *why);
    // Notes which file the partial file is (one kept from before, -c).
    bool notePart(QString *why);
    // The partial file this download made, opened for writing; none, with
    // why, when a link or another file has taken its name.
    std::unique_ptr<QFile> openPart(QString *why) const;
    // The record's text on disk; empty when there is none or it is no file.
    QByteArray readRecord() const;
    // The partial file's length now; -1 when it is none.
    qint64 partLength() const;
    // Writes the record: a new file beside it, every write checked and
    // synced, renamed over the old one. On failure the old record stays
    // as it was and why says what failed.
    bool save(QString *why);
    // Renames the partial file to its name (a link there is replaced, not
    // followed) and removes the record; refused when the partial file is not
    // the one this download wrote any more.
    bool finish(QString *why);
    // Removes the partial file and the record (for a new start).
    void discard();
};

} // namespace cli
