// SPDX-License-Identifier: Apache-2.0
// get -r, put -r and rm -r. A tree is walked on one connection, planned, its
// folders made and removals done there; its files then go to the runner as
// jobs, with -j, -c and --retry as for many files.
#include "treecommands.h"

#include "client.h"
#include "exitcodes.h"
#include "interrupts.h"
#include "jobpolicy.h"
#include "runner.h"
#include "session.h"
#include "totals.h"
#include "treepaths.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "trees/localfolder.h"
#include "trees/trees.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace cli {

namespace {

// What a tree's run counts for its summary.
struct TreeCounts
{
    int sent = 0; // moved, either way
    int notStarted = 0; // files an interruption kept from starting
    int skipped = 0;
    int removed = 0;
    // Refused names appear in the summary but do not make the exit status a failure by themselves;
    // finish looks at failed and the runner's status.
    int refused = 0;
    int failed = 0;
};

void sayRefusals(const trees::Walk &walk, TreeCounts &counts)
{
    for (const trees::Refusal &r : walk.refused) {
        err(QStringLiteral("ferrow: warning: refused the name %1: %2")
                .arg(trees::ShownPath(r.path), r.why));
        ++counts.refused;
    }
}

// Links and conflicts of the plan, and the FIFOs, sockets and devices it
// skips (named by their local path: localRoot joined with theirs).
void sayLinks(const trees::Plan &plan, const QString &localRoot)
{
    for (const trees::Step &step : plan.steps) {
        if (step.kind == trees::StepKind::SkipLink)
            err(QStringLiteral("ferrow: %1 is a symbolic link: not followed")
                    .arg(trees::ShownPath(step.path)));
        else if (step.kind == trees::StepKind::Conflict)
            err(QStringLiteral("ferrow: %1").arg(trees::StepText(step)));
        else if (step.kind == trees::StepKind::SkipOther)
            err(QStringLiteral("ferrow: warning: %1 is %2: skipped")
                    .arg(trees::LocalPath(localRoot, step.path)
                             .value_or(localRoot + QLatin1Char('/') + trees::ShownPath(step.path)),
                        step.what));
    }
}

// The plan goes to standard output, while messages go to standard error through err, so a dry
// run's plan can be piped or saved on its own.
void printPlan(const trees::Plan &plan)
{
    for (const trees::Step &step : plan.steps)
        std::printf("%s\n", qPrintable(trees::StepText(step)));
    std::fflush(stdout);
}

// The tree's connection for walking and for its folder steps, and the
// listings it gives the walk (noting how the last one failed).
class TreeSession : public trees::RemoteSource
{
public:
    TreeSession(const FtpUrl &url, const Options &options)
        : m_url(url)
        , m_options(options)
    { }

    Outcome open()
    {
        close();
        m_session = std::make_unique<Session>(m_url, m_options, 0);
        Outcome o;
        try {
            o = m_session->open();
        } catch (const host::RuntimeError &error) {
            o = Outcome::failure(
                QString::number(error.number()), error.description(), ferrow::FailureKind::Network);
        }
        if (o.ok) {
            m_rootWire = m_session->absolute(rootPath(m_url));
            m_source
                = std::make_unique<trees::SessionSource>(m_session->engine().session(), m_rootWire);
        }
        return o;
    }
    void close()
    {
        m_source.reset();
        m_session.reset(); // QUIT
    }
    Session &session() { return *m_session; }
    trees::SessionSource &source() { return *m_source; }
    const QString &rootWire() const { return m_rootWire; }

