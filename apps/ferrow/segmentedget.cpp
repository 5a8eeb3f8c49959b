// SPDX-License-Identifier: Apache-2.0
// get --segments: the plan of a download in ranges, its range jobs, and the
// report of an unfinished one.
//
// A download in ranges is only as sound as the server's answers, so each
// range checks them: its connection asks SIZE (and MDTM, where the server
// told a time when planned) before each call and once more before the file
// takes its name, and a file that changed starts again once with a new plan.
// Each range but the first fetches a few bytes from before its offset,
// compared with what is on disk there once both are: a server that answers
// REST and sends from elsewhere shows in them (and in a last range that runs
// on past the file's end); its files then go on one connection.
#include "segmentedget.h"

#include "jobpolicy.h"
#include "segments.h"
#include "session.h"
#include "totals.h"
#include "verify.h"

#include "trees/localfolder.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace cli {

namespace {

// Each call fetches at most this much, so the progress the engine reports
// (32-bit) always tells how much of a call that failed is on disk.
constexpr qint64 CallBytes = qint64(1) << 30;
// Above this a size is no file's (as the engine judges SIZE replies).
constexpr qint64 LargestSize = qint64(1) << 53;
// Bytes a range fetches again from before where it goes on.
constexpr qint64 OverlapBytes = 64;

qint64 segmentMinimum()
{
    bool ok = false;
    const qint64 n = qEnvironmentVariable("FERROW_SEGMENT_MIN_BYTES").toLongLong(&ok);
    return ok && n >= 1 ? n : DefaultSegmentMinimum;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Where one call of a range writes: the partial file at the bytes' own
// offsets (pwrite, so that the ranges sharing the file keep their places).
// The first leadLength bytes are kept in memory instead, for the overlap
// check; bytes past end are dropped and counted, never written.
class RangeTarget : public QIODevice
{
public:
    RangeTarget(int fd, qint64 start, qint64 leadLength, qint64 end)
        : m_fd(fd)
        , m_start(start)
        , m_leadLength(leadLength)
        , m_end(end)
        , m_landedEnd(start + leadLength)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_end; }

    const QByteArray &lead() const { return m_lead; }
    bool leadComplete() const { return m_lead.size() == m_leadLength; }
    // Bytes written in order from where the range goes on.
    qint64 landed() const { return m_landedEnd - m_start - m_leadLength; }
    bool ranOn() const { return m_ranOn > 0; }
    int writeError() const { return m_error; }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 length) override
    {
        qint64 at = pos();
        qint64 left = length;
        const qint64 leadEnd = m_start + m_leadLength;
        if (at < leadEnd) {
            const qint64 n = qMin(left, leadEnd - at);
            if (at == m_start + m_lead.size())
                m_lead.append(data, n);
            data += n;
            at += n;
            left -= n;
        }
        if (at + left > m_end) {
            const qint64 keep = qMax<qint64>(0, m_end - at);
            m_ranOn += left - keep;
            left = keep;
        }
        while (left > 0) {
            const ssize_t n = ::pwrite(m_fd, data, size_t(left), off_t(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_error = n < 0 ? errno : ENOSPC;
                setErrorString(systemError(m_error));
                return -1;
            }
            if (at == m_landedEnd)
                m_landedEnd += n;
            data += n;
            at += n;
            left -= n;
        }
        return length;
    }

private:
    int m_fd;
    qint64 m_start, m_leadLength, m_end;
    qint64 m_landedEnd;
    QByteArray m_lead;
    qint64 m_ranOn = 0;
    int m_error = 0;
};

Outcome deferredSuccess()
{
    Outcome o = Outcome::success();
    o.deferred = true;
    return o;
}

QString shownTime(const QByteArray &mdtm)
{
    const QDateTime t = QDateTime::fromString(
        QString::fromLatin1(mdtm.left(14)), QStringLiteral("yyyyMMddHHmmss"));
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC")
                       : QString::fromLatin1(mdtm);
}

// The value of a 213 reply to a command the client sends itself.
bool askValue(Session &s, const QString &verb, const FtpUrl &url, QString &value, Outcome &failed)
{
    QString command = verb + QLatin1Char(' ') + s.remotePath(url);
    QString reply;
    const bool sent = s.engine().Execute(command, reply);
    if (!sent || !reply.startsWith(QLatin1String("213 "))) {
        failed = s.ownFailure(sent, reply, verb);
        return false;
    }
    value = reply.mid(4).trimmed();
    return true;
}

// No other connection goes on with the file: its queued ranges are dropped,
// the calls running now are ended (they see the file stopped and end
// quietly).
void stopRanges(RunState &run, const std::shared_ptr<SegmentedFile> &file, Remote *self)
{
    run.rangeJobs.removeIf([&](const Job &j) { return j.segment == file; });
    const QList<Remote *> calls = file->calls;
    for (Remote *r : calls) {
        if (r != self)
            r->Cancel();
    }
}

// The file is given up for a new start (a new plan, or one connection),
// queued at once so that the next free connection takes it.
Outcome startAgain(RunState &run, const std::shared_ptr<SegmentedFile> &file, Remote *self,
    SegmentedFile::Next next)
{
    file->state = SegmentedFile::State::Dropped;
    file->next = next;
    stopRanges(run, file, self);
    file->discard();
    file->folder.reset();
    if (next == SegmentedFile::Next::OneConnection) {
        // The whole job again: run.restIgnored keeps it on one connection.
        run.rangeJobs.prepend(file->origin);
    } else {
        Job again = file->origin;
        again.segment = file;
        again.range = -1;
        run.rangeJobs.prepend(again);
    }
    return deferredSuccess();
}

// The file stops for good: said in `line`, with what is left on disk.
Outcome stopFile(RunState &run, const std::shared_ptr<SegmentedFile> &file, Remote *self,
    const QString &line, ferrow::FailureKind kind, bool leftSaid = false)
{
    file->state = SegmentedFile::State::Failed;
    file->leftSaid = leftSaid;
    stopRanges(run, file, self);
    file->folder.reset(); // nothing more is done in it: its descriptor goes
    err(line);
    return Outcome::reportedFailure(kind);
}

Outcome restIgnored(RunState &run, const std::shared_ptr<SegmentedFile> &file, Remote *self)
{
    run.restIgnored.insert(file->origin.url.serverKey());
    if (!run.options.quiet)
        err(QStringLiteral("ferrow: the server ignores REST: %1 is fetched again on one "
                           "connection")
                .arg(ShownName(file->origin.url.fileName)));
    return startAgain(run, file, self, SegmentedFile::Next::OneConnection);
}

QString recordFailure(const SegmentedFile &file, const QString &why)
{
    return QStringLiteral("ferrow: cannot write the record %1 (%2); %3")
        .arg(file.record, why,
            file.recordKept ? QStringLiteral("the previous record is kept: -c resumes from it")
                            : QStringLiteral("no record of the ranges is kept: -c starts %1 again")
                                  .arg(file.local));
}

// Asks the server whether the file is still the one planned: nullopt when it
// is; otherwise how the range ends (a failure to ask, the file started
// again, or stopped when it changed a second time).
std::optional<Outcome> checkVersion(
    RunState &run, Session &s, const std::shared_ptr<SegmentedFile> &file)
{
    QString sizeText, time;
    Outcome failed;
    // Binary first, as when planned: some servers tell no size in ASCII.
    QString binary = QStringLiteral("TYPE I");
    QString typeReply;
    s.engine().Execute(binary, typeReply);
    const bool told = askValue(s, QStringLiteral("SIZE"), file->origin.url, sizeText, failed)
        && (file->time.isEmpty()
            || askValue(s, QStringLiteral("MDTM"), file->origin.url, time, failed));
    if (!file->running())
        return deferredSuccess(); // another range stopped it meanwhile
    if (!told)
        return failed;
    bool ok = false;
    const qint64 size = sizeText.toLongLong(&ok);
    if (!ok)
        return Outcome::failure(QStringLiteral("500"),
            QStringLiteral("SIZE told no size: ") + sizeText, ferrow::FailureKind::Protocol,
            QStringLiteral("SIZE"));
    const QByteArray timeBytes = time.toLatin1();
    if (size == file->size && (file->time.isEmpty() || timeBytes == file->time))
        return std::nullopt;
    const QString change = size != file->size
        ? QStringLiteral("size %1 → %2").arg(GroupedCount(file->size), GroupedCount(size))
        : QStringLiteral("modified %1 → %2").arg(shownTime(file->time), shownTime(timeBytes));
    const QString name = ShownName(file->origin.url.fileName);
    if (file->start == 1) {
        if (!run.options.quiet)
            err(QStringLiteral("ferrow: %1 changed on the server during the download (%2); it "
                               "is fetched again from the start")
                    .arg(name, change));
        return startAgain(run, file, &s.engine(), SegmentedFile::Next::NewPlan);
    }
    file->discard();
    return stopFile(run, file, &s.engine(),
        QStringLiteral("ferrow: %1 changed on the server during the download (%2), again after "
                       "it started over: nothing of it is kept")
            .arg(name, change),
        ferrow::FailureKind::Protocol, true);
}

// The server sent bytes from elsewhere than the range asked: a file changed
// under the download shows the same way, so the server is asked first.
Outcome sentFromElsewhere(RunState &run, Session &s, const std::shared_ptr<SegmentedFile> &file)
{
    if (auto ended = checkVersion(run, s, file))
        return *ended;
    return restIgnored(run, file, &s.engine());
}

// Compares the overlaps whose bytes are on disk now with what is there:
// nullopt when all agree; otherwise the file falls back to one connection.
std::optional<Outcome> checkOverlaps(
    RunState &run, Session &s, const std::shared_ptr<SegmentedFile> &file, QFile &part)
{
    for (qsizetype i = file->overlaps.size() - 1; i >= 0; --i) {
        const SegmentedFile::Overlap o = file->overlaps[i];
        if (!file->onDisk(o.offset, o.offset + o.bytes.size()))
            continue;
        QByteArray there(o.bytes.size(), '\0');
        const ssize_t n
            = ::pread(part.handle(), there.data(), size_t(there.size()), off_t(o.offset));
        if (n != ssize_t(there.size()))
            return stopFile(run, file, &s.engine(),
                QStringLiteral("ferrow: cannot read %1 back (%2)")
                    .arg(file->part, n < 0 ? systemError(errno) : QStringLiteral("it is shorter")),
                ferrow::FailureKind::LocalFile);
        if (there != o.bytes)
            return sentFromElsewhere(run, s, file);
        file->overlaps.removeAt(i);
    }
    return std::nullopt;
}

// Plans the file's ranges (start 2: again, after it changed on the server).
std::optional<Outcome> planFile(
    RunState &run, Session &s, const Job &job, JobTrack &track, int start)
{
    const Options &o = run.options;
    if (o.segments < 2 || o.ascii || run.restIgnored.contains(job.url.serverKey()))
        return std::nullopt;
    // The folder that holds the file, held open: the partial file and the
    // record are opened in it by name, never by a path a link could turn.
    std::shared_ptr<const trees::LocalFolder> folder;
    QByteArray name;
    if (job.root) {
        const qsizetype slash = job.relative.lastIndexOf('/');
        name = job.relative.mid(slash + 1);
        if (slash < 0) {
            folder = job.root;
        } else if (auto opened = job.root->folder(job.relative.left(slash))) {
            folder = std::make_shared<const trees::LocalFolder>(std::move(*opened));
        } else {
            return std::nullopt; // the download on one connection says why
        }
    } else {
        // A device or the like is written as it is, never beside it.
        const QFileInfo target(job.local);
        if (target.exists() && !target.isFile())
            return std::nullopt;
        auto opened = trees::LocalFolder::open(target.path());
        if (!opened)
            return std::nullopt;
        folder = std::make_shared<const trees::LocalFolder>(std::move(*opened));
        name = QFile::encodeName(target.fileName());
    }
    const trees::LocalFolder::Kind there = folder->entry(name).kind;
    if (there == trees::LocalFolder::Kind::Other || there == trees::LocalFolder::Kind::Folder)
        return std::nullopt;
    // Binary first: some servers (pyftpdlib) refuse SIZE in ASCII mode.
    QString binary = QStringLiteral("TYPE I");
    QString typeReply;
    s.engine().Execute(binary, typeReply);
    const qint64 size = s.remoteSize(job.url);
    if (size < segmentMinimum() || size > LargestSize)
        return std::nullopt;
    QString rest = QStringLiteral("REST 0");
    QString reply;
    if (!s.engine().Execute(rest, reply) || !reply.startsWith(QLatin1String("350"))) {
        if (!o.quiet)
            err(QStringLiteral("ferrow: the server refuses REST: %1 is fetched on one connection")
                    .arg(ShownName(job.url.fileName)));
        return std::nullopt;
    }
    // The time, where the server tells one: a file replaced by another of
    // the same size shows in it.
    QString time;
    Outcome noTime;
    askValue(s, QStringLiteral("MDTM"), job.url, time, noTime);

    auto file = std::make_shared<SegmentedFile>();
    file->origin = job;
    file->origin.segment = nullptr;
    file->origin.range = -1;
    file->folder = folder;
    file->name = name;
    file->partName = name + ".part";
    file->recordName = file->partName + ".ranges";
    file->local = job.local;
    file->part = job.local + QStringLiteral(".part");
    file->record = file->part + QStringLiteral(".ranges");
    file->size = size;
    file->time = time.toLatin1();
    file->start = start;
    // -c, or a retry of this run, continues the ranges a sound record names;
    // a record that does not match the server's file any more is dropped.
    const bool continuing = start == 1 && (o.resume || track.wroteLocal);
    const bool hadRecord
        = folder->entry(file->recordName).kind != trees::LocalFolder::Kind::Missing;
    if (continuing && hadRecord) {
        QString why;
        const auto ranges = ReadRecord(file->readRecord(), size, file->partLength(), file->time);
        if (!ranges) {
            err(QStringLiteral("ferrow: the record %1 does not match the server's %2 any more: "
                               "the download starts again")
                    .arg(file->record, ShownName(job.url.fileName)));
        } else if (!file->notePart(&why)) {
            err(QStringLiteral("ferrow: %1: the download starts again").arg(why));
        } else {
            file->ranges = *ranges;
            file->recordKept = true;
            file->recordBytes = file->doneBytes();
        }
    }
    if (file->ranges.isEmpty()) {
        // A partial file of a download on one connection is resumed there.
        if (continuing && !hadRecord && there == trees::LocalFolder::Kind::File)
            return std::nullopt;
        QString why;
        if (!file->createPart(&why)) {
            err(QStringLiteral("ferrow: cannot create %1: %2").arg(file->part, why));
            return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        }
        file->ranges = PlanRanges(size, o.segments);
    }
    QString why;
    if (!file->save(&why)) {
        err(recordFailure(*file, why));
        if (!file->recordKept)
            file->discard();
        return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
    }
    track.wroteLocal = true;
    run.segmented.append(file);
    for (int i = 0; i < file->ranges.size(); ++i) {
        if (file->ranges[i].done < file->ranges[i].length)
            run.rangeJobs.append(
                Job {.url = job.url, .local = file->part, .segment = file, .range = i});
    }
    if (file->allDone()) {
        // Every range was there already: only the rename was left.
        if (!file->finish(&why)) {
            file->state = SegmentedFile::State::Failed;
            err(QStringLiteral("ferrow: cannot rename %1 to %2: %3")
                    .arg(file->part, file->local, why));
            return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        }
        return Verified(run, s, job.url, file->local, Outcome::success());
    }
    return deferredSuccess();
}

// The job that starts a file again after it changed on the server: a new
// plan, made once; a file that no longer goes in ranges goes on one
// connection.
Outcome startedAgain(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    const std::shared_ptr<SegmentedFile> file = job.segment;
    if (auto planned = planFile(run, s, file->origin, track, 2))
        return *planned;
    const Command *get = FindCommand(Verb::Get);
    return get->run(run, s, file->origin, track);
}

} // namespace

