// SPDX-License-Identifier: Apache-2.0
// The session and its jobs: a queue of operations over one SessionCore, each
// run as a task of its own so that the core's blocking body yields to the
// event loop at every wait.
#include "ferrow/core/listingformats.h"
#include "ferrow/core/session_p.h"
#include "ferrow/core/sessioncore.h"
#include "ferrow/core/sessioncore_p.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/tasks.h"

#include <QAbstractEventDispatcher>
#include <QAbstractSocket>
#include <QBuffer>
#include <QIODevice>

#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <limits>
#include <utility>

namespace ferrow {

namespace {

QString NameText(const QByteArray &raw)
{
    // UTF-8 whenever the bytes are valid UTF-8, else one character a byte.
    const QString utf8 = QString::fromUtf8(raw);
    if (utf8.toUtf8() == raw)
        return utf8;
    return QString::fromLatin1(raw);
}

Entry EntryOf(const RemoteEntry &e)
{
    Entry entry;
    entry.rawName = e.name;
    entry.name = NameText(e.name);
    switch (e.kind) {
    case EntryKind::File:
        entry.type = Entry::Type::File;
        break;
    case EntryKind::Folder:
        entry.type = Entry::Type::Folder;
        break;
    case EntryKind::Link:
        entry.type = Entry::Type::Link;
        break;
    case EntryKind::Other:
        entry.type = Entry::Type::Other;
        break;
    }
    entry.size = e.size;
    entry.modified = e.modified;
    entry.linkTarget = NameText(e.linkTarget);
    return entry;
}

} // namespace

namespace sessiondetail {

bool ProxyUsable(const QNetworkProxy &proxy)
{
    return proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::Socks5Proxy
        || proxy.type() == QNetworkProxy::HttpProxy;
}

} // namespace sessiondetail

// A sequential source read to its end into spool. A process or a socket
// ends when it closes its output; while it runs, a pause is waited out (the
// waits yield to the loop like every other wait of a job), and one that sends
// nothing for a whole time-out is a failure, never the end: a slow producer
// never gives a short file. Any other device (a FIFO, a device of the
// caller's own) ends when a read gives nothing and it has nothing coming.
bool Session::Private::UseSeekableDevice(SessionCore &c, const QPointer<QIODevice> &device,
    QIODevice::OpenModeFlag mode, const char *verb, QString &label)
{
    const bool writing = mode == QIODevice::WriteOnly;
    label = writing ? QStringLiteral("the target device") : QStringLiteral("the source device");
    QString why;
    if (!device || !(writing ? device->isWritable() : device->isReadable()))
        why = label
            + (writing ? QStringLiteral(" is not open for writing")
                       : QStringLiteral(" is not open for reading"));
    else if (device->isSequential())
        why = label + QStringLiteral(" cannot seek");
    if (why.isEmpty()) {
        c.d->localDevice = device;
        return true;
    }
    c.SetLastError(FailureKind::LocalFile, host::ErrPathFileAccess,
        QLatin1String(verb) + QStringLiteral(" not started: ") + why + QLatin1Char('.'));
    return false;
}

bool Session::Private::Spool(SessionCore &c, QIODevice *source, QTemporaryFile &spool)
{
    auto fail = [&c](FailureKind kind, qint32 code, const QString &why) {
        c.SetLastError(kind, code, QStringLiteral("PUT not started: ") + why);
        c.Timer1.SetEnabled(false);
        return false;
    };
    if (!spool.open())
        return fail(FailureKind::LocalFile, host::ErrPathFileAccess,
            QStringLiteral("no temporary file: ") + spool.errorString());
    const QPointer<QIODevice> device(source);
    const auto *process = qobject_cast<QProcess *>(source);
    const auto *socket = qobject_cast<QAbstractSocket *>(source);
    const auto *local = qobject_cast<QLocalSocket *>(source);
    const bool producer = process || socket || local;
    // A producer that ended before the job began told it before we listened.
    const auto closed = [&] {
        return (process && process->state() == QProcess::NotRunning)
            || (socket && socket->state() == QAbstractSocket::UnconnectedState)
            || (local && local->state() == QLocalSocket::UnconnectedState);
    };
    bool ended = false;
    QObject watch;
    QObject::connect(source, &QIODevice::readChannelFinished, &watch, [&ended] { ended = true; });
    QByteArray block(256 * 1024, Qt::Uninitialized);
    c.ArmTimeout();
    for (;;) {
        if (!device || !device->isOpen())
            return fail(FailureKind::LocalFile, host::ErrPathFileAccess,
                QStringLiteral("the source device was closed before its end."));
        const qint64 got = device->read(block.data(), block.size());
        // A process that has died, or a socket closed, reads as -1: its end.
        if (got < 0 && producer && (ended || closed()))
            break;
        if (got < 0)
            return fail(FailureKind::LocalFile, host::ErrPathFileAccess,
                QStringLiteral("the source device could not be read: ") + device->errorString());
        if (got > 0) {
            if (spool.write(block.constData(), got) != got)
                return fail(FailureKind::LocalFile, host::ErrDiskFull,
                    QStringLiteral("the temporary file could not be written: ")
                        + spool.errorString());
            c.ArmTimeout();
            continue;
        }
        if (!producer) {
            if (device->waitForReadyRead(0))
                continue;
            break;
        }
        if (ended || closed())
            break;
        if (c.d->callCancelled)
            return fail(FailureKind::Cancelled, 500,
                QStringLiteral("aborted while the source device was read; nothing was sent."));
        if (c.TimedOut)
            return fail(FailureKind::TimedOut, 500,
                QStringLiteral("the source device sent nothing for ") + c.TimeOutText()
                    + QStringLiteral("; nothing was sent."));
        host::PumpEvents();
    }
    c.Timer1.SetEnabled(false);
    spool.seek(0);
    return true;
}

// A listing received by the core into memory, and the entries read from it.
bool Session::Private::FetchListingInto(
    SessionCore &c, Outcome &out, bool machine, const QString &folder)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    c.d->listingBuffer = &buffer;
    const auto release = qScopeGuard([&c] { c.d->listingBuffer = nullptr; });
    QString noFile, remote = folder;
    if (!(machine ? c.MachineListing(remote, noFile) : c.DirListing(noFile)))
        return false;
    out.listing = buffer.data();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QByteArray line : out.listing.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const std::optional<RemoteEntry> entry
            = machine ? ParseMachineEntry(line) : ParseListLine(line, now);
        if (entry)
            out.entries.append(*entry);
    }
    return true;
}

