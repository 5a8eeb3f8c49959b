// SPDX-License-Identifier: Apache-2.0
// The session's operations: each queues one job whose body is the core's
// blocking method, with the checks a caller's device needs first.
#include "ferrow/core/session_p.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QIODevice>
#include <QPointer>
#include <QTemporaryFile>
#include <utility>

namespace ferrow {

using sessiondetail::ProxyUsable;

// The proxy is judged here, when the caller asks, and the verdict travels into the job by value; a
// job already queued keeps it even if d->proxy changes. Whether the session is connected is asked
// only when the job runs, because jobs queued ahead of this one may connect or disconnect it. Both
// refusals return before Connect is reached.
Job *Session::connectToHost()
{
    const bool proxyUsable = ProxyUsable(d->proxy);
    return d->Enqueue(Job::Operation::Connect, [proxyUsable](SessionCore &c, Outcome &) {
        if (!proxyUsable) {
            c.NoteFailure(FailureKind::InvalidArgument);
            c.m_lastCode = QStringLiteral("500");
            c.m_lastText = QStringLiteral("Connect not started: only a SOCKS5 proxy or an HTTP "
                                          "proxy (CONNECT) can carry the connection.");
            return false;
        }
        if (c.IsConnected()) {
            c.NoteFailure(FailureKind::InvalidArgument);
            c.m_lastCode = QStringLiteral("500");
            c.m_lastText = QStringLiteral("Connect not started: the session is connected already.");
            return false;
        }
        return c.Connect();
    });
}

Job *Session::disconnectFromHost()
{
    return d->Enqueue(
        Job::Operation::Disconnect, [](SessionCore &c, Outcome &) { return c.Disconnect(); });
}

Job *Session::get(const QString &folder, const QString &name, const QString &localPath, bool ascii)
{
    // A default-constructed Listed stands for a caller with nothing from a listing to pass on, so
    // both short forms of get share the code of the longer ones.
    return get(folder, name, localPath, Listed(), ascii);
}

Job *Session::get(const QString &folder, const QString &name, QIODevice *target, bool ascii)
{
    return get(folder, name, target, Listed(), ascii);
}

// Lends the core what a listing told about the file for the length of one GetFile call, then takes
// it back. The core's fields outlive the job, and resume calls GetFile without setting them, so
// values left behind would be applied to a different file.
bool Session::Private::GetListed(SessionCore &c, QString &folder, QString &name, QString &local,
    bool ascii, const Listed &listed, Outcome &out)
{
    c.d->listedSize = listed.size;
    c.d->askTime = listed.askTime;
    // Cleared before the call so that a time found afterwards can only come from this GetFile.
    c.d->toldTime = QDateTime();
    const bool ok = c.GetFile(folder, name, local, ascii);
    // Reset whether GetFile succeeded or failed. -1 cannot be mistaken for an empty file, whose
    // size is 0.
    c.d->listedSize = -1;
    c.d->askTime = false;
    // Hands the time to the outcome and leaves a null QDateTime behind in one step. This happens
    // on failure as well, so out.time may be set although the job returns false.
    out.time = std::exchange(c.d->toldTime, QDateTime());
    return ok;
}

Job *Session::get(const QString &folder, const QString &name, const QString &localPath,
    const Listed &listed, bool ascii)
{
    return d->Enqueue(Job::Operation::Get, [=](SessionCore &c, Outcome &out) {
        // The captures of a lambda that is not mutable are const, while the core's methods take
        // these strings by non-const reference. Each job therefore works on local copies, here and
        // in the operations below.
        QString f = folder, n = name, l = localPath;
        return Private::GetListed(c, f, n, l, ascii, listed, out);
    });
}

Job *Session::get(
    const QString &folder, const QString &name, QIODevice *target, const Listed &listed, bool ascii)
{
    // The job may run long after this call returns. The QPointer becomes null if the caller
    // deletes the device meanwhile, and the check inside the job then fails the operation instead
    // of using a dangling pointer.
    const QPointer<QIODevice> device(target);
    return d->Enqueue(Job::Operation::Get, [=](SessionCore &c, Outcome &out) {
        if (!device || !device->isWritable()) {
            c.SetLastError(FailureKind::LocalFile, host::ErrPathFileAccess,
                QStringLiteral("GET not started: the target device is not open for writing."));
            return false;
        }
        // There is no path for a device, so this phrase takes the local name's place in the call.
        QString f = folder, n = name, l = QStringLiteral("the target device");
        // Set only once the device has passed its check, and before GetFile runs.
        c.d->localDevice = device;
        return Private::GetListed(c, f, n, l, ascii, listed, out);
    });
}

Job *Session::resume(const QString &folder, const QString &name, const QString &localPath)
{
    return d->Enqueue(Job::Operation::Get, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l = localPath;
        // Resuming is always binary: line-end conversion changes the offsets, so a local byte
        // count would no longer name the same place in the remote file. RefuseAsciiResume turns
        // down that combination.
        bool a = false;
        // Must come before GetFile, which has no parameter for resuming.
        c.SetResumeTransfers(true);
        return c.GetFile(f, n, l, a);
    });
}

