// SPDX-License-Identifier: Apache-2.0
// The runner: jobs grouped by server, workers, retries with pauses, and the
// report of what a failed transfer kept.
#include "runner.h"

#include "client.h"
#include "interrupts.h"
#include "jobpolicy.h"
#include "segmentedget.h"
#include "session.h"
#include "stdstreams.h"
#include "totals.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/settingsstore.h"
#include "host/tasks.h"

#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <unistd.h>

namespace cli {

namespace {

class Runner
{
public:
    Runner(const Options &options, const Command &command, int jobs)
        : m_options(options)
        , m_command(command)
        , m_state(options)
        , m_totals(jobs)
        , m_segmenting(command.verb == Verb::Get && options.segments > 1)
    { }

    int run(const QList<Job> &jobs);
    int succeeded() const { return m_totals.succeeded(); }
    int started() const { return m_started; }

private:
    bool interrupted() const { return m_interrupts && m_interrupts->interrupted(); }
    bool runGroup(const QList<Job> &group);
    void work(int id);
    void dropSession(std::unique_ptr<Session> &session);
    void pause(int ms);
    void report(const Outcome &o, const QString &name);
    bool runWithRetries(int id, std::unique_ptr<Session> &session, const Job &job);
    void reportKept(Session *s, const Job &job, bool resumable);
    void reportKeptLocal(Session *s, const Job &job, bool resumable);
    void reportKeptRemote(Session *s, const Job &job, bool resumable);

