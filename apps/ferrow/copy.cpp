// SPDX-License-Identifier: Apache-2.0
// cp: copies between two servers, streamed through the client or moved by
// the servers themselves (FXP), each checked by SIZE on both sides.
#include "copy.h"

#include "exitcodes.h"
#include "jobpolicy.h"
#include "progressline.h"
#include "runner.h"
#include "session.h"
#include "stdstreams.h"
#include "totals.h"
#include "treepaths.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/tasks.h"
#include "trees/trees.h"

#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <memory>
#include <unistd.h>

namespace cli {

// ---- the pipe

CopyPipe::CopyPipe(QObject *parent)
    : QIODevice(parent)
{
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

qint64 CopyPipe::bytesAvailable() const
{
    return m_held + QIODevice::bytesAvailable();
}

void CopyPipe::finish()
{
    if (m_finished || m_failed)
        return;
    m_finished = true;
    emit readChannelFinished();
}

void CopyPipe::fail(const QString &why)
{
    if (m_finished || m_failed)
        return;
    m_failed = true;
    setErrorString(why);
    // The reader learns it from its next read.
    emit readyRead();
}

qint64 CopyPipe::readData(char *data, qint64 maxSize)
{
    if (m_held == 0)
        return m_failed || m_finished ? -1 : 0;
    qint64 taken = 0;
    while (taken < maxSize && !m_blocks.empty()) {
        const QByteArray &block = m_blocks.front();
        const qint64 n = qMin(maxSize - taken, qint64(block.size()) - m_head);
        memcpy(data + taken, block.constData() + m_head, size_t(n));
        taken += n;
        m_head += n;
        if (m_head == block.size()) {
            m_blocks.pop_front();
            m_head = 0;
        }
    }
    m_held -= taken;
    // Passed on: the download may give more.
    emit bytesWritten(taken);
    return taken;
}

qint64 CopyPipe::writeData(const char *data, qint64 size)
{
    if (m_finished || m_failed) {
        setErrorString(QStringLiteral("the copy's pipe is closed"));
        return -1;
    }
    if (size <= 0)
        return 0;
    m_blocks.emplace_back(data, qsizetype(size));
    m_held += size;
    m_highWater = qMax(m_highWater, m_held);
    emit readyRead();
    return size;
}

namespace {

// The target's connection of each source connection, and what the run has
// learnt of FXP between the two servers.
struct CopyRun
{
    QHash<const Session *, std::shared_ptr<Session>> targets;
    // The target connection cp -r made its folders on, logged in, for the
    // first file; or one logging in beside the source's (opening: until it
    // has, opened: how it went).
    std::shared_ptr<Session> spare;
    bool opening = false;
    Outcome opened = Outcome::success();
    int nextId = 1;
    bool fxpRefused = false; // said once; every later file streams
};

CopyRun &copyRun()
{
    static CopyRun run;
    return run;
}

// The target's connection for this source connection, logged in.
Session *targetFor(const Session &source, const Job &job, const Options &options, Outcome &o)
{
    CopyRun &run = copyRun();
    std::shared_ptr<Session> &target = run.targets[&source];
    if (target && target->usable())
        return target.get();
    while (run.opening)
        host::PumpEvents();
    if (!run.opened.ok) {
        o = std::exchange(run.opened, Outcome::success());
        run.spare.reset();
        return nullptr;
    }
    if (std::shared_ptr<Session> spare = std::exchange(run.spare, nullptr);
        spare && spare->usable()) {
        target = std::move(spare);
        return target.get();
    }
    target = std::make_shared<Session>(job.target, options, run.nextId++);
    o = target->open();
    if (o.ok)
        return target.get();
    target.reset();
    return nullptr;
}

QString shownUrlName(const FtpUrl &url)
{
    return ShownName(url.fileName);
}

// ---- FXP

enum class Fxp { Done, Refused, Failed };

// The address a 227 reply names, as "h1,h2,h3,h4,p1,p2", and the address.
bool passiveAddress(const QString &reply, QString &numbers, QHostAddress &address)
{
    static const QRegularExpression six(
        QStringLiteral("(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3}),(\\d{1,3})"));
    const QRegularExpressionMatch m = six.match(reply.mid(4));
    if (!m.hasMatch())
        return false;
    for (int i = 1; i <= 6; ++i)
        if (m.captured(i).toInt() > 255)
            return false;
    numbers = m.captured(0);
    address = QHostAddress(QStringLiteral("%1.%2.%3.%4")
                               .arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4)));
    return !address.isNull();
}

// The source server's own addresses: a PASV reply that names another would
// have the target connect to a third host, which a copy never asks for.
bool isSourceAddress(const FtpUrl &url, const QHostAddress &address)
{
    const QHostAddress literal(url.host);
    if (!literal.isNull())
        return literal.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
    for (const QHostAddress &a : QHostInfo::fromName(url.host).addresses())
        if (a.isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    return false;
}

// Watches one control connection for the closing reply of its transfer: the
// first final reply after a preliminary one.
struct Closing
{
    bool preliminary = false;
    QString reply;
    void take(const QString &line, bool sent)
    {
        if (sent || !reply.isEmpty() || line.isEmpty())
            return;
        if (line[0] == QLatin1Char('1'))
            preliminary = true;
        else if (preliminary)
            reply = line.trimmed();
    }
};

// The side whose failure ends a copy.
enum class Side { Source, Target };

Fxp fxpCopy(Session &src, Session &dst, const Job &job, QString &note, Outcome &failure, Side &side)
{
    auto exec = [](Session &s, const QString &command, QString &reply) {
        s.beginOperation();
        QString c = command;
        return s.engine().Execute(c, reply);
    };
    QString reply;
    for (Session *s : {&src, &dst}) {
        if (!exec(*s, QStringLiteral("TYPE I"), reply)) {
            failure = s->ownFailure(false, reply, QStringLiteral("TYPE"));
            side = s == &src ? Side::Source : Side::Target;
            return Fxp::Failed;
        }
        if (!reply.startsWith(QLatin1Char('2'))) {
            note = QStringLiteral("TYPE I was answered ") + Shown(Folded(reply));
            return Fxp::Refused;
        }
    }
    if (!exec(src, QStringLiteral("PASV"), reply)) {
        failure = src.ownFailure(false, reply, QStringLiteral("PASV"));
        side = Side::Source;
        return Fxp::Failed;
    }
    QString numbers;
    QHostAddress address;
    if (!reply.startsWith(QLatin1String("227"))) {
        note = QStringLiteral("the source answered PASV with ") + Shown(Folded(reply));
        return Fxp::Refused;
    }
    if (!passiveAddress(reply, numbers, address)) {
        note = QStringLiteral("the source's PASV reply names no address: ") + Shown(Folded(reply));
        return Fxp::Refused;
    }
    if (!isSourceAddress(job.url, address)) {
        note = QStringLiteral("the source's PASV reply names %1, not the source's own address")
                   .arg(address.toString());
        return Fxp::Refused;
    }
    if (!exec(dst, QStringLiteral("PORT ") + numbers, reply)) {
        failure = dst.ownFailure(false, reply, QStringLiteral("PORT"));
        side = Side::Target;
        return Fxp::Failed;
    }
    if (!reply.startsWith(QLatin1Char('2'))) {
        note = QStringLiteral("the target refused PORT to the source: ") + Shown(Folded(reply));
        return Fxp::Refused;
    }

    Closing fromSource, toTarget;
    const auto watchTarget = QObject::connect(&dst.engine(), &Remote::wireLine,
        [&toTarget](const QString &line, bool sent) { toTarget.take(line, sent); });
    const auto watchSource = QObject::connect(&src.engine(), &Remote::wireLine,
        [&fromSource](const QString &line, bool sent) { fromSource.take(line, sent); });
    const auto unwatch = qScopeGuard([&] {
        QObject::disconnect(watchTarget);
        QObject::disconnect(watchSource);
    });
    // The target listens first (it connects to the source at once, in
    // active mode); the source sends once RETR comes.
    // A reply may come with the next one in the same read (an empty file
    // is over at once): a final 2xx where the preliminary was waited for is
    // that transfer's end.
    auto begun = [](const QString &r) {
        return r.startsWith(QLatin1Char('1')) || r.startsWith(QLatin1Char('2'));
    };
    const bool stored = exec(dst, QStringLiteral("STOR ") + dst.remotePath(job.target), reply);
    if (stored && reply.startsWith(QLatin1Char('2')) && toTarget.reply.isEmpty())
        toTarget.reply = reply.trimmed();
    if (!stored || !begun(reply)) {
        failure = dst.ownFailure(stored, reply, QStringLiteral("STOR"));
        side = Side::Target;
        return Fxp::Failed;
    }
    const bool retrieved = exec(src, QStringLiteral("RETR ") + src.remotePath(job.url), reply);
    if (retrieved && reply.startsWith(QLatin1Char('2')) && fromSource.reply.isEmpty())
        fromSource.reply = reply.trimmed();
    if (!retrieved || !begun(reply)) {
        failure = src.ownFailure(retrieved, reply, QStringLiteral("RETR"));
        side = Side::Source;
        // The target waits for data that will not come.
        QString abort;
        exec(dst, QStringLiteral("ABOR"), abort);
        return Fxp::Failed;
    }
    // Both closing replies; the servers bound a transfer that stops moving
    // with their own data time-outs, and answer it then. Ctrl-C ends the
    // wait: ABOR on both, and the copy is cancelled.
    bool cancelled = false;
    const auto onCancel = [&cancelled] { cancelled = true; };
    const auto cancelSource = QObject::connect(&src.engine(), &Remote::cancelAsked, onCancel);
    const auto cancelTarget = QObject::connect(&dst.engine(), &Remote::cancelAsked, onCancel);
    while (!cancelled && (fromSource.reply.isEmpty() || toTarget.reply.isEmpty()))
        host::PumpEvents();
    QObject::disconnect(cancelSource);
    QObject::disconnect(cancelTarget);
    if (cancelled) {
        QString abort;
        exec(src, QStringLiteral("ABOR"), abort);
        exec(dst, QStringLiteral("ABOR"), abort);
        failure = Outcome::failure(QStringLiteral("500"), QStringLiteral("Aborted."),
            ferrow::FailureKind::Cancelled, QStringLiteral("STOR"));
        side = Side::Target;
        return Fxp::Failed;
    }
    for (const auto &[closing, command] : {std::pair {&fromSource, QStringLiteral("RETR")},
             std::pair {&toTarget, QStringLiteral("STOR")}}) {
        if (!closing->reply.startsWith(QLatin1Char('2'))) {
            failure = Outcome::failure(closing->reply.left(3), closing->reply.mid(4),
                ferrow::FailureKind::ServerRefusal, command);
            failure.server = Shown(Folded(closing->reply));
            side = closing == &fromSource ? Side::Source : Side::Target;
            return Fxp::Failed;
        }
    }
    return Fxp::Done;
}

// ---- streaming

// Download on the source's connection into a pipe that the upload on the
// target's connection reads at the same time. The failure is the side's
// that failed first: a download cut short fails the upload, an upload that
// fails ends the download.
Outcome streamCopy(Session &src, Session &dst, const Job &job, Side &side, bool showProgress)
{
    CopyPipe pipe;
    // The download's progress is the copy's: the upload follows it within
    // the pipe's 2 MiB.
    ProgressLine progress(showProgress, ShownName(job.url.fileName));
    progress.attachReceive(src.engine());
    const QString folder = src.absolute(job.url.directory);
    QString name = WireText(job.url.fileName);
    dst.beginOperation();
    ferrow::Job *upload = dst.engine().session().putStream(
        dst.absolute(job.target.directory), WireText(job.target.fileName), &pipe);
    bool uploadDone = false;
    bool downloading = true;
    bool uploadFailedFirst = false;
    QObject::connect(upload, &ferrow::Job::finished, [&](const ferrow::Result &result) {
        uploadDone = true;
        if (!result.ok() && downloading) {
            uploadFailedFirst = true;
            src.engine().Cancel();
        }
    });
    const auto deleteUpload = qScopeGuard([upload] { delete upload; });

    QString remoteDir = folder == src.currentFolder ? QString() : folder;
    bool got = false;
    QString why;
    try {
        got = src.engine().GetInto(remoteDir, name, &pipe, false);
    } catch (const host::RuntimeError &error) {
        why = error.description();
    }
    downloading = false;
    progress.finish(got);
    src.currentFolder = got ? folder : QString();
    const Outcome downloadFailure = got ? Outcome::success() : src.failure();
    if (got)
        pipe.finish();
    else
        pipe.fail(why.isEmpty() ? Shown(downloadFailure.text) : why);
    while (!uploadDone)
        host::PumpEvents();
    const ferrow::Result sent = upload->result();
    // The side that failed first: the other only followed it (a download
    // ended for a failed upload, an upload cut by its source).
    if (!sent.ok() && (got || uploadFailedFirst)) {
        side = Side::Target;
        return dst.failure();
    }
    side = Side::Source;
    if (!got) {
        if (!why.isEmpty())
            return Outcome::failure(QStringLiteral("500"), why, ferrow::FailureKind::LocalFile);
        return downloadFailure;
    }
    return Outcome::success();
}

// What the target holds after a failed copy, said after the failure.
void sayTargetHolds(Session *dst, const Job &job, qint64 sourceSize)
{
    if (!dst || !dst->usable())
        return;
    const qint64 there = dst->remoteSize(job.target);
    const QString target = Shown(dst->remotePath(job.target));
    if (there < 0) {
        err(QStringLiteral("ferrow: the target holds no file %1").arg(target));
        return;
    }
    QString line = QStringLiteral("ferrow: the target %1 is incomplete: %2")
                       .arg(target, GroupedCount(there));
    if (sourceSize >= 0)
        line += QStringLiteral(" of ") + GroupedCount(sourceSize);
    err(line + QStringLiteral(" bytes there"));
}

} // namespace

bool planCopy(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs)
{
    if (urls.size() != 2)
        return Usage(QStringLiteral("cp: needs a source URL and a target URL"));
    const FtpUrl &source = urls[0];
    FtpUrl target = urls[1];
    if (options.verb == Verb::CopyTree) {
        Job root {source, QString()};
        root.target = target;
        jobs << root;
        return true;
    }
    if (source.fileName.isEmpty())
        return Usage(QStringLiteral("cp: the source URL names no file: %1").arg(source.given));
    if (!source.pattern.isEmpty() || !target.pattern.isEmpty())
        return Usage(QStringLiteral("cp takes no wildcards: give one file (a literal * ? [ ] "
                                    "percent-encoded)"));
    // A target ending in / keeps the source's name.
    if (target.fileName.isEmpty())
        target.fileName = source.fileName;
    Job job {source, QString()};
    job.target = target;
    jobs << job;
    return true;
}

Outcome runCopy(RunState &run, Session &source, const Job &job, JobTrack &track)
{
    Outcome o;
    Session *target = targetFor(source, job, run.options, o);
    if (!target)
        return o;
    // Read and written at once, a file would be emptied by its own copy.
    if (job.url.serverKey() == job.target.serverKey()
        && source.remotePath(job.url) == target->remotePath(job.target)) {
        o = Outcome::failure(QStringLiteral("500"),
            QStringLiteral("the source and the target are the same file; nothing was copied"),
            ferrow::FailureKind::InvalidArgument);
        o.reported = true;
        err(FailureMessage(o, shownUrlName(job.url)));
        return o;
    }
    o = Outcome();
    bool tried = false; // FXP moved the bytes, or failed for good
    Side side = Side::Source;
    const QString name = shownUrlName(job.url);
    CopyRun &copy = copyRun();
    if (run.options.fxp && !copy.fxpRefused) {
        QString note;
        Outcome failure;
        switch (fxpCopy(source, *target, job, note, failure, side)) {
        case Fxp::Done:
            o = Outcome::success();
            tried = true;
            break;
        case Fxp::Refused:
            copy.fxpRefused = true;
            err(QStringLiteral("ferrow: note: no FXP between these servers (%1); copying "
                               "through the client")
                    .arg(note));
            break;
        case Fxp::Failed:
            o = failure;
            tried = true;
            break;
        }
    }
    if (!tried)
        o = streamCopy(source, *target, job, side, run.showProgress());

    // Proven by the sizes on both sides, whichever way the bytes went.
    const qint64 sourceSize = source.usable() ? source.remoteSize(job.url) : -1;
    if (!o.ok) {
        o.reported = true;
        err(FailureMessage(o,
            name
                + (side == Side::Source ? QStringLiteral(" from the source")
                                        : QStringLiteral(" to the target"))));
        sayTargetHolds(target, job, sourceSize);
        return o;
    }
    const qint64 targetSize = target->remoteSize(job.target);
    if (sourceSize < 0 || targetSize != sourceSize) {
        o = Outcome::failure(QStringLiteral("500"),
            sourceSize < 0
                ? QStringLiteral("the source does not tell its size after the copy: the copy is "
                                 "not confirmed")
                : targetSize < 0
                ? QStringLiteral("the target does not tell its size after the copy: the copy is "
                                 "not confirmed")
                : QStringLiteral("the target holds %1 bytes, the source %2")
                      .arg(GroupedCount(targetSize), GroupedCount(sourceSize)),
            ferrow::FailureKind::Protocol, QStringLiteral("SIZE"));
        o.reported = true;
        err(FailureMessage(o, name));
        return o;
    }
    track.bytes = sourceSize;
    return Outcome::success();
}

namespace {

// cp -r: the source tree walked on a connection of its own, its folders
// made on the target (a folder there already is fine), its files the jobs.
// ExitOk, or the exit status of the failure that stopped it.
int planTreeCopy(const Options &options, const Job &root, QList<Job> &jobs, bool &refused)
{
    Session source(root.url, options, 0);
    Outcome o = source.open();
    if (!o.ok) {
        if (!o.reported)
            err(FailureMessage(o, QString()));
        return ExitStatusFor(o);
    }
    const QByteArray sourceRoot = rootPath(root.url);
    trees::SessionSource walker(source.engine().session(), source.absolute(sourceRoot));
    const trees::Walk walk = trees::WalkRemote(walker);
    for (const trees::Refusal &r : walk.refused) {
        err(QStringLiteral("ferrow: warning: refused the name %1: %2")
                .arg(trees::ShownPath(r.path), r.why));
        refused = true;
    }
    if (!walk.ok()) {
        err(QStringLiteral("ferrow: ") + walk.failure);
        return ExitFailed;
    }

    auto kept = std::make_shared<Session>(root.target, options, copyRun().nextId++);
    Session &target = *kept;
    o = target.open();
    if (!o.ok) {
        if (!o.reported)
            err(FailureMessage(o, QString()));
        return ExitStatusFor(o);
    }
    const QByteArray targetRoot = rootPath(root.target);
    auto makeFolder = [&target](const QByteArray &path) {
        const QString wire = target.absolute(path);
        QString mkd = QStringLiteral("MKD ") + wire, cwd = QStringLiteral("CWD ") + wire, reply;
        target.beginOperation();
        if (target.engine().Execute(mkd, reply) && reply.startsWith(QLatin1Char('2')))
            return true;
        // Refused: fine when it is there already.
        QString there;
        if (target.engine().Execute(cwd, there) && there.startsWith(QLatin1Char('2')))
            return true;
        err(QStringLiteral("ferrow: %1: cannot make the folder: %2")
                .arg(Shown(wire), Shown(Folded(reply))));
        return false;
    };
    if (!targetRoot.isEmpty() && !makeFolder(targetRoot))
        return ExitFailed;
    for (const trees::Node &node : walk.nodes) {
        switch (node.kind) {
        case trees::NodeKind::Folder:
            if (!makeFolder(joined(targetRoot, node.path)))
                return ExitFailed;
            break;
        case trees::NodeKind::Link:
            err(QStringLiteral("ferrow: %1 is a symbolic link: not followed")
                    .arg(trees::ShownPath(node.path)));
            break;
        case trees::NodeKind::File: {
            Job job {root.url, QString()};
            job.url.directory = joined(sourceRoot, parentOf(node.path));
            job.url.fileName = nameOf(node.path);
            job.url.pattern.clear();
            job.target = root.target;
            job.target.directory = joined(targetRoot, parentOf(node.path));
            job.target.fileName = nameOf(node.path);
            job.target.pattern.clear();
            job.target.given.clear();
            jobs << job;
            break;
        }
        }
    }
    // The first file's target connection: this one, logged in already.
    copyRun().spare = kept;
    return ExitOk;
}

} // namespace

int RunCopy(const Options &options, const Command &command, const QList<Job> &jobs)
{
    const auto forget = qScopeGuard([] {
        copyRun().spare.reset();
        copyRun().opened = Outcome::success();
        copyRun().targets.clear(); // QUIT on each
        copyRun().fxpRefused = false;
    });
    if (command.verb != Verb::CopyTree) {
        // One file: the target's login goes on beside the source's, unless
        // a password may have to be asked for (two prompts at once).
        if (isatty(STDIN_FILENO))
            return RunJobs(options, command, jobs);
        CopyRun &run = copyRun();
        run.spare = std::make_shared<Session>(jobs.first().target, options, run.nextId++);
        run.opening = true;
        int status = ExitOk;
        host::RunConcurrently({[&run] {
                                   try {
                                       run.opened = run.spare->open();
                                   } catch (const host::RuntimeError &error) {
                                       run.opened = Outcome::failure(
                                           QString::number(error.number()), error.description(),
                                           ferrow::KindOfRaisedError(error.number()));
                                   }
                                   run.opening = false;
                               },
            [&] { status = RunJobs(options, command, jobs); }});
        return status;
    }
    QList<Job> files;
    bool refused = false;
    if (const int planned = planTreeCopy(options, jobs.first(), files, refused); planned != ExitOk)
        return planned;
    const int status = files.isEmpty() ? int(ExitOk) : RunJobs(options, command, files);
    if (status == ExitOk && refused) {
        err(QStringLiteral("ferrow: some names were refused: the copy is incomplete"));
        return ExitFailed;
    }
    return status;
}

} // namespace cli