Job *Session::getRange(const QString &folder, const QString &name, const QString &localPath,
    qint64 offset, qint64 length)
{
    return d->Enqueue(Job::Operation::GetRange, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l = localPath;
        qint64 o = offset, len = length;
        return c.GetFileRange(f, n, l, o, len);
    });
}

Job *Session::resume(const QString &folder, const QString &name, QIODevice *target)
{
    const QPointer<QIODevice> device(target);
    return d->Enqueue(Job::Operation::Get, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l;
        // Continuing a partial file needs a position in the target, so a device that merely
        // accepts writes, enough for get, is not enough here. On refusal the job ends before
        // resume mode is switched on.
        if (!Private::UseSeekableDevice(c, device, QIODevice::WriteOnly, "GET", l))
            return false;
        bool a = false;
        c.SetResumeTransfers(true);
        return c.GetFile(f, n, l, a);
    });
}

Job *Session::getRange(
    const QString &folder, const QString &name, QIODevice *target, qint64 offset, qint64 length)
{
    const QPointer<QIODevice> device(target);
    return d->Enqueue(Job::Operation::GetRange, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l;
        if (!Private::UseSeekableDevice(c, device, QIODevice::WriteOnly, "GET", l))
            return false;
        qint64 o = offset, len = length;
        return c.GetFileRange(f, n, l, o, len);
    });
}

Job *Session::put(const QString &folder, const QString &name, const QString &localPath, bool ascii)
{
    return d->Enqueue(Job::Operation::Put, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l = localPath;
        bool a = ascii;
        return c.PutFile(f, n, l, a);
    });
}

Job *Session::put(const QString &folder, const QString &name, QIODevice *source, bool ascii)
{
    const QPointer<QIODevice> device(source);
    return d->Enqueue(Job::Operation::Put, [=](SessionCore &c, Outcome &) {
        // Readability is checked when the job runs, since the caller may have closed or deleted
        // the source while the job waited.
        if (!device || !device->isReadable()) {
            c.SetLastError(FailureKind::LocalFile, host::ErrPathFileAccess,
                QStringLiteral("PUT not started: the source device is not open for reading."));
            return false;
        }
        QString f = folder, n = name, l = QStringLiteral("the source device");
        bool a = ascii;
        // A device that cannot seek (a pipe) has no size to plan by: its
        // bytes are read to the end into a temporary file first.
        QTemporaryFile spool;
        // The spool is declared outside the branch because from may point to it: it has to live
        // until PutFile returns, and its destructor removes the temporary file.
        QIODevice *from = device;
        if (device->isSequential()) {
            if (!Private::Spool(c, device, spool))
                return false;
            from = &spool;
        } else {
            // The upload is meant to cover the whole device, so it starts from the first byte and
            // not from wherever the caller last read.
            device->seek(0);
        }
        c.d->localDevice = from;
        return c.PutFile(f, n, l, a);
    });
}

// Unlike put, this never spools or rewinds: the core reads the source as it stands, with the
// streaming fields telling it that more bytes may still come and streamEnded telling it when they
// stop.
Job *Session::putStream(const QString &folder, const QString &name, QIODevice *source, bool ascii)
{
    const QPointer<QIODevice> device(source);
    return d->Enqueue(Job::Operation::Put, [=](SessionCore &c, Outcome &) {
        if (!device || !device->isReadable()) {
            c.SetLastError(FailureKind::LocalFile, host::ErrPathFileAccess,
                QStringLiteral("PUT not started: the source device is not open for reading."));
            return false;
        }
        QString f = folder, n = name, l = QStringLiteral("the source device");
        bool a = ascii;
        c.d->localDevice = device;
        c.d->streaming = true;
        c.d->streamSource = device;
        // The end may come while the server is still asked for the upload.
        c.d->streamEnded = false;
        // Serves only as the connection's context. The lambda holds c by reference, and destroying
        // watch when the job returns cuts the connection, so a later end of the device cannot
        // reach into the core.
        QObject watch;
        QObject::connect(
            device, &QIODevice::readChannelFinished, &watch, [&c] { c.d->streamEnded = true; });
        // Runs on every way out of the job, so the next put is not taken for a stream and no
        // pointer to this source is kept.
        const auto done = qScopeGuard([&c] {
            c.d->streaming = false;
            c.d->streamSource = nullptr;
        });
        return c.PutFile(f, n, l, a);
    });
}

Job *Session::resumePut(const QString &folder, const QString &name, const QString &localPath)
{
    return d->Enqueue(Job::Operation::Put, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l = localPath;
        bool a = false;
        c.SetResumeTransfers(true);
        return c.PutFile(f, n, l, a);
    });
}

Job *Session::resumePut(const QString &folder, const QString &name, QIODevice *source)
{
    const QPointer<QIODevice> device(source);
    return d->Enqueue(Job::Operation::Put, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name, l;
        // The same check as for the resumed download, but for reading: the part the server already
        // has must be skipped in the source, which takes a seek.
        if (!Private::UseSeekableDevice(c, device, QIODevice::ReadOnly, "PUT", l))
            return false;
        bool a = false;
        c.SetResumeTransfers(true);
        return c.PutFile(f, n, l, a);
    });
}

