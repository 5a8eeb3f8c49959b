// SPDX-License-Identifier: Apache-2.0
#pragma once

// The sub-commands of the client, one row each: how its URLs become jobs,
// how one try of a job runs, and what the runner needs to know of it.

#include "ftpurl.h"
#include "options.h"
#include "outcome.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

namespace trees {
class LocalFolder;
}

namespace cli {

class Session;
struct SegmentedFile;

// One unit of work: a URL, and the local file it reads or writes (get: the
// local path; put: the local file; ls: -o, if given).
struct Job
{
    FtpUrl url;
    QString local;
    // A file of a tree: the time its copy gets once it is transferred
    // (invalid: none is set; put sets it only where the server has MFMT).
    QDateTime modified;
    // get: the listing gave no exact time, so the copy gets the one MDTM
    // tells after the transfer.
    bool askTime = false;
    bool stream = false; // standard output or input: neither resumed nor retried
    // get --segments: the download this job fetches one range of, and which
    // (segmentedget.h); null for a whole job.
    std::shared_ptr<SegmentedFile> segment = nullptr;
    int range = -1;
    // A file of a tree: the local root (get: the target, put: the source),
    // held open, and this file's path below it. The file is opened relative
    // to the root, one name at a time without following a link, never by a
    // path that a link planted since the walk could redirect. Null for a
    // file the user named.
    std::shared_ptr<const trees::LocalFolder> root = nullptr;
    QByteArray relative;
    qint64 size = -1; // the bytes to move, when a walk told them
    // get: the user named a link or a path under /dev/ as the local file; it
    // is opened as named, by its path, also to resume it. Any other target
    // is continued (-c, a retry) only where it stands, never through a link
    // that took its place.
    bool openAsNamed = false;
    // cp: the target file (cp -r: the target folder); url is the source.
    FtpUrl target;
};

// What the tries of one job have learnt.
struct JobTrack
{
    bool wroteLocal = false; // get: a try of this run wrote the local file
    bool remoteBegan = false; // put: a try of this run began writing the remote file
    bool wholeNext = false; // the server refused the whole file: send it again whole
    // get: a try held to the size the walk told failed; the next asks SIZE
    // (the file may have changed since it was listed).
    bool listedSizeFailed = false;
    qint64 bytes = 0; // moved by the successful try
};

// What the tries of every job of one run share.
struct RunState
{
    explicit RunState(const Options &o)
        : options(o)
    { }

    const Options &options;
    QSet<QString> wroteLocal; // local files a download of this run wrote
    QHash<QString, qint64> firstSize; // bytes there before the first try
    QSet<QString> madeFolders; // put --create-dirs: target folders known to be there
    // get --segments: the range jobs waiting for a connection, taken before
    // the next file, and every segmented download of the run.
    QList<Job> rangeJobs;
    QList<std::shared_ptr<SegmentedFile>> segmented;
    // Servers seen answering REST with 350 and sending from elsewhere: their
    // files go on one connection.
    QSet<QString> restIgnored;

    // One file's progress line when one connection runs; with several the
    // lines would overwrite each other, so none is drawn.
    bool showProgress() const;
};

// Where the bytes of a job that failed or was interrupted stay.
enum class Keeps { Nothing, LocalFile, RemoteFile };

struct Command
{
    Verb verb;
    const char *name; // as typed on the command line
    // The jobs of the command line's URLs; false once a usage error is said.
    bool (*plan)(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs);
    // One try of a job on a logged-in session.
    Outcome (*run)(RunState &run, Session &session, const Job &job, JobTrack &track);
    bool retryable; // a passing failure is tried again
    bool movesFiles; // counted in the total line and the summary
    Keeps keeps;
};

// The row of a sub-command; nullptr for Verb::None.
const Command *FindCommand(Verb verb);

// Says a usage error with the hint to --help; false, for a plan to return.
bool Usage(const QString &message);
// A plan that fails because a local file the command line names is not
// there: said, and the run ends with the local-file status, not a usage error.
bool MissingLocal(const QString &message);
// The status a plan that returned false ends the run with (a usage error
// unless MissingLocal said otherwise); read once.
int TakePlanStatus();
// put --create-dirs, put -r, mkdir -p: every level of `directory` below the
// login folder (or "/") that is missing is made; `known` holds the folders
// known to be there; with knownMissing the folder itself is tried first.
Outcome MakeMissingFolders(
    QSet<QString> &known, Session &s, const QByteArray &directory, bool knownMissing = false);

} // namespace cli