    const Options &m_options;
    const Command &m_command;
    RunState m_state;
    Totals m_totals;
    // get --segments: the ranges of a download share the server's
    // connections, max(--segments, -j) of them, with the files.
    bool m_segmenting;
    int m_busy = 0; // jobs running now, which may queue range jobs
    int m_started = 0; // whole jobs begun (range jobs not counted)
    Interrupts *m_interrupts = nullptr;
    QList<Session *> m_live; // every connection open now, for Cancel
    QList<Job> m_group; // the jobs of the server being worked on
    qsizetype m_next = 0; // the next of them to take
    bool m_groupAbandoned = false;
    bool m_groupOk = true;
    ExitStatus m_exit = ExitOk; // of the first failure reported
    QSet<QString> m_answered; // servers that took a login in this run
};

// The name a job is reported under: its file, or the folder of a URL that
// names none (ls).
QString nameOf(const Job &job)
{
    return job.url.fileName.isEmpty() ? ShownName(job.url.directory) : ShownName(job.url.fileName);
}

// The name a retry line gives: the file with its folder (a tree's path
// below its root), since the files of several folders may share a name.
QString qualifiedName(const Job &job)
{
    if (!job.relative.isEmpty())
        return ShownName(job.relative);
    if (job.url.fileName.isEmpty() || job.url.directory.isEmpty() || job.url.directory == "/")
        return nameOf(job);
    const QByteArray dir = job.url.directory;
    return ShownName(dir.endsWith('/') ? dir + job.url.fileName : dir + '/' + job.url.fileName);
}

// What a download's tries have kept on disk so far, for the retry message:
// the next try resumes after it.
QString keptText(const Job &job)
{
    const QFileInfo local(job.local);
    if (job.stream || job.local.isEmpty() || !local.isFile())
        return QString();
    return QStringLiteral(" (%1 bytes kept)").arg(GroupedCount(local.size()));
}

// The engine passes local file and socket errors on as run-time errors: they
// end that one operation with a message naming the local file.
template<class Operation> Outcome guarded(Operation operation, const QString &local)
{
    try {
        return operation();
    } catch (const host::RuntimeError &error) {
        QString line = QStringLiteral("ferrow: ") + error.description();
        if (!local.isEmpty())
            line += QStringLiteral(" (local file %1)").arg(local);
        err(line);
        Outcome o = Outcome::failure(QString::number(error.number()), error.description(),
            ferrow::KindOfRaisedError(error.number()));
        o.reported = true;
        return o;
    }
}

int Runner::run(const QList<Job> &jobs)
{ // Sizes a walk told give the total line its share and time left.
    qint64 expected = 0;
    for (const Job &job : jobs)
        expected = job.size >= 0 && expected >= 0 ? expected + job.size : -1;
    if (expected > 0)
        m_totals.setExpectedBytes(expected);
    // URLs of one server share its connections, in the order first seen.
    QStringList order;
    QHash<QString, QList<Job>> byServer;
    for (const Job &job : jobs) {
        const QString key = job.url.serverKey();
        if (!byServer.contains(key))
            order << key;
        byServer[key].append(job);
    }
    Interrupts interrupts;
    m_interrupts = &interrupts;
    interrupts.setHandler([this] {
        for (Session *s : std::as_const(m_live))
            s->engine().Cancel();
    });
    // With several connections, or the many files of a tree, one line shows
    // them all together.
    const bool transfers = m_command.movesFiles;
    const bool together = m_options.parallel > 1 || m_options.recursive || m_segmenting;
    TotalLine totalLine(
        transfers && !m_options.quiet && together && isatty(STDERR_FILENO), m_totals, [this] {
            qint64 bytes = 0;
            for (Session *s : std::as_const(m_live))
                bytes += qMax<qint64>(s->lastDone(), 0);
            return bytes;
        });
    bool allOk = true;
    for (const QString &key : order) {
        if (interrupts.interrupted()) {
            allOk = false;
            break;
        }
        allOk = runGroup(byServer[key]) && allOk;
    }
    totalLine.end();
    ReportUnfinishedSegments(m_state);
    if (transfers && !m_options.quiet && m_totals.succeeded() > 0)
        err(m_totals.summaryText());
    m_interrupts = nullptr;
    if (interrupts.interrupted())
        return ExitInterrupted;
    if (allOk)
        return ExitOk;
    return m_exit == ExitOk ? ExitFailed : m_exit;
}

// The jobs of one server, shared out over up to -j connections.
bool Runner::runGroup(const QList<Job> &group)
{
    m_group = group;
    m_next = 0;
    m_groupAbandoned = false;
    m_groupOk = true;
    const int workers = m_segmenting ? qMax(m_options.segments, m_options.parallel)
                                     : int(qMin<qsizetype>(m_options.parallel, group.size()));
    std::vector<std::function<void()>> tasks;
    for (int id = 1; id <= workers; ++id)
        tasks.push_back([this, id] { work(id); });
    host::RunConcurrently(tasks);
    m_state.rangeJobs.clear(); // left by an interruption
    return m_groupOk;
}

void Runner::work(int id)
{
    std::unique_ptr<Session> session;
    struct Forget
    {
        Runner *r;
        std::unique_ptr<Session> &s;
        ~Forget()
        {
            if (s)
                r->m_live.removeAll(s.get());
        }
    } forget {this, session};
    bool connectedAhead = false;
    auto anyLoggedIn = [this] {
        return std::any_of(
            m_live.cbegin(), m_live.cend(), [](const Session *s) { return s->usable(); });
    };
    while (!interrupted() && !m_groupAbandoned) {
        Job job;
        if (!m_state.rangeJobs.isEmpty()) {
            job = m_state.rangeJobs.takeFirst();
        } else if (m_next < m_group.size()) {
            job = m_group[m_next++];
        } else if (m_segmenting && m_busy > 0) {
            // A running job may still queue ranges: logged in already, this
            // connection starts one the moment it is queued. Tried once, so
            // that a server that refuses it is not asked again and again.
            if (!session && !connectedAhead && anyLoggedIn()) {
                connectedAhead = true;
                session = std::make_unique<Session>(m_group.first().url, m_options, id);
                m_live.append(session.get());
                if (!guarded([&] { return session->open(); }, QString()).ok)
                    dropSession(session);
            }
            pause(10);
            continue;
        } else {
            break;
        }
        if (!job.segment)
            ++m_started;
        ++m_busy;
        const bool ok = runWithRetries(id, session, job);
        --m_busy;
        if (!ok)
            m_groupOk = false;
    }
    if (m_groupAbandoned || interrupted())
        m_groupOk = false;
}

void Runner::dropSession(std::unique_ptr<Session> &session)
{
    if (!session)
        return;
    m_live.removeAll(session.get());
    session.reset(); // QUIT when still connected
}

// Waits ms (pumping, so other connections go on), or until interrupted.
void Runner::pause(int ms)
{
    // The timer goes with this scope, so an interrupted pause leaves nothing
    // behind that would fire later.
    bool woken = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&woken] { woken = true; });
    timer.start(ms);
    while (!woken && !interrupted())
        host::PumpEvents();
}

void Runner::report(const Outcome &o, const QString &name)
{
    // The exit status is that of the first failure.
    if (m_exit == ExitOk)
        m_exit = ExitStatusFor(o);
    if (!o.reported)
        err(FailureMessage(o, name));
}