Job *Session::size(const QString &folder, const QString &name)
{
    return d->Enqueue(Job::Operation::Size, [=](SessionCore &c, Outcome &out) {
        QString f = folder, n = name;
        const qint64 size = c.RemoteFileSize(f, n);
        // A negative size is the failure signal. Zero passes, so an empty remote file gives a
        // successful job with out.size 0.
        if (size < 0)
            return false;
        out.size = size;
        return true;
    });
}

Job *Session::remove(const QString &folder, const QString &name)
{
    return d->Enqueue(Job::Operation::Remove, [=](SessionCore &c, Outcome &) {
        QString f = folder, n = name;
        return c.KillFile(f, n);
    });
}

Job *Session::rename(const QString &folder, const QString &from, const QString &to)
{
    return d->Enqueue(Job::Operation::Rename, [=](SessionCore &c, Outcome &) {
        QString f = folder, a = from, b = to;
        return c.Rename(f, a, b);
    });
}

Job *Session::makeDirectory(const QString &path)
{
    return d->Enqueue(Job::Operation::MakeDirectory, [=](SessionCore &c, Outcome &) {
        QString p = path;
        return c.MakeDirectory(p);
    });
}

Job *Session::removeDirectory(const QString &path)
{
    return d->Enqueue(Job::Operation::RemoveDirectory, [=](SessionCore &c, Outcome &) {
        QString p = path;
        return c.RemoveDirectory(p);
    });
}

Job *Session::list()
{
    return d->Enqueue(Job::Operation::List, [](SessionCore &c, Outcome &out) {
        return Private::FetchListingInto(c, out, false, QString());
    });
}

Job *Session::listFolder(const QString &folder)
{
    return d->Enqueue(Job::Operation::List, [=](SessionCore &c, Outcome &out) {
        QString f = folder;
        // FTP commands end at a line break, so a folder name containing one would be read by the
        // server as a second command. It is refused before anything is sent.
        if (c.RefuseLineBreaks(QStringLiteral("CWD"), {&f}))
            return false;
        // An empty folder skips CWD and lists the current directory. Otherwise the server must
        // answer 250 before the listing is asked for. Nothing here changes back, so a later list()
        // shows this folder too.
        if (!f.isEmpty() && !c.SendCommand(QStringLiteral("CWD"), f, 250))
            return false;
        return Private::FetchListingInto(c, out, false, QString());
    });
}

Job *Session::machineList(const QString &folder)
{
    return d->Enqueue(Job::Operation::MachineList, [=](SessionCore &c, Outcome &out) {
        // The folder goes along with the request, so no CWD is sent from here, unlike listFolder.
        return Private::FetchListingInto(c, out, true, folder);
    });
}

Job *Session::machineEntry(const QString &path)
{
    return d->Enqueue(Job::Operation::MachineEntry, [=](SessionCore &c, Outcome &out) {
        QString p = path, entry;
        const bool ok = c.MachineEntry(p, entry);
        out.text = entry;
        return ok;
    });
}

Job *Session::features()
{
    return d->Enqueue(Job::Operation::Features, [](SessionCore &c, Outcome &out) {
        out.text = c.Features();
        // Features returns only text, so success is read from the error kind: an empty text with
        // no error recorded still counts as success.
        return c.m_lastErrorKind == FailureKind::None;
    });
}

Job *Session::modificationTime(const QString &path)
{
    return d->Enqueue(Job::Operation::ModificationTime, [=](SessionCore &c, Outcome &out) {
        QString p = path, time;
        const bool ok = c.GetModificationTime(p, time);
        // The server's text is handed over even on failure, but it is parsed into out.time only
        // when the call succeeded.
        out.text = time;
        if (ok)
            out.time = ParseMachineTime(time.toLatin1());
        return ok;
    });
}

Job *Session::setModificationTime(const QString &path, const QDateTime &utc)
{
    return d->Enqueue(Job::Operation::SetModificationTime, [=](SessionCore &c, Outcome &) {
        // The time is converted to UTC before it is written out, so a local time is accepted too:
        // 14:30 at UTC+2 is sent as 12:30.
        QString p = path, time = QString::fromLatin1(MachineTimeText(utc.toUTC()));
        return c.SetModificationTime(p, time);
    });
}

Job *Session::raw(const QString &command)
{
    return d->Enqueue(Job::Operation::Raw, [=](SessionCore &c, Outcome &out) {
        QString cmd = command, response;
        const bool ok = c.Execute(cmd, response);
        out.text = response;
        // Execute says why no reply came in its response ("500 Server Timed
        // Out."): the result tells it too.
        if (!ok && c.m_lastText.isEmpty()) {
            // Splits the reply at its fixed places: "500 Server Timed Out." gives the code "500"
            // and, past the space, the text "Server Timed Out.". An error text that is already set
            // is kept, and a response shorter than five characters leaves the text empty.
            c.m_lastCode = response.left(3);
            c.m_lastText = response.mid(4);
        }
        return ok;
    });
}

} // namespace ferrow