    // Walks the root on this connection. A walk that a passing failure cut
    // (a lost connection, a time-out, a 421 or 4xx to a listing) starts again
    // on a new connection, up to --retry times, as a file's transfer would.
    // Ctrl-C or SIGTERM ends the listing that waits, or the pause before the
    // next try, at once (interrupted() then tells).
    trees::Walk walk(const trees::RemoteWalkOptions &options)
    {
        Interrupts interrupts;
        interrupts.setHandler([this] {
            if (!m_session)
                return;
            for (ferrow::Job *job : m_session->engine().session().jobs())
                job->abort();
        });
        for (int attempt = 0;; ++attempt) {
            m_listingFailed = false;
            trees::Walk walk = trees::WalkRemote(*this, options);
            m_interrupted = interrupts.interrupted();
            if (m_interrupted || walk.ok() || !m_listingFailed || attempt >= m_options.retries
                || !IsPassingFailure(m_failed.kind, m_failed.code))
                return walk;
            err(QStringLiteral("ferrow: retrying the walk of the tree (%1 of %2) after: %3")
                    .arg(attempt + 1)
                    .arg(m_options.retries)
                    .arg(Shown(Folded(m_failed.code + QLatin1Char(' ') + m_failed.text))));
            // Pumped, so that a signal ends the pause.
            bool woken = false;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, [&woken] { woken = true; });
            timer.start(RetryPauseMs(attempt, QRandomGenerator::global()->bounded(2.0) - 1.0));
            while (!woken && !interrupts.interrupted())
                host::PumpEvents();
            if (interrupts.interrupted()) {
                m_interrupted = true;
                return walk;
            }
            const Outcome o = open();
            if (!o.ok) {
                walk.failure = FailureMessage(o, QString());
                return walk;
            }
        }
    }

    bool list(const QByteArray &path, QList<ferrow::RemoteEntry> &entries, QString &why) override
    {
        m_session->beginOperation();
        if (m_source->list(path, entries, why))
            return true;
        m_listingFailed = true;
        m_failed = m_session->failure();
        const QChar first = why.isEmpty() ? QChar() : why[0];
        if (m_failed.kind == ferrow::FailureKind::None
            && (first == QLatin1Char('4') || first == QLatin1Char('5'))) {
            // A CWD the server refused in its reply: those words are the failure.
            m_failed = Outcome::failure(
                why.left(3), why.mid(4), ferrow::FailureKind::ServerRefusal, QStringLiteral("CWD"));
            m_failed.server = Folded(why);
        }
        return false;
    }
    QDateTime exactTime(const QByteArray &path) override { return m_source->exactTime(path); }
    // The last walk ended by Ctrl-C or SIGTERM.
    bool interrupted() const { return m_interrupted; }
    // The status of a walk that a listing's failure ended: 8 for a folder
    // the server refuses (as for a missing file), 1 for another end.
    int walkStatus() const
    {
        return m_listingFailed && !m_failed.ok
                && m_failed.kind == ferrow::FailureKind::ServerRefusal
            ? int(ExitRefused)
            : int(ExitFailed);
    }

private:
    FtpUrl m_url;
    const Options &m_options;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<trees::SessionSource> m_source;
    QString m_rootWire;
    bool m_listingFailed = false;
    Outcome m_failed;
    bool m_interrupted = false;
};

// The status of a run whose walk was interrupted, said.
int interruptedWalk(const char *verb, const char *untouched)
{
    err(QStringLiteral("ferrow: %1: interrupted during the walk of the tree; %2")
            .arg(QLatin1String(verb), QLatin1String(untouched)));
    return ExitInterrupted;
}

void sayFailure(const Outcome &o)
{
    if (!o.reported)
        err(FailureMessage(o, QString()));
}

enum class RemoteStep { MakeFolder, RemoveFolder, RemoveFile };

// Opens the tree's connection; a failure is said.
// Opens the tree's connection: ExitOk, or the status of its failure (said).
int openTree(TreeSession &t)
{
    const Outcome o = t.open();
    if (o.ok)
        return ExitOk;
    sayFailure(o);
    return ExitStatusFor(o);
}

// A folder or removal step on the tree's connection; a failure is said.
bool remoteStep(Session &s, RemoteStep what, const QString &path)
{
    // Each step starts clean, so that a refusal of the step before is not reported as this one's.
    s.beginOperation();
    QString target = path;
    bool ok = false;
    const char *verb = "mkdir";
    switch (what) {
    case RemoteStep::MakeFolder:
        ok = s.engine().MakeDirectory(target);
        break;
    case RemoteStep::RemoveFolder:
        verb = "rmdir";
        ok = s.engine().RemoveDirectory(target);
        break;
    case RemoteStep::RemoveFile: {
        verb = "remove";
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // KillFile wants folder and name apart. "/a/b" splits into "/a" and "b"; for "/b" the
        // minimum of one character keeps "/" as the folder, and a bare "b" gets an empty folder.
        QString dir = slash < 0 ? QString() : path.left(qMax<qsizetype>(slash, 1));
        QString name = path.mid(slash + 1);
        ok = s.engine().KillFile(dir, name);
        break;
    }
    }
    if (ok)
        return true;
    // The server's own words are preferred; the engine's code and text stand in when the server
    // did not refuse, as after a lost connection.
    const Outcome o = s.failure();
    err(QStringLiteral("ferrow: %1 %2: %3")
            .arg(QLatin1String(verb), Shown(path),
                Shown(Folded(o.server.isEmpty() ? o.code + QLatin1Char(' ') + o.text : o.server))));
    return false;
}

