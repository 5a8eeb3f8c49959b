// SPDX-License-Identifier: Apache-2.0
// Downloads: GetFile and GetFileRange, and the receiver of the data on
// element 1.
#include "ferrow/core/listingformats.h"
#include "ferrow/core/listingparse.h"
#include "ferrow/core/sessioncore_p.h"

#include "host/filetable.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <limits>
#include <utility>

namespace ferrow {

bool SessionCore::GetFile(
    QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode)
{
    return FetchFile(RemoteDirectory, RemoteFileName, LocalfileName, AsciiMode, 0, -1);
}

bool SessionCore::FetchFile(QString &RemoteDirectory, QString &RemoteFileName,
    QString &LocalfileName, bool &AsciiMode, qint64 RangeOffset, qint64 RangeLength)
{
    if (!BeginTransfer(QStringLiteral("GET"), RemoteDirectory, RemoteFileName, LocalfileName))
        return false;
    // A receiver held for its device is woken by nothing after this download.
    const auto unhold = qScopeGuard([this] { disconnect(std::exchange(d->deviceHold, {})); });
    const bool range = RangeLength >= 0;
    d->rangeEnd = -1;
    d->rangeCut = false;
    if (range && !AcceptRange(RangeOffset, RangeLength))
        return false;
    Cancelled = false;
    DataConnection &link = ChooseDataConnection();

    // The size is looked up where the file is downloaded from.
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return false;
    // A data connection that may open early (passive, once the server is
    // known to answer SIZE) is made while the size is asked; it is still up
    // before RETR goes, and released on every way out.
    const bool early = link.OpensEarly() && !m_ResumeTransfers && !range;
    qint64 size = 0;
    QString sizeFrom; // the command that told the size, or that it has none
    // A size a listing told stands in for SIZE, and RETR is held to it by
    // the same checks. MDTM, when the time is wanted, is asked while a
    // passive data connection is being made, as SIZE is.
    const qint64 listed = std::exchange(d->listedSize, -1);
    const bool askTime = std::exchange(d->askTime, false);
    bool openedEarly = early;
    if (listed >= 0 && !range) {
        size = listed;
        openedEarly = askTime && m_PassiveMode && !m_ResumeTransfers;
        if (openedEarly
            && !OpenDataConnection({DataRole::Receiver, qint16(host::FreeFileNumber()), 0}, true))
            return false;
        if (askTime && !AskListedTime(RemoteFileName)) {
            ReleaseDataSocket();
            return false;
        }
        if (Cancelled)
            return false; // Cancel released the data socket
    } else if (early) {
        // False also when a Cancel during the exchange released the socket.
        if (!OpenDataConnection({DataRole::Receiver, qint16(host::FreeFileNumber()), 0}, true))
            return false;
        switch (QuerySize(RemoteFileName, size)) {
        case SizeAnswer::Found:
            break;
        case SizeAnswer::Unreadable:
            size = SizeUnknown;
            break;
        case SizeAnswer::Missing:
            ReleaseDataSocket();
            SetLastError(FailureKind::ServerRefusal, 500, QStringLiteral("No Such File!"),
                QStringLiteral("SIZE"));
            return false;
        case SizeAnswer::Failed:
            ReleaseDataSocket();
            return false;
        case SizeAnswer::Unknown:
            ReleaseDataSocket();
            size = LookupRemoteFileSize(RemoteFileName, sizeFrom);
            break;
        }
        if (Cancelled)
            return false; // Cancel released the data socket
    } else {
        size = LookupRemoteFileSize(RemoteFileName, sizeFrom);
    }
    if (size == SizeQueryFailed)
        return false;
    // A size told unusably (not a number, or more than any file holds) is not
    // known: the download reads to the end and the closing reply judges it.
    const bool sizeKnown = size != SizeUnknown;
    if (!sizeKnown)
        size = 0;
    if (size < 0) {
        SetLastError(FailureKind::ServerRefusal, 500, QStringLiteral("No Such File!"), sizeFrom);
        return false;
    }
    const bool linkStarted = openedEarly && DataSocketCount >= 1;
    if (range && !RangeFits(RemoteFileName, sizeKnown, size, RangeOffset, RangeLength))
        return false;

    // Resuming continues the local file from its length; one as long as the
    // remote file is complete already.
    qint64 offset = range ? RangeOffset : 0;
    if (m_ResumeTransfers && !range) {
        // A caller's device continues from its size, a path from its file's.
        const QFileInfo existing(LocalfileName);
        if (d->localDevice || existing.exists()) {
            const qint64 have = d->localDevice ? d->localDevice->size() : existing.size();
            if (have > 0 && AsciiMode)
                return RefuseAsciiResume(QStringLiteral("GET"), LocalfileName);
            if (!sizeKnown) {
                if (have > 0) {
                    SetLastError(FailureKind::Protocol, 500,
                        QStringLiteral("GET refused: the server does not tell a usable size of ")
                            + RemoteFileName
                            + QStringLiteral(", so the download cannot resume; the local file was "
                                             "not overwritten."),
                        QStringLiteral("SIZE"));
                    return false;
                }
            } else if (have > size) {
                return RefuseLongerTarget(
                    QStringLiteral("GET"), QStringLiteral("local file"), LocalfileName, have, size);
            } else if (have == size) {
                emit Progress(size, size);
                qint32 got = SaturateToInt32(size);
                emit ReceiveProgress(SaturateToInt32(size), got);
                return Succeed();
            }
            offset = have;
        }
    }

    if (!SendTypeCommand(AsciiMode ? QStringLiteral("TYPE A") : QStringLiteral("TYPE I"), QString(),
            AsciiMode ? QChar('A') : QChar('I'))) {
        if (linkStarted)
            ReleaseDataSocket();
        return false;
    }

    // A range ends before the file does: the receiver stops at its end.
    const qint64 end = range ? RangeOffset + RangeLength : size;
    if (range) {
        d->rangeStart = RangeOffset;
        d->rangeEnd = end;
    }
    d->rangeToEnd = range && end == size;
    int file = 0;
    if (linkStarted) {
        if (!link.AwaitLink()) {
            ReleaseDataSocket();
            return false;
        }
        if (DataSocketCount < 1)
            return false; // cancelled
        file = RetagWithFreeFileNumber(size);
    } else if (!PrepareTransferSocket(DataRole::Receiver, end, file)) {
        return false;
    }
    // REST goes right before RETR, after PORT, as servers expect.
    if (offset > 0 && !SendCommand(QStringLiteral("REST"), QString::number(offset), 350)) {
        if (ReplyCode >= 300)
            SetLastError(FailureKind::ServerRefusal, ReplyCode,
                QStringLiteral("REST refused by the server: ") + LocalfileName
                    + QStringLiteral(" cannot be resumed and was not overwritten."),
                QStringLiteral("REST"));
        ReleaseDataSocket();
        return false;
    }
    if (offset > 0)
        file = RetagWithFreeFileNumber(end);
    TransferDone = false;
    ReceivedBytes = offset;
    d->receivedTotal = 0;
    const bool toTheEnd = AsciiMode || !sizeKnown;
    d->receiveAscii = toTheEnd;
    d->dataFailed = false;
    d->replaceOnData = false;
    try {
        if (d->localDevice) {
            // A caller's device takes the bytes where it stands (a range: at
            // its offset, when the device can seek).
            host::OpenDevice(file, d->localDevice);
            if ((offset > 0 || range) && !d->localDevice->isSequential()
                && !d->localDevice->seek(offset)) {
                host::CloseFile(file);
                throw host::RuntimeError(
                    host::ErrPathFileAccess, QStringLiteral("Cannot seek in ") + LocalfileName);
            }
        } else if (offset > 0 || range) {
            // Appended, or written at the range's offset: the bytes already
            // there stay as they are.
            host::OpenForBinary(file, LocalfileName);
            if (!host::FileOf(file)->seek(offset)) {
                host::CloseFile(file);
                throw host::RuntimeError(
                    host::ErrPathFileAccess, QStringLiteral("Cannot append to ") + LocalfileName);
            }
        } else {
            OpenDownloadTarget(file, LocalfileName);
        }
    } catch (...) {
        NoteFailure(FailureKind::LocalFile);
        ReleaseDataSocket();
        throw;
    }

    auto fail = [&] {
        ReleaseDataSocket();
        host::CloseFile(file);
        ReceivedBytes = 0;
        return false;
    };

    BeginPacing();
    if (!SendTransferCommand(QStringLiteral("RETR"), RemoteFileName, false))
        return fail();

    switch (AwaitIncomingData(QStringLiteral("RETR"), true)) {
    case DataWait::Ended:
        break;
    case DataWait::Aborted:
        // Cancel, or a local write that failed (its error is recorded).
        host::CloseFile(file);
        ReceivedBytes = 0;
        AbandonClosingReply();
        return false;
    case DataWait::Stalled:
        SetLastError(FailureKind::TimedOut, 500,
            QStringLiteral("RETR stalled: no data for ") + TimeOutText() + QStringLiteral(", ")
                + QString::number(ReceivedBytes)
                + (sizeKnown ? QStringLiteral(" of ") + QString::number(size) : QString())
                + QStringLiteral(" bytes kept."),
            QStringLiteral("RETR"));
        fail();
        AbandonClosingReply();
        return false;
    case DataWait::NoConnection:
        fail();
        AbandonClosingReply();
        return false;
    case DataWait::Refused:
        return fail();
    }

    if (d->dataFailed) {
        AbandonClosingReply();
        return false;
    }
    if (!TransferDone) {
        // The server closed the data connection (ASCII mode, or a short file).
        d->receivedTotal = ReceivedBytes;
        ReceivedBytes = 0;
        ReleaseDataSocket();
        host::CloseFile(file);
    }
    const bool closedWell = AwaitClosingReply(QStringLiteral("RETR"));
    if (!toTheEnd && d->receivedTotal != end) {
        const QString counts = QString::number(d->receivedTotal) + QStringLiteral(" of ")
            + QString::number(end) + QStringLiteral(" bytes");
        SetLastError(d->receivedTotal < end ? FailureKind::Network : FailureKind::Protocol, 500,
            d->receivedTotal < end
                ? QStringLiteral("RETR ended early: the data connection closed after ") + counts
                    + QChar('.')
                : QStringLiteral("RETR sent more than the file size: ") + counts + QChar('.')
                    + LongerTargetNote(LocalfileName, range, offset, end),
            QStringLiteral("RETR"));
        return false;
    }
    if (!closedWell)
        return false;
    // The server sent an empty file: the old bytes go only now.
    if (d->replaceOnData && !QFile::resize(LocalfileName, 0)) {
        SetLastError(FailureKind::LocalFile, 500,
            QStringLiteral("RETR stopped: the local file ") + LocalfileName
                + QStringLiteral(" could not be emptied."),
            QStringLiteral("RETR"));
        return false;
    }
    return Succeed();
}

QString SessionCore::LongerTargetNote(const QString &Path, bool Range, qint64 Offset, qint64 End)
{
    // A whole file keeps what came and is said to be longer: cut to the size
    // told, it would pass for complete with a later resume while its bytes
    // may be another file's. A resumed file goes back to what it had before
    // (a server that ignores REST sends from 0: nothing this RETR wrote is
    // the file's); a range loses what lies past the file's end.
    auto *file = qobject_cast<QFileDevice *>(d->localDevice);
    if (d->localDevice && !file)
        return QString(); // a caller's device other than a file keeps its own count
    if (!Range && Offset == 0)
        return QStringLiteral(" The local file holds the %1 bytes sent, more than the %2 the "
                              "server told: it is not the server's file.")
            .arg(d->receivedTotal)
            .arg(End);
    const qint64 keep = Range ? End : Offset;
    if (!(file ? file->resize(keep) : QFile::resize(Path, keep)))
        return QStringLiteral(" The local file is left longer than the server's.");
    return Range ? QStringLiteral(" What came past the file's end was cut off.")
                 : QStringLiteral(" The server may ignore REST: the local file was cut back to "
                                  "the %1 bytes it had before.")
                       .arg(keep);
}

bool SessionCore::AskListedTime(const QString &RemoteFileName)
{
    if (RefuseLineBreak(QStringLiteral("MDTM"), RemoteFileName))
        return false;
    ReplyText.clear();
    ArmTimeout();
    const quint32 serial = ReplySerial;
    SendLine(QStringLiteral("MDTM ") + RemoteFileName);
    if (!AwaitFinalReply(QStringLiteral("MDTM"), serial))
        return false;
    if (ReplyText.startsWith(QStringLiteral("213")))
        d->toldTime = ParseMachineTime(
            ReplyText.section(QStringLiteral("\r\n"), 0, 0).mid(4).trimmed().toLatin1());
    return true;
}

bool SessionCore::GetFileRange(QString &RemoteDirectory, QString &RemoteFileName,
    QString &LocalfileName, qint64 &Offset, qint64 &Length)
{
    bool binary = false;
    return FetchFile(RemoteDirectory, RemoteFileName, LocalfileName, binary, Offset, Length);
}

bool SessionCore::AcceptRange(qint64 Offset, qint64 Length)
{
    if (Offset >= 0 && Length > 0 && Offset <= std::numeric_limits<qint64>::max() - Length)
        return true;
    SetLastError(FailureKind::InvalidArgument, 500,
        QStringLiteral("GET refused: the range of %1 bytes at offset %2 is not a range of a file.")
            .arg(Length)
            .arg(Offset));
    return false;
}

bool SessionCore::RangeFits(
    const QString &RemoteFileName, bool SizeKnown, qint64 Size, qint64 Offset, qint64 Length)
{
    if (!SizeKnown) {
        SetLastError(FailureKind::Protocol, 500,
            QStringLiteral("GET refused: the server does not tell a usable size of ")
                + RemoteFileName + QStringLiteral(", so a range of it cannot be fetched."),
            QStringLiteral("SIZE"));
        return false;
    }
    if (Offset + Length <= Size)
        return true;
    SetLastError(FailureKind::InvalidArgument, 500,
        QStringLiteral("GET refused: the range of %1 bytes at offset %2 runs past the %3 bytes of ")
                .arg(Length)
                .arg(Offset)
                .arg(Size)
            + RemoteFileName + QStringLiteral("; the local file was not changed."),
        QStringLiteral("SIZE"));
    return false;
}

void SessionCore::OpenDownloadTarget(int FileNumber, const QString &Path)
{
    // A file that holds bytes keeps them until the server sends data (or
    // ends an empty file well): a refused RETR, a data connection that never
    // comes or fails its TLS handshake leave it as it was. A missing or empty
    // file, a device, or one that cannot be read back is opened (created,
    // emptied) at once, as it always was; so is one that may not be written,
    // which fails here, before RETR goes.
    const QFileInfo target(Path);
    if (target.isFile() && target.size() > 0 && target.isReadable()) {
        host::OpenForBinary(FileNumber, Path);
        if (host::FileOf(FileNumber)->isWritable()) {
            d->replaceOnData = true;
            return;
        }
        host::CloseFile(FileNumber);
    }
    host::OpenForOutput(FileNumber, Path);
}

void SessionCore::ReceiveBlock(qint32)
{
    if (DataSocketCount < 1 || !Winsock.IsLoaded(1))
        return;
    host::SocketElement &data = Winsock[1];
    ReceiveFileNumber = d->dataRole.file;
    ReceiveFileSize = d->dataRole.bytes;
    // One buffer for the whole download: each block is read into the same
    // storage and written from it, whatever size the arrivals have.
    QByteArray &bytes = d->receiveBuffer;
    // Under RateLimit only the share due now is read; the rest waits in the
    // socket (and holds the server back) until the pace timer comes.
    // The timer may come after a Cancel unloaded the data socket, or once
    // another transfer (a listing) has it.
    const auto resume = [this] {
        if (DataSocketCount >= 1 && Winsock.IsLoaded(1) && d->dataRole.kind == DataRole::Receiver
            && DataBytesReadable(1))
            ReceiveBlock(0);
    };
    // A range takes no byte past its end; the rest stays in the connection.
    qint64 most = d->rangeEnd < 0 || d->rangeToEnd
        ? SessionCorePrivate::ReceiveBufferBytes
        : qBound<qint64>(
            0, ReceiveFileSize - ReceivedBytes, SessionCorePrivate::ReceiveBufferBytes);
    // A device that holds what it was given until its reader takes it gets
    // no more until it has passed some on (bytesWritten wakes the receiver).
    if (QIODevice *device = d->localDevice) {
        const qint64 room = SessionCorePrivate::DeviceHoldBytes - device->bytesToWrite();
        if (room <= 0) {
            if (!d->deviceHold)
                d->deviceHold = connect(
                    device, &QIODevice::bytesWritten, this,
                    [this, resume] {
                        disconnect(std::exchange(d->deviceHold, {}));
                        Dispatch([this, resume] {
                            // The wait was the reader's, not the server's: no stall.
                            TickCount = 0;
                            resume();
                        });
                    },
                    Qt::QueuedConnection);
            return;
        }
        most = qMin(most, room);
    }
    // Without a limit nothing is paced: no resume step is made for the block.
    const qint64 share = most == 0 || !Pacing() ? most : PacedShare(most, resume);
    if (share == 0 || data.GetData(bytes, share) == 0)
        return;
    PacedMoved(bytes.size());
    if (Pacing() && data.BytesReceived() > 0)
        PaceLater(SessionCorePrivate::ReceiveBufferBytes, resume);
    TickCount = 0; // data moves: the stall count starts again
    // Counted from what was read, so the count is what the file holds.
    ReceivedBytes += bytes.size();
    auto writeFailed = [this](const host::RuntimeError &error) {
        d->replaceOnData = false;
        SetLastError(FailureKind::LocalFile, 500,
            QStringLiteral("RETR stopped: the local file could not be written (")
                + error.description() + QStringLiteral(")."),
            QStringLiteral("RETR"));
        d->dataFailed = true;
    };
    try {
        // The first data: the old bytes of the file go now.
        if (std::exchange(d->replaceOnData, false) && !host::FileOf(ReceiveFileNumber)->resize(0))
            throw host::RuntimeError(
                host::ErrPathFileAccess, QStringLiteral("Path/File access error"));
        host::WriteText(ReceiveFileNumber, bytes);
    } catch (const host::RuntimeError &error) {
        writeFailed(error);
        d->receivedTotal = ReceivedBytes;
        ReleaseDataSocket();
        return;
    }

    const quint32 socketsBefore = DataSocketCount;
    // A range counts from its start, as a download of its bytes alone.
    const qint64 base = d->rangeEnd < 0 ? 0 : d->rangeStart;
    emit Progress(ReceivedBytes - base,
        ReceiveFileSize > 0 || !d->receiveAscii ? ReceiveFileSize - base : -1);
    qint32 got = SaturateToInt32(ReceivedBytes - base);
    emit ReceiveProgress(SaturateToInt32(ReceiveFileSize - base), got);
    // The handler may have cancelled, or pumped events that ended the download.
    if (TransferDone || DataSocketCount < 1 || DataSocketCount != qint16(socketsBefore)
        || !Winsock.IsLoaded(1))
        return;

    if (d->receiveAscii || ReceivedBytes < ReceiveFileSize)
        return;
    TransferDone = true;
    d->receivedTotal = ReceivedBytes;
    // A range closes the data connection, maybe before the server has sent
    // all of the file: its closing reply (426, or 226) ends the RETR well.
    d->rangeCut = d->rangeEnd >= 0;
    ReleaseDataSocket();
    ReceivedBytes = 0;
    try {
        host::CloseFile(ReceiveFileNumber);
    } catch (const host::RuntimeError &error) {
        writeFailed(error);
    }
}

} // namespace ferrow
