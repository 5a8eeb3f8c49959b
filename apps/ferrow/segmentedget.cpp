// SPDX-License-Identifier: Apache-2.0
// get --segments: the plan of a download in ranges, its range jobs, and the
// report of an unfinished one.
#include "segmentedget.h"

#include "jobpolicy.h"
#include "segments.h"
#include "session.h"
#include "totals.h"
#include "verify.h"

#include <QFile>
#include <QFileInfo>

namespace cli {

namespace {

// Each call fetches at most this much, so the progress the engine reports
// (32-bit) always tells how much of a call that failed is on disk.
constexpr qint64 CallBytes = qint64(1) << 30;
// Above this a size is no file's (as the engine judges SIZE replies).
constexpr qint64 LargestSize = qint64(1) << 53;

qint64 segmentMinimum()
{
    bool ok = false;
    const qint64 n = qEnvironmentVariable("FERROW_SEGMENT_MIN_BYTES").toLongLong(&ok);
    return ok && n >= 1 ? n : DefaultSegmentMinimum;
}

QByteArray readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > 64 * 1024)
        return QByteArray();
    return f.readAll();
}

} // namespace

std::optional<Outcome> PlanSegmentedGet(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    const Options &o = run.options;
    // A device or the like is written as it is, never beside it.
    const QFileInfo target(job.local);
    if (o.segments < 2 || o.ascii || (target.exists() && !target.isFile()))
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
    auto file = std::make_shared<SegmentedFile>();
    file->local = job.local;
    file->part = job.local + QStringLiteral(".part");
    file->record = file->part + QStringLiteral(".ranges");
    file->size = size;
    // -c, or a retry of this run, continues the ranges a sound record names;
    // a record that does not match the server's file any more is dropped.
    const bool continuing = o.resume || track.wroteLocal;
    const bool hadRecord = QFileInfo::exists(file->record);
    if (continuing && hadRecord) {
        if (auto ranges
            = ReadRecord(readSmallFile(file->record), size, QFileInfo(file->part).size())) {
            file->ranges = *ranges;
        } else {
            err(QStringLiteral("ferrow: the record %1 does not match the server's %2 any more: "
                               "the download starts again")
                    .arg(file->record, ShownName(job.url.fileName)));
        }
    }
    if (file->ranges.isEmpty()) {
        // A partial file of a download on one connection is resumed there.
        if (continuing && !hadRecord && QFileInfo(job.local).isFile())
            return std::nullopt;
        QFile::remove(file->part);
        QFile part(file->part);
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            err(QStringLiteral("ferrow: cannot create %1: %2").arg(file->part, part.errorString()));
            return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        }
        file->ranges = PlanRanges(size, o.segments);
    }
    if (!file->save()) {
        err(QStringLiteral("ferrow: cannot write the record %1").arg(file->record));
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
        if (!file->finish()) {
            err(QStringLiteral("ferrow: cannot rename %1 to %2").arg(file->part, file->local));
            return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        }
        return Verified(run, s, job.url, file->local, Outcome::success());
    }
    Outcome deferred = Outcome::success();
    deferred.deferred = true;
    return deferred;
}

Outcome RunRange(RunState &run, Session &s, const Job &job, JobTrack &track)
{
    SegmentedFile &file = *job.segment;
    ByteRange &range = file.ranges[job.range];
    const QString folder = s.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    QString part = file.part;
    while (range.done < range.length) {
        qint64 at = range.offset + range.done;
        qint64 length = qMin(range.length - range.done, CallBytes);
        QString remoteDir = folder == s.currentFolder ? QString() : folder;
        s.beginOperation();
        const bool ok = s.engine().GetFileRange(remoteDir, name, part, at, length);
        // Read at once: the last-error store is shared by every connection.
        const Outcome failed = ok ? Outcome::success() : s.failure();
        s.currentFolder = ok ? folder : QString();
        const qint64 got = ok ? length : qBound(qint64(0), qint64(s.lastDone()), length);
        range.done += got;
        file.moved += got;
        if (!file.save()) {
            err(QStringLiteral("ferrow: cannot write the record %1").arg(file.record));
            return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        }
        if (!ok)
            return failed;
    }
    if (!file.allDone() || file.complete) {
        Outcome o = Outcome::success();
        o.deferred = true;
        return o;
    }
    if (!file.finish()) {
        err(QStringLiteral("ferrow: cannot rename %1 to %2").arg(file.part, file.local));
        return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
    }
    track.bytes = file.moved;
    return Verified(run, s, job.url, file.local, Outcome::success());
}

void ReportUnfinishedSegments(const RunState &run)
{
    for (const auto &file : run.segmented) {
        if (file->complete)
            continue;
        err(QStringLiteral("ferrow: %1 is incomplete: %2 of %3 bytes kept in %4 (the ranges done "
                           "in %5); -c resumes it")
                .arg(file->local, GroupedCount(file->doneBytes()), GroupedCount(file->size),
                    file->part, file->record));
    }
}

} // namespace cli