// The summary line of a tree, and the exit status of it.
int finish(const TreeCounts &c, int status, const Options &options)
{
    if (!options.quiet) {
        // The verb of the direction: files received, sent, or only removed.
        QString line = options.verb == Verb::RmTree
            ? QStringLiteral("ferrow: tree: %1 removed, %2 refused, %3 failed")
                  .arg(c.removed)
                  .arg(c.refused)
                  .arg(c.failed)
            : QStringLiteral("ferrow: tree: %1 %2, %3 skipped, %4 removed, %5 refused, %6 failed")
                  .arg(c.sent)
                  .arg(options.verb == Verb::GetTree ? QLatin1String("received")
                                                     : QLatin1String("sent"))
                  .arg(c.skipped)
                  .arg(c.removed)
                  .arg(c.refused)
                  .arg(c.failed);
        if (c.notStarted > 0)
            line += QStringLiteral(", %1 not started").arg(c.notStarted);
        err(line);
    }
    // The first failed file's status, as for many files; 1 for a failed
    // folder or removal step, or for a name refused (the copy is not whole).
    if (status != ExitOk)
        return status;
    return c.failed > 0 || c.refused > 0 ? ExitFailed : ExitOk;
}

// The file steps of the plan as jobs of the runner, run; the counts noted.
int runFiles(
    const Options &options, const Command &command, const QList<Job> &jobs, TreeCounts &counts)
{
    if (jobs.isEmpty())
        return ExitOk;
    int succeeded = 0, started = 0;
    const int status = RunJobs(options, command, jobs, &succeeded, &started);
    counts.sent += succeeded;
    counts.failed += started - succeeded;
    counts.notStarted += int(jobs.size()) - started;
    return status;
}

// The job of one file step: the file under the remote root, and its local
// path and time; with the local root held open, the path below it.
Job treeJob(const FtpUrl &rootUrl, const QByteArray &rootBytes, const trees::Step &step,
    const QString &local, const QDateTime &time,
    const std::shared_ptr<const trees::LocalFolder> &localRoot = nullptr)
{
    FtpUrl url = rootUrl;
    url.directory = joined(rootBytes, parentOf(step.path));
    url.fileName = nameOf(step.path);
    Job job {url, local, time};
    job.size = step.size;
    job.root = localRoot;
    job.relative = localRoot ? step.path : QByteArray();
    return job;
}

// The local root of a tree, held open: its files and folders are opened,
// made and removed relative to it; null when it cannot be opened (said).
std::shared_ptr<const trees::LocalFolder> openRoot(const char *verb, const QString &path)
{
    QString why;
    auto folder = trees::LocalFolder::open(path, &why);
    if (!folder) {
        err(QStringLiteral("ferrow: %1: %2").arg(QLatin1String(verb), why));
        return nullptr;
    }
    return std::make_shared<const trees::LocalFolder>(std::move(*folder));
}

// What the receiving side does for a plan's folder and removal steps; each
// says whether it succeeded.
struct Receiver
{
    // The paths are those of the plan's steps, relative to the tree's root; each function joins
    // them to its own side's root.
    std::function<bool(const QByteArray &)> removeFile;
    std::function<bool(const QByteArray &)> removeFolder;
    std::function<bool(const QByteArray &)> makeFolder;
};

