// SPDX-License-Identifier: Apache-2.0
#pragma once

// Folder trees on both sides of a connection: walking a local folder and a
// remote one, the safety rules every listed name goes through, and the plan
// that brings a target tree in step with a source tree. Walks report what
// they found; plans are pure functions of two walks and the options, so that
// tables test them without a server.

#include "ferrow/core/listingformats.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ferrow {
class Session;
}

namespace trees {

// Deeper trees end the walk with a failure.
constexpr int MaxDepth = 64;

// Other: a FIFO, a socket or a device (local walks only): never a file to
// open, since opening one may block or act on hardware.
enum class NodeKind { File, Folder, Link, Other };

// One entry of a walked tree.
struct Node
{
    QByteArray path; // relative to the walked root, its names joined by '/'
    NodeKind kind = NodeKind::File;
    qint64 size = -1; // files: -1 when unknown
    QDateTime modified; // UTC; invalid when unknown
    bool exactTime = false; // modified is to the second
    QByteArray linkTarget; // links, when the listing names it
    QString what; // Other: "a FIFO", "a socket" or "a device"
};

// A listed name the walk would not take, and why.
struct Refusal
{
    QByteArray path; // the folder it was listed in, joined with the name as listed
    QString why;
};

// What a walk found: every node (a folder before what it holds), the names
// it refused, and the failure that ended it early, if any.
struct Walk
{
    QList<Node> nodes;
    QList<Refusal> refused;
    QString failure; // non-empty: the walk stopped; its nodes are incomplete
    bool ok() const { return failure.isEmpty(); }
};

// What the safety rules make of one listed name.
enum class NameVerdict {
    Take,
    Skip, // "." and "..": not an entry of the folder
    Refuse, // absolute, holds '/', NUL or a line break, or leaves the folder
};
// why: for a refusal, a sentence saying what is wrong with the name.
NameVerdict CheckName(const QByteArray &name, QString *why = nullptr);

// The name shown to people: UTF-8 where it is, other bytes, control
// characters and invisible format characters (bidi controls, zero-width
// marks, U+2028 and U+2029) escaped as \xNN (a character beyond U+00FF as its
// UTF-8 bytes).
QString ShownPath(const QByteArray &path);

// Walks the local folder root (not following symbolic links: a link is a
// node of its own; so is a FIFO, a socket or a device, as Other). A root
// that is no folder is a failure.
Walk WalkLocal(const QString &root);

// What a remote walk asks of the server, one folder at a time.
class RemoteSource
{
public:
    virtual ~RemoteSource() = default;
    // The entries of the folder `path` (relative to the walked root; empty
    // for the root itself), or false with why it could not be listed.
    virtual bool list(const QByteArray &path, QList<ferrow::RemoteEntry> &entries, QString &why)
        = 0;
    // The exact modification time of the file `path` (UTC); invalid when the
    // server does not say.
    virtual QDateTime exactTime(const QByteArray &path) = 0;
};

struct RemoteWalkOptions
{
    // Ask exactTime for each file whose listed time is not to the second.
    bool exactTimes = false;
};

// Walks a remote tree through source. A folder seen again (the same unique
// fact, or a path walked before) or a tree deeper than MaxDepth ends the walk
// with a failure; a link is reported and not followed.
Walk WalkRemote(RemoteSource &source, const RemoteWalkOptions &options = {});

// A RemoteSource on one logged-in session: the machine listing where the
// server's features name MLST, otherwise LIST lines; MDTM for exact times.
// Each is a job of the session, awaited (Job::waitForFinished).
// root: the walked folder as the server names it (absolute).
class SessionSource : public RemoteSource
{
public:
    SessionSource(ferrow::Session &session, const QString &root);
    bool list(const QByteArray &path, QList<ferrow::RemoteEntry> &entries, QString &why) override;
    QDateTime exactTime(const QByteArray &path) override;
    // The server can set a file's time (MFMT in its features).
    bool canSetTime();
    // The server lists machine entries (MLST in its features).
    bool machineListing();
    // The absolute wire path of `path` under the root.
    QString remotePath(const QByteArray &path) const;

private:
    void readFeatures();
    bool lookAgain(const QByteArray &listing, bool machine, bool noneRead,
        QList<ferrow::RemoteEntry> &entries, QString &why);

    ferrow::Session &m_session;
    QString m_root;
    bool m_featuresRead = false;
    bool m_mlst = false;
    bool m_mfmt = false;
    bool m_mdtm = true;
};

// ---- Plans

struct PlanOptions
{
    // A file is sent only when the target lacks it, has another size, or an
    // older copy (by more than a second); without it every file is sent.
    bool newer = false;
    // Remove from the target what the source does not have.
    bool remove = false;
    // Names (of files and folders, at any depth) left out on both sides.
    QStringList excludes;
    // When not empty, only files whose name matches one of these are taken,
    // on both sides (folders are walked whatever their names).
    QStringList includes;
    // A file the target has with the same size is skipped, whatever the
    // times say (as --newer does, without comparing times).
    bool sizeOnly = false;
};

enum class StepKind {
    MakeFolder, // a folder the target lacks (parents first)
    SendFile, // a file to transfer
    SkipFile, // a file the target has already (--newer)
    RemoveFile, // on the target (--delete), and links there
    RemoveFolder, // on the target (--delete), deepest first
    SetTime, // the source's time on the target's file, after it is sent
    Conflict, // a file on one side is a folder on the other (and no --delete)
    SkipLink, // a link of the source: reported, not followed
    // A FIFO, a socket or a device on either side where the other has an
    // entry (a folder: nothing below it goes): skipped, never opened,
    // never removed.
    SkipOther,
};

struct Step
{
    StepKind kind;
    QByteArray path; // relative to the roots
    qint64 size = -1; // SendFile, SkipFile: the source's size
    QDateTime time; // SendFile, SetTime: the source's time, when known
    QString what; // SkipOther: what the entry is ("a FIFO", ...)
};

// The steps in the order they run: removals (deepest first), folders to
// make (parents first), then each file with its time after it; skipped and
// conflicting entries and links where they fall.
struct Plan
{
    QList<Step> steps;
    int count(StepKind kind) const;
    qint64 bytesToSend() const;
};

Plan MakePlan(const Walk &source, const Walk &target, const PlanOptions &options);

// Whether a name (the last part of a path) matches one of the globs.
bool Excluded(const QByteArray &name, const QStringList &globs);

// One step as --dry-run prints it: "mkdir a/b", "send a/b/c (12 bytes)", ...
QString StepText(const Step &step);

// The local path under root for a relative tree path; none when the path's
// bytes are not valid UTF-8 (they cannot name a local file exactly).
std::optional<QString> LocalPath(const QString &root, const QByteArray &path);

} // namespace trees