std::optional<Outcome> PlanSegmentedGet(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    return planFile(run, s, job, track, 1);
}

Outcome RunRange(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    if (job.range < 0)
        return startedAgain(run, s, job, track);
    const std::shared_ptr<SegmentedFile> file = job.segment;
    Remote *self = &s.engine();
    // By index each time: other ranges' jobs change the list's elements
    // while this one waits.
    auto range = [&]() -> ByteRange & { return file->ranges[job.range]; };
    const QString folder = s.absolute(job.url.directory);
    const QString name = WireText(job.url.fileName);
    while (file->running() && range().done < range().length) {
        if (auto ended = checkVersion(run, s, file))
            return *ended;
        QString why;
        std::unique_ptr<QFile> part = file->openPart(&why);
        if (!part)
            return stopFile(run, file, self,
                QStringLiteral("ferrow: %1; the download of %2 stops").arg(why, file->local),
                ferrow::FailureKind::LocalFile, true);
        const qint64 at = range().offset + range().done;
        const qint64 length = qMin(range().length - range().done, CallBytes);
        const qint64 lead = qMin(OverlapBytes, at);
        RangeTarget target(part->handle(), at - lead, lead, range().offset + range().length);
        const QString remoteDir = folder == s.currentFolder ? QString() : folder;
        s.beginOperation();
        bool ok = false;
        {
            // Listed while it runs (also when the engine raises), so that
            // another range can end it.
            struct Listed
            {
                SegmentedFile &file;
                Remote *remote;
                ~Listed() { file.calls.removeOne(remote); }
            } listed {*file, self};
            file->calls.append(self);
            ok = self->GetRangeInto(remoteDir, name, &target, at - lead, length + lead);
        }
        // Read at once: the last-error store is shared by every connection.
        const Outcome failed = ok ? Outcome::success() : s.failure();
        s.currentFolder = ok ? folder : QString();
        if (!file->running())
            return deferredSuccess(); // stopped by another range meanwhile
        if (target.ranOn())
            return sentFromElsewhere(run, s, file);
        const qint64 got = qMin(target.landed(), length);
        if (got > 0 && lead > 0 && target.leadComplete())
            file->overlaps.append({at - lead, target.lead()});
        range().done += got;
        file->moved += got;
        if (auto mismatch = checkOverlaps(run, s, file, *part))
            return *mismatch;
        // The bytes are on disk before the record says they are.
        if (got > 0 && ::fdatasync(part->handle()) != 0 && !target.writeError())
            return stopFile(run, file, self,
                QStringLiteral("ferrow: cannot write %1 (%2); %3")
                    .arg(file->part, systemError(errno),
                        file->recordKept ? QStringLiteral("its record is kept: -c resumes it")
                                         : QStringLiteral("nothing is kept")),
                ferrow::FailureKind::LocalFile, true);
        part.reset();
        if (!file->save(&why))
            return stopFile(
                run, file, self, recordFailure(*file, why), ferrow::FailureKind::LocalFile);
        if (target.writeError()) {
            // No room, say: the other ranges would meet the same.
            return stopFile(run, file, self,
                QStringLiteral("ferrow: cannot write %1 (%2)")
                    .arg(file->part, systemError(target.writeError())),
                ferrow::FailureKind::LocalFile);
        }
        if (!ok)
            return failed;
    }
    if (!file->running() || !file->allDone())
        return deferredSuccess();
    // The last range is done: every overlap can be compared now, and the
    // server asked once more that the file is still the one planned.
    QString why;
    {
        std::unique_ptr<QFile> part = file->openPart(&why);
        if (!part)
            return stopFile(run, file, self,
                QStringLiteral("ferrow: %1; the download of %2 stops").arg(why, file->local),
                ferrow::FailureKind::LocalFile, true);
        if (auto mismatch = checkOverlaps(run, s, file, *part))
            return *mismatch;
    }
    if (auto ended = checkVersion(run, s, file))
        return *ended;
    if (!file->finish(&why))
        return stopFile(run, file, self,
            QStringLiteral("ferrow: cannot rename %1 to %2: %3").arg(file->part, file->local, why),
            ferrow::FailureKind::LocalFile, true);
    track.bytes = file->moved;
    return Verified(run, s, job.url, file->local, Outcome::success());
}

void ReportUnfinishedSegments(const RunState &run)
{
    for (const auto &file : run.segmented) {
        // Complete, started again, or stopped with what it left said.
        if (file->state == SegmentedFile::State::Complete
            || file->state == SegmentedFile::State::Dropped)
            continue;
        if (file->leftSaid)
            continue;
        if (!file->recordKept) {
            err(QStringLiteral("ferrow: %1 is incomplete: no record of its ranges is kept, so -c "
                               "starts it again")
                    .arg(file->local));
            continue;
        }
        err(QStringLiteral("ferrow: %1 is incomplete: %2 of %3 bytes kept in %4 (the ranges done "
                           "in %5); -c resumes it")
                .arg(file->local, GroupedCount(file->recordBytes), GroupedCount(file->size),
                    file->part, file->record));
    }
}

} // namespace cli