// The plan's folder and removal steps done in order on the receiving side,
// the others counted; its files, as jobs for the runner.
QList<Job> applyPlan(const trees::Plan &plan, const Receiver &side, TreeCounts &counts,
    const std::function<Job(const trees::Step &)> &fileJob)
{
    QList<Job> jobs;
    for (const trees::Step &step : plan.steps) {
        switch (step.kind) {
        case trees::StepKind::RemoveFile:
            side.removeFile(step.path) ? ++counts.removed : ++counts.failed;
            break;
        case trees::StepKind::RemoveFolder:
            side.removeFolder(step.path) ? ++counts.removed : ++counts.failed;
            break;
        case trees::StepKind::MakeFolder:
            if (!side.makeFolder(step.path))
                ++counts.failed;
            break;
        case trees::StepKind::SendFile:
            jobs << fileJob(step);
            break;
        case trees::StepKind::SkipFile:
        case trees::StepKind::SkipOther: // said by sayLinks
            ++counts.skipped;
            break;
        case trees::StepKind::Conflict:
            ++counts.failed;
            break;
        case trees::StepKind::SetTime: // with the file's job
        case trees::StepKind::SkipLink: // said by sayLinks
            break;
        }
    }
    return jobs;
}

int runGetTree(const Options &options, const Command &command, const Job &root)
{
    TreeCounts counts;
    TreeSession t(root.url, options);
    if (const int status = openTree(t); status != ExitOk)
        return status;
    const QByteArray rootBytes = rootPath(root.url);
    trees::RemoteWalkOptions walkOptions;
    // --newer compares exact times; otherwise a file whose listing gives none
    // asks MDTM after its transfer, on the connection that moved it.
    walkOptions.exactTimes = options.newer;
    const trees::Walk from = t.walk(walkOptions);
    if (t.interrupted())
        return interruptedWalk("get -r", "nothing written");
    sayRefusals(from, counts);
    if (!from.ok()) {
        err(QStringLiteral("ferrow: get -r: ") + from.failure
            + QStringLiteral("; nothing written"));
        ++counts.failed;
        return finish(counts, t.walkStatus(), options);
    }
    t.close();
    const bool exists = QFileInfo(root.local).isDir();
    const trees::Walk to = exists ? trees::WalkLocal(root.local) : trees::Walk();
    if (!to.ok()) {
        err(QStringLiteral("ferrow: get -r: ") + to.failure);
        return finish(counts, ExitFailed, options);
    }
    trees::PlanOptions planOptions {
        options.newer, options.remove, options.excludes, options.includes, options.sizeOnly};
    const trees::Plan plan = trees::MakePlan(from, to, planOptions);
    if (options.dryRun) {
        if (!exists)
            std::printf("mkdir %s (the target)\n", qPrintable(root.local));
        printPlan(plan);
        return ExitOk;
    }
    sayLinks(plan, root.local);
    if (!exists && !QDir().mkpath(root.local)) {
        err(QStringLiteral("ferrow: get -r: cannot create the local folder %1").arg(root.local));
        return finish(counts, ExitFailed, options);
    }
    const auto folder = openRoot("get -r", root.local);
    if (!folder)
        return finish(counts, ExitFailed, options);
    // Every step is done relative to the open root with the listed bytes, so
    // a name that is not valid UTF-8 is kept as its bytes (Linux holds them);
    // messages show it escaped.
    const trees::Plan &local = plan;
    auto at = [&root](const QByteArray &path) {
        return trees::LocalPath(root.local, path)
            .value_or(QDir(root.local).filePath(trees::ShownPath(path)));
    };
    // Relative to the open root, one name at a time: a folder on the way
    // that turned into a link since the walk fails the step.
    auto said = [](const char *what, bool ok, const QString &why) {
        if (!ok)
            err(QStringLiteral("ferrow: cannot %1 %2").arg(QLatin1String(what), why));
        return ok;
    };
    Receiver side;
    side.removeFile = [&](const QByteArray &path) {
        QString why;
        return said("remove", folder->removeFile(path, &why), why);
    };
    side.removeFolder = [&](const QByteArray &path) {
        QString why;
        return said("remove the folder", folder->removeFolder(path, &why), why);
    };
    side.makeFolder = [&](const QByteArray &path) {
        QString why;
        return said("create the local folder", folder->makeFolder(path, &why), why);
    };
    QSet<QByteArray> timed; // files whose time the walk knows exactly
    for (const trees::Step &step : plan.steps) {
        if (step.kind == trees::StepKind::SetTime)
            timed.insert(step.path);
    }
    const QList<Job> jobs = applyPlan(local, side, counts, [&](const trees::Step &step) {
        const bool exact = timed.contains(step.path);
        Job job = treeJob(
            root.url, rootBytes, step, at(step.path), exact ? step.time : QDateTime(), folder);
        job.askTime = !exact;
        return job;
    });
    return finish(counts, runFiles(options, command, jobs, counts), options);
}