// ---- the job ----

Job::Job(Operation operation, Session *session)
    : QObject(session)
    , m_operation(operation)
    , m_session(session)
{ }

Job::~Job() = default;

QList<Entry> Job::entries() const
{
    QList<Entry> list;
    list.reserve(m_remoteEntries.size());
    for (const RemoteEntry &e : m_remoteEntries)
        list.append(EntryOf(e));
    return list;
}

bool Job::waitForFinished()
{
    const QPointer<Job> self(this);
    while (self && m_state != State::Finished)
        host::PumpEvents();
    return self && m_result.ok();
}

void Job::abort()
{
    if (m_state == State::Finished)
        return;
    m_abortAsked = true;
    if (m_state == State::Running) {
        m_session->d->core->Cancel();
        return;
    }
    // Queued: it never starts.
    auto &queue = m_session->d->queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->job == this) {
            queue.erase(it);
            break;
        }
    }
    Result result;
    result.kind = FailureKind::Cancelled;
    result.text = QStringLiteral("Aborted before it started.");
    m_state = State::Finished;
    m_result = result;
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
    QMetaObject::invokeMethod(
        this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
}

// ---- the queue ----

void Session::Private::StartNext()
{
    if (running)
        return;
    while (!queue.empty() && !queue.front().job)
        queue.pop_front();
    if (queue.empty())
        return;
    Pending next = std::move(queue.front());
    queue.pop_front();
    Job *job = next.job;
    running = job;
    job->m_state = Job::State::Running;
    Apply(*core);
    emit job->started();
    if (!running) // a handler of started deleted the job
        return StartNext();

    const std::shared_ptr<SessionCore> shared = core;
    const QPointer<Job> guard(job);
    const QPointer<Session> session(q);
    auto out = std::make_shared<Outcome>();
    auto result = std::make_shared<Result>();
    Body body = std::move(next.body);
    host::StartTask(
        [shared, guard, out, result, body] {
            SessionCore &c = *shared;
            // Each job starts with nothing recorded.
            c.m_lastCode = QStringLiteral("0");
            c.m_lastText.clear();
            c.BeginOperation();
            c.BeginCall();
            const auto wire = QObject::connect(
                &c, &SessionCore::WireLine, &c, [guard](QString &line, bool &sent) {
                    if (guard)
                        emit guard->wireLine(line, sent);
                });
            const auto progress = QObject::connect(
                &c, &SessionCore::Progress, &c, [guard, out](qint64 done, qint64 total) {
                    out->size = done;
                    if (guard)
                        emit guard->progress(done, total);
                });
            const quint32 serial = c.ReplySerial;
            bool ok = false;
            try {
                // Aborted between its start and now: it never runs.
                if (!guard || guard->m_abortAsked) {
                    c.NoteFailure(FailureKind::Cancelled);
                    c.m_lastText = QStringLiteral("Aborted before it started.");
                } else {
                    ok = body(c, *out);
                }
            } catch (const host::RuntimeError &error) {
                // The core raises what the control raises to its caller (a
                // local file that cannot be opened, a socket in the wrong
                // state for a command): a result here.
                FailureKind kind = c.m_lastErrorKind;
                if (kind == FailureKind::None)
                    kind = KindOfRaisedError(error.number());
                c.NoteFailure(kind, c.m_lastErrorCommand);
                c.m_lastCode = QString::number(error.number());
                c.m_lastText = error.description();
                result->raised = true;
            } catch (const std::exception &error) {
                result->raised = true;
                c.NoteFailure(FailureKind::LocalFile);
                c.m_lastCode = QStringLiteral("500");
                c.m_lastText = QString::fromLocal8Bit(error.what());
            }
            QObject::disconnect(wire);
            QObject::disconnect(progress);
            c.d->localDevice = nullptr;
            // Asked to end: whatever the waits it cut ended with, it ends so.
            const bool aborted = guard && guard->m_abortAsked;
            c.EndCall();

            const FailureKind kind = c.m_lastErrorKind;
            // The server's own words only when this job drew a reply.
            const bool replied = c.ReplySerial != serial;
            if (ok && kind == FailureKind::None) {
                result->kind = FailureKind::None;
                result->code = replied ? c.ReplyCode : 0;
                result->reply = replied ? c.ReplyText : QString();
                return;
            }
            result->kind = aborted          ? FailureKind::Cancelled
                : kind == FailureKind::None ? FailureKind::Protocol
                                            : kind;
            result->code = c.m_lastCode.toInt();
            // A refusal noted without a text of the engine's own (a missing
            // file's 550 to SIZE) has the reply's code.
            if (result->code == 0 && replied && c.m_lastText.isEmpty())
                result->code = c.ReplyCode;
            result->command = c.m_lastErrorCommand;
            if (replied
                && (result->kind == FailureKind::ServerRefusal || result->kind == FailureKind::Login
                    || result->kind == FailureKind::Protocol))
                result->reply = c.ReplyText;
            result->text = c.m_lastText;
            if (result->text.isEmpty() && !result->reply.isEmpty())
                result->text = result->reply.trimmed();
            if (result->text.isEmpty())
                result->text = result->kind == FailureKind::Cancelled
                    ? QStringLiteral("Aborted.")
                    : (result->command.isEmpty() ? QStringLiteral("The operation")
                                                 : result->command + QStringLiteral(" command"))
                        + QStringLiteral(" failed.");
        },
        [session, guard, out, result] {
            if (!session)
                return;
            Session::Private &p = *session->d;
            p.running = nullptr;
            if (guard)
                p.Finished(guard, *result, std::move(*out));
            if (session)
                session->d->StartNext();
        });
}