bool Runner::runWithRetries(int id, std::unique_ptr<Session> &session, const Job &job)
{
    JobTrack track;
    const QString name = nameOf(job);
    if (job.stream)
        NoteStreamLimits(m_options);
    for (int attempt = 0;; ++attempt) {
        if (interrupted())
            return false;
        Outcome o;
        bool connecting = false;
        if (!session || !session->usable()) {
            dropSession(session);
            session = std::make_unique<Session>(job.url, m_options, id);
            m_live.append(session.get());
            connecting = true;
            o = guarded([&] { return session->open(); }, QString());
            if (!o.ok) {
                dropSession(session);
            } else {
                connecting = false; // what fails from here on is the job
                m_answered.insert(job.url.serverKey());
            }
        }
        if (session && !connecting) {
            o = guarded(
                [&] {
                    session->beginOperation();
                    return m_command.run(m_state, *session, job, track);
                },
                job.local);
        }
        if (o.ok) {
            if (!o.deferred)
                m_totals.addDone(track.bytes);
            session->beginOperation(); // its bytes now count among the files done
            return true;
        }
        if (interrupted()) {
            reportKept(session.get(), job, true);
            return false;
        }
        // A server that answered before in this run and now refuses the
        // connection is restarting: worth the next try.
        const bool passing = m_command.retryable && !job.stream && !o.reported
            && IsPassingFailure(
                o.kind, o.code, m_answered.contains(job.url.serverKey()), o.command);
        if (!passing || attempt >= m_options.retries) {
            // A login that fails for good, or still fails after every retry,
            // fails every job of this server: each would only repeat the
            // same waits.
            if (connecting)
                m_groupAbandoned = true;
            report(o, connecting ? QString() : name);
            if (!connecting)
                reportKept(session.get(), job, WorthResuming(o.kind, o.code));
            return false;
        }
        const QString why = FailureMessage(o, QString()).mid(8);
        const int pauseMs = RetryPauseMs(attempt, QRandomGenerator::global()->bounded(2.0) - 1.0);
        err(QStringLiteral("ferrow: retrying %1 (%2 of %3) in %4 after: %5%6")
                .arg(qualifiedName(job))
                .arg(attempt + 1)
                .arg(m_options.retries)
                .arg(HumanDuration(qint64(pauseMs) * 1000000))
                .arg(why.trimmed(),
                    m_command.keeps == Keeps::LocalFile && m_state.wroteLocal.contains(job.local)
                        ? keptText(job)
                        : QString()));
        if (WantsWholeRetry(o.code))
            track.wholeNext = true;
        if (session && ConnectionIsGone(o.kind, o.code))
            session->markGone();
        if (session && !session->usable())
            dropSession(session);
        pause(pauseMs);
    }
}

// After a failure or an interruption: what of the file is where.
void Runner::reportKept(Session *s, const Job &job, bool resumable)
{
    if (job.segment)
        return; // said for the whole file at the end (ReportUnfinishedSegments)
    switch (m_command.keeps) {
    case Keeps::LocalFile:
        reportKeptLocal(s, job, resumable);
        break;
    case Keeps::RemoteFile:
        reportKeptRemote(s, job, resumable);
        break;
    case Keeps::Nothing:
        break;
    }
}

void Runner::reportKeptLocal(Session *s, const Job &job, bool resumable)
{
    // -c takes neither a stream nor an ASCII transfer.
    resumable = resumable && !job.stream && !m_options.ascii;
    const QFileInfo after(job.local);
    if (!after.exists() || !m_state.wroteLocal.contains(job.local))
        return;
    // The size from the progress events; the server's SIZE when they
    // saturate, or when the last try moved nothing (a refused REST).
    qint64 total = s ? s->lastTotal() : 0;
    if (s && (total == std::numeric_limits<qint32>::max() || (total <= 0 && s->usable())))
        total = s->remoteSize(job.url);
    if (after.size() >= total && total > 0)
        return;
    QString line
        = QStringLiteral("ferrow: %1 is incomplete: %2").arg(job.local, GroupedCount(after.size()));
    if (total > 0)
        line += QStringLiteral(" of ") + GroupedCount(total);
    err(line
        + (resumable ? QStringLiteral(" bytes kept; -c resumes it")
                     : QStringLiteral(" bytes kept")));
}

void Runner::reportKeptRemote(Session *s, const Job &job, bool resumable)
{
    if (!s || !s->uploadBegan())
        return;
    resumable = resumable && !job.stream && !m_options.ascii;
    qint64 done = s->usable() ? s->remoteSize(job.url) : -1;
    const qint64 total = QFileInfo(job.local).size();
    if (done >= total)
        return;
    QString line = QStringLiteral("ferrow: %1 is incomplete on the server").arg(nameOf(job));
    if (done >= 0)
        line += QStringLiteral(": %1 of %2 bytes there")
                    .arg(GroupedCount(done), GroupedCount(total));
    err(resumable ? line + QStringLiteral("; -c resumes it") : line);
}

} // namespace

int RunJobs(const Options &options, const Command &command, const QList<Job> &jobs, int *succeeded,
    int *started)
{
    Runner runner(options, command, int(jobs.size()));
    const int status = runner.run(jobs);
    if (succeeded)
        *succeeded = runner.succeeded();
    if (started)
        *started = runner.started();
    return status;
}

} // namespace cli