int runPutTree(const Options &options, const Command &command, const Job &root)
{
    TreeCounts counts;
    const trees::Walk from = trees::WalkLocal(root.local);
    sayRefusals(from, counts);
    if (!from.ok()) {
        err(QStringLiteral("ferrow: put -r: ") + from.failure);
        return finish(counts, ExitFailed, options);
    }
    TreeSession t(root.url, options);
    if (const int status = openTree(t); status != ExitOk)
        return status;
    const QByteArray rootBytes = rootPath(root.url);
    const QString rootWire = t.rootWire();
    QString cwd = QStringLiteral("CWD ") + rootWire;
    QString reply;
    const bool exists
        = t.session().engine().Execute(cwd, reply) && reply.startsWith(QLatin1Char('2'));
    trees::Walk to;
    if (exists) {
        trees::RemoteWalkOptions walkOptions;
        walkOptions.exactTimes = options.newer;
        to = t.walk(walkOptions);
        if (t.interrupted())
            return interruptedWalk("put -r", "nothing changed");
        sayRefusals(to, counts);
        if (!to.ok()) {
            err(QStringLiteral("ferrow: put -r: ") + to.failure
                + QStringLiteral("; nothing changed"));
            ++counts.failed;
            return finish(counts, ExitFailed, options);
        }
    }
    trees::PlanOptions planOptions {
        options.newer, options.remove, options.excludes, options.includes, options.sizeOnly};
    const trees::Plan plan = trees::MakePlan(from, to, planOptions);
    if (options.dryRun) {
        if (!exists)
            std::printf("mkdir %s (the target)\n", qPrintable(Shown(rootWire)));
        printPlan(plan);
        return ExitOk;
    }
    sayLinks(plan, root.local);
    const auto folder = openRoot("put -r", root.local);
    if (!folder)
        return finish(counts, ExitFailed, options);
    // The walk may have moved to a new connection.
    Session &s = t.session();
    trees::SessionSource &source = t.source();
    // A new target is made with every missing folder above it.
    if (!exists) {
        QSet<QString> known;
        s.beginOperation();
        const Outcome made = MakeMissingFolders(known, s, rootBytes, true);
        if (!made.ok) {
            err(QStringLiteral("ferrow: mkdir %1: %2")
                    .arg(Shown(rootWire),
                        Shown(
                            Folded(made.server.isEmpty() ? made.code + QLatin1Char(' ') + made.text
                                                         : made.server))));
            ++counts.failed;
            return finish(counts, ExitStatusFor(made), options);
        }
    }
    const bool times = source.canSetTime();
    auto step = [&s, &source](RemoteStep what) {
        return [&s, &source, what](
                   const QByteArray &path) { return remoteStep(s, what, source.remotePath(path)); };
    };
    const Receiver side {
        step(RemoteStep::RemoveFile), step(RemoteStep::RemoveFolder), step(RemoteStep::MakeFolder)};
    const QList<Job> jobs = applyPlan(plan, side, counts, [&](const trees::Step &file) {
        const auto local = trees::LocalPath(root.local, file.path);
        return treeJob(root.url, rootBytes, file, local.value_or(QString()),
            times ? file.time : QDateTime(), folder);
    });
    t.close();
    return finish(counts, runFiles(options, command, jobs, counts), options);
}