void Session::Private::Finished(Job *job, const Result &result, Outcome &&out)
{
    job->m_state = Job::State::Finished;
    // A waitForFinished in the loop that runs this sees it at once: the
    // dispatcher would otherwise go on to wait for the next event.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
    job->m_result = result;
    job->m_size = out.size;
    // An empty file moves no block and raises no progress.
    const bool transfer = job->m_operation == Job::Operation::Get
        || job->m_operation == Job::Operation::GetRange || job->m_operation == Job::Operation::Put;
    if (transfer && result.ok() && job->m_size < 0)
        job->m_size = 0;
    job->m_text = std::move(out.text);
    job->m_time = out.time;
    job->m_remoteEntries = std::move(out.entries);
    job->m_listing = std::move(out.listing);
    const State now = core->IsConnected() ? State::Connected : State::Unconnected;
    const QPointer<Session> guard(q);
    if (now != state) {
        state = now;
        emit q->stateChanged(now);
        if (!guard)
            return;
    }
    // The next job starts from the loop even while a slot of finished waits
    // for it (waitForFinished); StartNext after the signal finds it running.
    if (!queue.empty())
        QMetaObject::invokeMethod(
            q, [this] { StartNext(); }, Qt::QueuedConnection);
    const QPointer<Job> still(job);
    emit job->finished(job->m_result);
    if (guard && still)
        emit q->finished(job);
}

