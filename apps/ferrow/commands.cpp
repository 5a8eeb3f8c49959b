// SPDX-License-Identifier: Apache-2.0
// The sub-commands of the client: their table, and one plan and one run
// function each. Download and upload share the resuming step; an upload may
// make its target's folders first.
#include "commands.h"

#include "exitcodes.h"
#include "copy.h"
#include "jobpolicy.h"
#include "lineends.h"
#include "listing.h"
#include "localfiles.h"
#include "progressline.h"
#include "segmentedget.h"
#include "session.h"
#include "stdstreams.h"
#include "totals.h"
#include "treecommands.h"
#include "verify.h"
#include "wildcards.h"

#include "trees/localfolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cli {

namespace {

bool isDir(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

QString joinPath(const QString &dir, const QString &name)
{
    return dir.isEmpty() ? name : QDir(dir).filePath(name);
}

// Why a download cannot write to `local`, or empty when it can: an existing
// target must be a regular file, since opening a FIFO blocks until a reader
// comes and a socket cannot be opened at all. A device under /dev that the
// user names (/dev/null, /dev/stdout into a pipe) is taken as asked.
QString unusableTarget(const char *verb, const char *writer, const QString &local)
{
    const QFileInfo target(local);
    if (!target.exists() || target.isFile() || target.isDir()
        || local.startsWith(QLatin1String("/dev/")))
        return QString();
    struct stat st = {};
    const char *what = "not a regular file";
    if (::stat(QFile::encodeName(local).constData(), &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            what = "a FIFO";
        else if (S_ISSOCK(st.st_mode))
            what = "a socket";
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            what = "a device";
    }
    return QStringLiteral("%1: the local target %2 is %3; %4 writes a regular file "
                          "(or a device named under /dev/)")
        .arg(QLatin1String(verb), local, QLatin1String(what), QLatin1String(writer));
}

// ---- Plans

bool planGet(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    QSet<QString> targets; // local files of a download
    const bool several = urls.size() > 1;
    // Several files go into the folder -o names, made when missing.
    if (several && !options.output.isEmpty() && options.output != QLatin1String("-")
        && !isDir(options.output)) {
        if (QFileInfo::exists(options.output))
            return Usage(QStringLiteral("-o must name a folder when several URLs are given: %1 "
                                        "is a file")
                             .arg(options.output));
        if (!QDir().mkpath(options.output))
            return MissingLocal(
                QStringLiteral("get: cannot create the local folder %1").arg(options.output));
    }
    const bool toStdout = options.output == QLatin1String("-");
    if (toStdout && several)
        return Usage(QStringLiteral("-o - writes one file to standard output: give one URL"));
    for (const FtpUrl &url : urls) {
        if (url.fileName.isEmpty())
            return Usage(QStringLiteral("get: the URL names no file: %1").arg(url.given));
        if (toStdout) {
            jobs << Job {.url = url, .local = QStringLiteral("/dev/stdout"), .stream = true};
            continue;
        }
        QString local = options.output;
        if (local.isEmpty() || isDir(local)) {
            const auto name = LocalName(url.fileName);
            if (!name)
                return Usage(QStringLiteral("get: the remote name %1 is not valid UTF-8 and "
                                            "cannot name a local file; give one with -o")
                                 .arg(ShownName(url.fileName)));
            local = local.isEmpty() ? *name : joinPath(local, *name);
        }
        // Two downloads into one file would each overwrite the other (at the
        // same time with -j) and both report success.
        const QString key = QFileInfo(local).absoluteFilePath();
        if (targets.contains(key))
            return Usage(QStringLiteral("get: two URLs would write the same local file %1; "
                                        "download them one at a time with -o")
                             .arg(local));
        targets.insert(key);
        if (const QString why = unusableTarget("get", "a download", local); !why.isEmpty())
            return Usage(why);
        Job job {url, local};
        job.openAsNamed = QFileInfo(local).isSymLink() || local.startsWith(QLatin1String("/dev/"));
        jobs << job;
    }
    return true;
}

bool planPut(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    const FtpUrl &target = urls.first();
    if (options.locals.size() > 1 && !target.fileName.isEmpty())
        return Usage(QStringLiteral("put: with several files the URL must end in /"));
    for (const QString &local : options.locals) {
        if (local == QLatin1String("-")) {
            if (options.locals.size() > 1 || target.fileName.isEmpty())
                return Usage(QStringLiteral("put -: standard input goes alone, to a URL that "
                                            "names the file"));
            const QString spool = SpooledStandardInput();
            if (spool.isEmpty())
                return false;
            jobs << Job {.url = target, .local = spool, .stream = true};
            continue;
        }
        if (!QFileInfo(local).isFile())
            return MissingLocal(QStringLiteral("put: no such local file: %1").arg(local));
        FtpUrl url = target;
        if (url.fileName.isEmpty())
            url.fileName = QFile::encodeName(QFileInfo(local).fileName());
        jobs << Job {url, local};
    }
    return true;
}

// size, rm, mv: one job a URL, each naming a file.
bool planFiles(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    for (const FtpUrl &url : urls) {
        if (url.fileName.isEmpty())
            return Usage(QStringLiteral("the URL names no file: %1").arg(url.given));
        jobs << Job {url, QString()};
    }
    return true;
}

// mkdir, rmdir: one job a URL, its whole path (a final "/" or not) the folder.
bool planFolders(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    for (const FtpUrl &url : urls) {
        FtpUrl folder = url;
        if (!url.fileName.isEmpty()) {
            const bool joined = url.directory.isEmpty() || url.directory.endsWith('/');
            folder.directory = url.directory + (joined ? "" : "/") + url.fileName;
            folder.fileName.clear();
        }
        folder.pattern.clear();
        if (folder.directory.isEmpty() || folder.directory == "/")
            return Usage(QStringLiteral("%1: the URL names no folder: %2")
                             .arg(options.verb == Verb::Mkdir ? QLatin1String("mkdir")
                                                              : QLatin1String("rmdir"),
                                 options.urls.first()));
        jobs << Job {folder, QString()};
    }
    return true;
}

// ls, raw: one job for the one URL; ls lists into -o when given (raw takes
// no -o).
bool planOne(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    // ls -o writes its listing there: the same rule as a download's target.
    if (!options.output.isEmpty()) {
        if (const QString why = unusableTarget("ls", "a listing", options.output); !why.isEmpty())
            return Usage(why);
    }
    jobs << Job {urls.first(), options.output};
    return true;
}

// ---- get and put

// put --create-dirs: every level of `directory` below the login folder (or
// below "/" for an absolute one) that is missing is made. A refused MKD is
// fine when the folder is there after all (it may have been made meanwhile,
// or the server refuses MKD of an existing folder).
Outcome madeFolders(RunState &run, Session &s, const QByteArray &directory)
{
    return MakeMissingFolders(run.madeFolders, s, directory);
}

} // namespace

Outcome MakeMissingFolders(
    QSet<QString> &known, Session &s, const QByteArray &directory, bool knownMissing)
{
    const QString target = s.absolute(directory);
    if (directory.isEmpty() || known.contains(target))
        return Outcome::success();
    auto exists = [&s](const QString &folder) {
        QString cwd = QStringLiteral("CWD ") + folder;
        QString reply;
        return s.engine().Execute(cwd, reply) && reply.startsWith(QLatin1Char('2'));
    };
    // A folder known to be missing usually has its parent: one MKD makes it.
    QString whole = target;
    if (knownMissing && s.engine().MakeDirectory(whole)) {
        known.insert(target);
        return Outcome::success();
    }
    if (!exists(target)) {
        QByteArray level = directory.startsWith('/') ? QByteArray("/") : QByteArray();
        for (const QByteArray &part : directory.split('/')) {
            if (part.isEmpty())
                continue;
            level += (level.isEmpty() || level.endsWith('/') ? "" : "/") + part;
            QString folder = s.absolute(level);
            if (s.engine().MakeDirectory(folder))
                continue;
            const Outcome refused = s.failure();
            if (refused.kind != ferrow::FailureKind::ServerRefusal || !exists(folder))
                return refused;
        }
    }
    known.insert(target);
    return Outcome::success();
}

namespace {

// What sets a download and an upload apart in the step they share.
struct Transfer
{
    bool began; // an earlier try of this run wrote to the target
    void (ProgressLine::*attach)(Remote &);
    const char *resumeCommand; // whose refusal says the server cannot resume
    const char *restartNote; // said before it starts again from 0; %1 the file
    // One call of the engine, continuing the target when resume is set; its
    // outcome, read as the call returns.
    std::function<Outcome(bool &ascii, bool resume)> once;
    std::function<void()> after; // what the call left, noted
    std::function<qint64()> length; // the target's length after a success
};

// One transfer of a job. A partial target is continued when asked (-c), or
// when an earlier try of this run wrote it; a refusal after all the data
// (wholeNext) starts anew. When the run chose to resume and the server cannot,
// it starts again from 0 at once.
Outcome transferred(RunState &run, Session &s, const Job &job, JobTrack &track, const Transfer &t)
{
    bool ascii = run.options.ascii;
    bool resume = !ascii && !track.wholeNext && !job.stream && (run.options.resume || t.began);
    const bool asked = run.options.resume && !track.wholeNext && !job.stream;
    track.wholeNext = false;
    for (;;) {
        ProgressLine progress(run.showProgress(), ShownName(job.url.fileName));
        (progress.*t.attach)(s.engine());
        s.engine().SetResumeTransfers(resume);
        const Outcome o = t.once(ascii, resume);
        const bool ok = o.ok;
        progress.finish(ok);
        t.after();
        if (!ok && resume && !asked
            && CannotResume(o.kind, o.code, o.command, QLatin1String(t.resumeCommand))) {
            err(QString::fromLatin1(t.restartNote).arg(ShownName(job.url.fileName)));
            resume = false;
            continue;
        }
        if (ok)
            track.bytes = qMax<qint64>(0, t.length() - run.firstSize.value(job.local));
        return o;
    }
}

// The engine calls a file the client opened itself "the target device" or
// "the source device"; the messages name it by its path.
Outcome namingFile(Outcome o, const QString &local)
{
    o.text.replace(QLatin1String("the target device"), local);
    o.text.replace(QLatin1String("the source device"), local);
    return o;
}

// A failure of the local side of a transfer, said here.
Outcome localFailure(const QString &why)
{
    err(QStringLiteral("ferrow: ") + why);
    return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
}

// --ascii: the downloaded file given LF line ends where it lies (a tree's
// below its root, another below its folder), never through a link.
bool asciiToLocal(const Job &job, QString &why)
{
    if (job.root)
        return UnixLineEnds(*job.root, job.relative, why);
    const QFileInfo info(job.local);
    if (!info.isFile() || job.local.startsWith(QLatin1String("/dev/")))
        return true;
    auto folder = trees::LocalFolder::open(info.absolutePath(), &why);
    return folder && UnixLineEnds(*folder, QFile::encodeName(info.fileName()), why);
}

Outcome runGet(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    if (job.segment)
        return RunRange(run, s, job, track);
    if (auto planned = PlanSegmentedGet(run, s, job, track))
        return *planned;
    const QString folder = s.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    QString local = job.local;
    const QFileInfo before(local);
    const bool existed = before.exists();
    const QDateTime modified = existed ? before.lastModified() : QDateTime();
    const qint64 sizeBefore = existed ? before.size() : 0;
    if (!run.firstSize.contains(local))
        run.firstSize.insert(local, run.options.resume ? sizeBefore : 0);
    // A tree's file, and a copy that is continued, are opened here without
    // following a link; a new copy of a file the user named is written by
    // its path, as named.
    DownloadTarget target(job);
    bool opened = false; // the last try wrote into target
    Transfer t;
    t.began = track.wroteLocal;
    t.attach = &ProgressLine::attachReceive;
    t.resumeCommand = "REST";
    t.restartNote = "ferrow: the server refuses REST: %1 starts again from 0";
    QDateTime told; // the time the transfer's own MDTM told
    bool timeAsked = false;
    t.once = [&](bool &ascii, bool resume) {
        timeAsked = false;
        // A download leaves the server in its folder: the next one from the
        // same folder needs no CWD.
        QString remoteDir = folder == s.currentFolder ? QString() : folder;
        opened = job.root || (resume && !job.stream && !job.openAsNamed);
        if (!opened) {
            const bool ok = s.engine().GetFile(remoteDir, name, local, ascii);
            s.currentFolder = ok ? folder : QString();
            return ok ? Outcome::success() : s.failure();
        }
        QString why;
        if (!target.open(resume, why)) {
            // What this run wrote there is not there any more.
            run.wroteLocal.remove(local);
            track.wroteLocal = false;
            return localFailure(why);
        }
        s.engine().SetResumeTransfers(target.continues());
        // A new copy takes the size the walk told (no SIZE), and asks the
        // time it needs while the data connection is made.
        ferrow::Session::Listed listed;
        if (!target.continues() && !ascii && !track.listedSizeFailed) {
            listed.size = job.size;
            listed.askTime = job.askTime && job.size >= 0;
        }
        timeAsked = listed.askTime;
        bool ok = false;
        try {
            ok = s.engine().GetListedInto(remoteDir, name, target.device(), ascii, listed, told);
        } catch (...) {
            target.failed();
            throw;
        }
        if (!ok && listed.size >= 0)
            track.listedSizeFailed = true;
        s.currentFolder = ok ? folder : QString();
        const Outcome o = ok ? Outcome::success() : namingFile(s.failure(), local);
        if (!ok)
            target.failed();
        return o;
    };
    t.after = [&] {
        // Only a file this run wrote is reported as incomplete; one left
        // untouched by an early failure is the user's own.
        const QFileInfo after(local);
        if (after.exists()
            && (!existed || after.lastModified() != modified || after.size() != sizeBefore)) {
            track.wroteLocal = true;
            run.wroteLocal.insert(local);
        }
    };
    // A regular file holds what came; a device or a pipe keeps no count, and
    // what the progress events counted is what moved.
    t.length = [&] {
        if (opened)
            return target.size();
        const QFileInfo after(local);
        return after.isFile() && !job.stream ? after.size() : s.movedBytes();
    };
    const Outcome o = transferred(run, s, job, track, t);
    if (o.ok && opened) {
        // The time on the open file, then the new copy takes its name.
        const QDateTime time = job.modified.isValid() ? job.modified
            : timeAsked                               ? told
            : job.askTime                             ? ServerTime(s, JoinRemote(folder, name))
                                                      : QDateTime();
        if (QString why; !target.finish(time, why))
            return localFailure(why);
    } else if (o.ok && job.modified.isValid())
        SetLocalTime(local, job.modified);
    else if (o.ok && job.askTime)
        SetTimeFromServer(s, JoinRemote(folder, name), local);
    if (o.ok && run.options.ascii && !job.stream) {
        // The server's CR LF text kept with LF line ends.
        if (QString why; !asciiToLocal(job, why))
            return localFailure(why);
    }
    return Verified(run, s, job.url, local, o);
}

Outcome runPut(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    QString dir = s.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    QString local = job.local;
    const qint64 length = job.root ? 0 : QFileInfo(local).size();
    if (!run.firstSize.contains(local)) {
        // What the server has before -c continues it counts as moved already.
        const qint64 there = run.options.resume ? s.remoteSize(job.url) : 0;
        run.firstSize.insert(local, qMax<qint64>(0, there));
    }
    if (run.options.createDirs) {
        const Outcome made = madeFolders(run, s, job.url.directory);
        if (!made.ok)
            return made;
    }
    // A tree's file is opened below its root without following a link: one
    // that turned into a link since the walk is never read.
    std::unique_ptr<QFile> source;
    Transfer t;
    t.began = track.remoteBegan;
    t.attach = &ProgressLine::attachSend;
    t.resumeCommand = "SIZE";
    t.restartNote = "ferrow: the server does not tell sizes: %1 is sent again whole";
    std::unique_ptr<QTemporaryFile> text; // --ascii: the copy with CR LF line ends
    t.once = [&](bool &ascii, bool) {
        // An upload leaves the server in its folder: the next one to the
        // same folder needs no CWD.
        QString remoteDir = dir == s.currentFolder ? QString() : dir;
        if (job.root || (ascii && !job.stream)) {
            QString why;
            if (job.root) {
                source = OpenTreeSource(job, why);
            } else {
                source = std::make_unique<QFile>(local);
                if (!source->open(QIODevice::ReadOnly))
                    why = QStringLiteral("%1: %2").arg(local, source->errorString());
            }
            if (!source || !source->isOpen())
                return localFailure(why);
            QIODevice *from = source.get();
            if (ascii && !job.stream) {
                // Text goes out with the network's CR LF line ends.
                text = NetworkLineEnds(*source, why);
                if (!text)
                    return localFailure(why);
                from = text.get();
            }
            const bool ok = s.engine().PutFrom(remoteDir, name, from, ascii);
            s.currentFolder = ok ? dir : QString();
            return ok ? Outcome::success() : namingFile(s.failure(), local);
        }
        const bool ok = s.engine().PutFile(remoteDir, name, local, ascii);
        s.currentFolder = ok ? dir : QString();
        return ok ? Outcome::success() : s.failure();
    };
    t.after = [&] {
        if (s.uploadBegan())
            track.remoteBegan = true;
    };
    t.length = [&] { return text ? text->size() : source ? source->size() : length; };
    const Outcome o = transferred(run, s, job, track, t);
    if (o.ok && job.modified.isValid())
        SetRemoteTime(s, JoinRemote(dir, name), job.modified);
    return Verified(run, s, job.url, local, o);
}

// ---- The others

Outcome runSize(RunState &, Session &s, const Job &job, JobTrack &)
{
    QString dir = s.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    qint64 size = s.engine().RemoteFileSize(dir, name);
    Outcome failed = s.failure();
    if (size < 0) {
        // No size: SIZE itself tells why, in the server's words.
        QString command = QStringLiteral("SIZE ") + JoinRemote(dir, name);
        QString reply;
        const bool sent = s.engine().Execute(command, reply);
        if (!sent || !reply.startsWith(QLatin1String("213"))) {
            // A file that is not there leaves no entry in the store; the
            // server's own answer to SIZE says why.
            if (failed.code.isEmpty() || failed.code == QLatin1String("0"))
                return s.ownFailure(sent, reply, QStringLiteral("SIZE"));
            return failed;
        }
        // A 213 whose text is no size (not digits, or beyond any file) is
        // a protocol failure, never a size of 0.
        const QString told = reply.mid(4).trimmed();
        bool number = !told.isEmpty();
        for (const QChar c : told)
            number = number && c.isDigit() && c.unicode() < 0x80;
        size = number ? told.toLongLong(&number) : -1;
        if (!number || size < 0) {
            Outcome o = Outcome::failure(QStringLiteral("213"),
                QStringLiteral("the server's reply to SIZE is no size: ") + Folded(reply.trimmed()),
                ferrow::FailureKind::Protocol, QStringLiteral("SIZE"));
            return o;
        }
    }
    std::printf("%lld\n", static_cast<long long>(size));
    std::fflush(stdout);
    return Outcome::success();
}

Outcome runRm(RunState &, Session &s, const Job &job, JobTrack &)
{
    QString dir = s.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    return s.engine().KillFile(dir, name) ? Outcome::success() : s.failure();
}

Outcome runMv(RunState &run, Session &s, const Job &job, JobTrack &)
{
    QString dir = s.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    // Typed on the terminal: UTF-8 on the wire.
    QString newName = WireText(run.options.newName.toUtf8());
    return s.engine().Rename(dir, name, newName) ? Outcome::success() : s.failure();
}

Outcome runMkdir(RunState &run, Session &s, const Job &job, JobTrack &)
{
    // -p: every missing level, and a folder that is there already is fine.
    if (run.options.parents)
        return madeFolders(run, s, job.url.directory);
    QString folder = s.absolute(job.url.directory);
    return s.engine().MakeDirectory(folder) ? Outcome::success() : s.failure();
}

Outcome runRmdir(RunState &, Session &s, const Job &job, JobTrack &)
{
    QString folder = s.absolute(job.url.directory);
    return s.engine().RemoveDirectory(folder) ? Outcome::success() : s.failure();
}

Outcome runRaw(RunState &run, Session &s, const Job &, JobTrack &)
{
    // Typed on the terminal: UTF-8 on the wire; the reply's bytes are
    // printed as they came.
    QString command = WireText(run.options.rawCommand.toUtf8());
    QString reply;
    const bool ok = s.engine().Execute(command, reply);
    if (ok) {
        const QByteArray out = reply.toLatin1();
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        if (!reply.endsWith(QLatin1Char('\n')))
            std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    const QChar first = reply.isEmpty() ? QLatin1Char('5') : reply[0];
    if (!ok || first == QLatin1Char('4') || first == QLatin1Char('5'))
        return s.ownFailure(
            ok, reply, command.simplified().section(QLatin1Char(' '), 0, 0).toUpper());
    return Outcome::success();
}

// clang-format off
const Command s_commands[] = {
    // verb       name    plan       run      retryable movesFiles keeps
    {Verb::Get,  "get",  planGet,   runGet,  true,     true,      Keeps::LocalFile},
    {Verb::Put,  "put",  planPut,   runPut,  true,     true,      Keeps::RemoteFile},
    {Verb::Ls,   "ls",   planOne,   RunLs,   true,     false,     Keeps::Nothing},
    {Verb::Size, "size", planFiles, runSize, true,     false,     Keeps::Nothing},
    {Verb::Rm,   "rm",   planFiles, runRm,   true,     false,     Keeps::Nothing},
    {Verb::Mv,   "mv",   planFiles, runMv,   true,     false,     Keeps::Nothing},
    // A raw command may not be safe to send twice.
    {Verb::Raw,  "raw",  planOne,   runRaw,  false,    false,     Keeps::Nothing},
    {Verb::Mkdir, "mkdir", planFolders, runMkdir, true,   false,     Keeps::Nothing},
    {Verb::Rmdir, "rmdir", planFolders, runRmdir, true,   false,     Keeps::Nothing},
    // Trees: the plan names the root; RunTree walks it and runs the files
    // of its plan through this row's function.
    {Verb::GetTree, "get", planTree, runGet, true,     true,      Keeps::LocalFile},
    {Verb::PutTree, "put", planTree, runPut, true,     true,      Keeps::RemoteFile},
    {Verb::RmTree,  "rm",  planTree, runRm,  true,     false,     Keeps::Nothing},
    // A copy says itself what the target holds after a failure.
    {Verb::Copy,     "cp", planCopy, runCopy, false,   true,      Keeps::Nothing},
    {Verb::CopyTree, "cp", planCopy, runCopy, false,   true,      Keeps::Nothing},
};
// clang-format on

} // namespace

bool RunState::showProgress() const
{
    return !options.quiet && options.parallel == 1 && options.segments <= 1 && !options.recursive
        && isatty(STDERR_FILENO);
}

const Command *FindCommand(Verb verb)
{
    for (const Command &c : s_commands) {
        if (c.verb == verb)
            return &c;
    }
    return nullptr;
}

namespace {

int s_planStatus = ExitUsage;

} // namespace

bool MissingLocal(const QString &message)
{
    err(QStringLiteral("ferrow: ") + message);
    s_planStatus = ExitLocalFile;
    return false;
}

int TakePlanStatus()
{
    return std::exchange(s_planStatus, int(ExitUsage));
}

bool Usage(const QString &message)
{
    err(QStringLiteral("ferrow: ") + message);
    err(QStringLiteral("Try 'ferrow --help' for more information."));
    return false;
}

} // namespace cli