int runRmTree(const Options &options, const Command &command, const Job &root)
{
    TreeCounts counts;
    TreeSession t(root.url, options);
    if (const int status = openTree(t); status != ExitOk)
        return status;
    const QByteArray rootBytes = rootPath(root.url);
    const QString rootWire = t.rootWire();
    const trees::Walk tree = t.walk({});
    if (t.interrupted())
        return interruptedWalk("rm -r", "nothing removed");
    sayRefusals(tree, counts);
    if (!tree.ok() || !tree.refused.isEmpty()) {
        // A name the walk refused stays in its folder, which then cannot go.
        err(QStringLiteral("ferrow: rm -r: %1; nothing removed")
                .arg(tree.ok() ? QStringLiteral("the tree holds names that cannot be removed")
                               : tree.failure));
        ++counts.failed;
        return finish(counts, tree.ok() ? int(ExitFailed) : t.walkStatus(), options);
    }
    trees::PlanOptions planOptions;
    planOptions.remove = true;
    const trees::Plan plan = trees::MakePlan(trees::Walk(), tree, planOptions);
    if (options.dryRun) {
        printPlan(plan);
        std::printf("rmdir %s (the folder itself)\n", qPrintable(Shown(rootWire)));
        return ExitOk;
    }
    t.close();
    // The files first, on -j connections; then the folders, deepest first.
    QList<Job> jobs;
    for (const trees::Step &step : plan.steps) {
        if (step.kind != trees::StepKind::RemoveFile)
            continue;
        jobs << treeJob(root.url, rootBytes, step, QString(), QDateTime());
    }
    int status = runFiles(options, command, jobs, counts);
    counts.removed = counts.sent;
    counts.sent = 0;
    if (counts.failed > 0 || counts.notStarted > 0)
        return finish(counts, status, options);
    if (const int reopened = openTree(t); reopened != ExitOk) {
        ++counts.failed;
        return finish(counts, reopened, options);
    }
    for (const trees::Step &step : plan.steps) {
        if (step.kind == trees::StepKind::RemoveFolder)
            remoteStep(t.session(), RemoteStep::RemoveFolder, t.source().remotePath(step.path))
                ? ++counts.removed
                : ++counts.failed;
    }
    if (counts.failed == 0)
        remoteStep(t.session(), RemoteStep::RemoveFolder, rootWire) ? ++counts.removed
                                                                    : ++counts.failed;
    return finish(counts, status, options);
}

} // namespace

bool planTree(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    const FtpUrl &url = urls.first();
    const QByteArray root = rootPath(url);
    QString local;
    if (options.verb == Verb::GetTree) {
        local = options.output;
        if (local.isEmpty()) {
            const QByteArray last = nameOf(root);
            const auto name = LocalName(last);
            if (last.isEmpty() || last == "." || last == ".." || !name)
                return Usage(QStringLiteral("get -r: the URL names no folder to name the local "
                                            "one after; give one with -o"));
            local = *name;
        }
        if (QFileInfo(local).exists() && !QFileInfo(local).isDir())
            return Usage(QStringLiteral("get -r: the local target %1 is not a folder").arg(local));
    } else if (options.verb == Verb::PutTree) {
        local = options.locals.first();
        if (!QFileInfo(local).isDir())
            return MissingLocal(QStringLiteral("put -r: no such local folder: %1").arg(local));
    } else if (root.isEmpty() || root == "/") {
        return Usage(QStringLiteral("rm -r: the URL names no folder"));
    }
    jobs << Job {url, local, QDateTime()};
    return true;
}

int RunTree(const Options &options, const Command &command, const Job &root)
{
    switch (options.verb) {
    case Verb::GetTree:
        return runGetTree(options, command, root);
    case Verb::PutTree:
        return runPutTree(options, command, root);
    // Every verb other than the two above ends in a removal, so callers must pass none but the
    // tree verbs.
    default:
        return runRmTree(options, command, root);
    }
}

bool SetLocalTime(const QString &local, const QDateTime &utc)
{
    // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time. Its nanoseconds stay zero, so the time is set to whole seconds.
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = utc.toSecsSinceEpoch();
    return ::utimensat(AT_FDCWD, QFile::encodeName(local).constData(), times, 0) == 0;
}

QDateTime ServerTime(Session &s, const QString &remote)
{
    QString path = remote;
    QString time;
    if (!s.engine().GetModificationTime(path, time))
        return QDateTime();
    return ferrow::ParseMachineTime(time.toLatin1());
}

void SetTimeFromServer(Session &s, const QString &remote, const QString &local)
{
    const QDateTime utc = ServerTime(s, remote);
    if (utc.isValid())
        SetLocalTime(local, utc);
}

void SetRemoteTime(Session &s, const QString &path, const QDateTime &utc)
{
    QString remote = path;
    QString time = QString::fromLatin1(ferrow::MachineTimeText(utc));
    // A refusal is only a warning and is not returned, so it does not turn a finished upload into
    // a failed one.
    if (!s.engine().SetModificationTime(remote, time)) {
        const Outcome o = s.failure();
        err(QStringLiteral("ferrow: warning: the server did not set the time of %1: %2 %3")
                .arg(Shown(path), o.code, Shown(Folded(o.text))));
    }
}

} // namespace cli