// ---- the session ----

Session::Session(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
    d->core->d->jobMode = true;
    connect(d->core.get(), &SessionCore::WireLine, this,
        [this](QString &line, bool &sent) { emit wireLine(line, sent); });
}

Session::~Session()
{
    // The running job's task still holds the core: it ends at its next
    // wait, with the connections closed, and lets the core go then.
    disconnect(d->core.get(), nullptr, this, nullptr);
    if (d->running) {
        d->core->Cancel();
        d->core->Terminate();
    }
    d->queue.clear();
}

void Session::setHost(const QString &host)
{
    d->host = host;
}

QString Session::host() const
{
    return d->host;
}

void Session::setPort(quint16 port)
{
    d->port = port;
}

quint16 Session::port() const
{
    return d->port;
}

void Session::setUser(const QString &user)
{
    d->user = user;
}

QString Session::user() const
{
    return d->user;
}

void Session::setPassword(const QString &password)
{
    d->password = password;
}

void Session::setTimeout(int milliseconds)
{
    d->timeoutMs = milliseconds;
}

int Session::timeout() const
{
    return d->timeoutMs;
}

void Session::setPassive(bool passive)
{
    d->passive = passive;
}

bool Session::passive() const
{
    return d->passive;
}

void Session::setTls(Tls tls)
{
    d->tls = tls;
}

Session::Tls Session::tls() const
{
    return d->tls;
}

void Session::setTrustedCertificates(const QString &pemPath)
{
    d->trusted = pemPath;
}

void Session::setIgnoreCertificateErrors(bool ignore)
{
    d->ignoreCertificateErrors = ignore;
}

bool Session::setPinnedCertificate(const QString &sha256)
{
    QString hex = sha256.trimmed();
    hex.remove(QLatin1Char(':'));
    if (hex.startsWith(QLatin1String("sha256//"), Qt::CaseInsensitive))
        hex = hex.mid(8);
    const QByteArray digest = QByteArray::fromHex(hex.toLatin1());
    const bool isHex = std::all_of(hex.cbegin(), hex.cend(),
        [](QChar c) { return isxdigit(c.unicode()) && c.unicode() < 0x80; });
    if (!hex.isEmpty() && (hex.size() != 64 || !isHex || digest.size() != 32))
        return false;
    d->pinnedSha256 = digest;
    return true;
}

void Session::setClientCertificate(const QString &certificatePath, const QString &keyPath)
{
    d->clientCertificate = certificatePath;
    d->clientKey = keyPath;
}

void Session::setMinimumTlsVersion(TlsVersion version)
{
    d->tls13Only = version == TlsVersion::Tls13;
}

QString Session::peerCertificateSubject() const
{
    return d->core->Winsock.IsLoaded(0) ? d->core->Winsock[0].PeerCertificateSubject() : QString();
}

QString Session::peerCertificateFingerprint() const
{
    return d->core->Winsock.IsLoaded(0) ? d->core->Winsock[0].PeerCertificateFingerprint()
                                        : QString();
}

void Session::setNames(Names names)
{
    d->names = names;
}

void Session::setRateLimit(qint64 bytesPerSecond)
{
    d->rateLimit = qMax<qint64>(0, bytesPerSecond);
}

void Session::setListingLimit(qint64 bytes)
{
    d->listingLimit = qMax<qint64>(0, bytes);
}

qint64 Session::listingLimit() const
{
    return d->listingLimit;
}

void Session::setReuseTransferType(bool reuse)
{
    d->reuseType = reuse;
}

void Session::setProxy(const QNetworkProxy &proxy)
{
    d->proxy = proxy;
}

QNetworkProxy Session::proxy() const
{
    return d->proxy;
}

Session::State Session::state() const
{
    return d->state;
}

QString Session::tlsDetails() const
{
    return d->core->GetTlsDetails();
}

bool Session::usesUtf8Names() const
{
    return d->core->d->utf8InUse;
}

QList<Job *> Session::jobs() const
{
    QList<Job *> list;
    if (d->running)
        list.append(d->running);
    for (const auto &pending : d->queue) {
        if (pending.job)
            list.append(pending.job);
    }
    return list;
}

} // namespace ferrow
