// SPDX-License-Identifier: Apache-2.0
// Uploads: the chunk plan, PutFile, and the step that sends the next chunk
// each time the data socket reports the previous one gone.
#include "ferrow/core/listingparse.h"
#include "ferrow/core/sessioncore_p.h"

#include "host/filetable.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <utility>

namespace ferrow {

namespace {

constexpr qint32 LargestChunk = 8196;

// A session's upload reads and sends in blocks this large: fewer reads,
// sends and completion events than the control's chunks, and still a small
// part of what the socket buffers.
constexpr qint32 SessionChunk = 128 * 1024;

ChunkPlan SessionChunkPlan(qint64 length)
{
    ChunkPlan plan;
    if (length <= 0)
        return plan;
    plan.chunkSize = qint32(qMin<qint64>(length, SessionChunk));
    plan.chunkCount = length / plan.chunkSize;
    plan.remainderBytes = qint32(length - plan.chunkCount * plan.chunkSize);
    return plan;
}

} // namespace

ChunkPlan MakeChunkPlan(qint64 length)
{
    ChunkPlan plan;
    if (length <= 0)
        return plan;
    qint64 chunk = LargestChunk;
    while (chunk > length)
        chunk -= 1000;
    if (chunk < 1000)
        chunk = length;
    plan.chunkSize = qint32(chunk);
    plan.chunkCount = length / chunk;
    plan.remainderBytes = qint32(length - plan.chunkCount * chunk);
    return plan;
}

bool SessionCore::PutFile(
    QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode)
{
    Cancelled = false;
    ChooseDataConnection();
    if (!BeginTransfer(QStringLiteral("PUT"), RemoteDirectory, RemoteFileName, LocalfileName))
        return false;
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return false;

    // A stream has no length: it is read to its end as it is sent.
    const bool stream = d->streaming;
    qint64 length = 0;
    try {
        if (!stream)
            length = d->localDevice ? d->localDevice->size() : host::FileLength(LocalfileName);
    } catch (...) {
        NoteFailure(FailureKind::LocalFile);
        throw;
    }
    // Resuming sends what the remote file lacks; one as long as the local
    // file is complete already.
    qint64 offset = 0;
    if (m_ResumeTransfers && !stream) {
        qint64 remote = 0;
        switch (QuerySize(RemoteFileName, remote)) {
        case SizeAnswer::Missing:
            break;
        case SizeAnswer::Failed:
            return false;
        case SizeAnswer::Unknown:
        case SizeAnswer::Unreadable:
            SetLastError(FailureKind::ServerRefusal, ReplyCode >= 300 ? ReplyCode : qint16(500),
                QStringLiteral("PUT refused: the server does not tell the size of ")
                    + RemoteFileName
                    + QStringLiteral(", so the upload cannot resume; the remote file was not "
                                     "overwritten."),
                QStringLiteral("SIZE"));
            return false;
        case SizeAnswer::Found:
            if (remote > 0 && AsciiMode)
                return RefuseAsciiResume(QStringLiteral("PUT"), RemoteFileName);
            if (remote > length)
                return RefuseLongerTarget(QStringLiteral("PUT"), QStringLiteral("remote file"),
                    RemoteFileName, remote, length);
            if (remote == length) {
                emit Progress(length, length);
                qint32 sent = SaturateToInt32(length);
                qint32 total = SaturateToInt32(length);
                emit SendProgress(sent, total);
                return Succeed();
            }
            offset = remote;
            break;
        }
    }
    const QString command = offset > 0 ? QStringLiteral("APPE") : QStringLiteral("STOR");
    d->sendCommand = command;

    if (!SendTypeCommand(AsciiMode ? QStringLiteral("TYPE A") : QStringLiteral("TYPE I"), QString(),
            AsciiMode ? QChar('A') : QChar('I')))
        return false;

    SendFileSize = stream ? -1 : length;
    // The tag counts the bytes this upload sends; positions start past what
    // the server has.
    const qint64 remaining = length - offset;
    int file = 0;
    if (!PrepareTransferSocket(DataRole::Sender, remaining, file))
        return false;
    SendDone = false;
    d->dataFailed = false;
    try {
        if (stream)
            file = 0; // read from the device itself, block by block
        else if (d->localDevice)
            host::OpenDevice(file, d->localDevice);
        else
            host::OpenForBinary(file, LocalfileName);
    } catch (...) {
        NoteFailure(FailureKind::LocalFile);
        ReleaseDataSocket();
        throw;
    }
    d->uploadFile = file;

    // Under a rate limit a block must fit the pace's burst (it goes whole or
    // waits): the control's small chunks, as the engine sends them.
    const ChunkPlan plan
        = d->jobMode && !Pacing() ? SessionChunkPlan(remaining) : MakeChunkPlan(remaining);
    ChunkSize = plan.chunkSize;
    ChunkCount = plan.chunkCount;
    RemainderBytes = plan.remainderBytes;
    d->nextChunk = 1;
    ChunkIndex = 1;
    SendPosition = offset + 1;
    RemainderSent = false;

    auto fail = [&] {
        ReleaseDataSocket();
        CloseUploadFile();
        return false;
    };
    // The server still answers a data connection we cut short.
    auto failAnswered = [&] {
        ReleaseDataSocket();
        CloseUploadFile();
        AbandonClosingReply();
        return false;
    };
    auto cancelled = [&] {
        CloseUploadFile();
        AbandonClosingReply();
        if (!d->jobMode)
            SendCommand(QStringLiteral("PWD"), QString(), 257);
        return false;
    };

    // The data connection closed on us: Why follows the command's name.
    auto recordCut = [&](const QString &Why) {
        SetLastError(FailureKind::Network, 500, command + Why, command);
    };

    BeginPacing();
    if (!SendTransferCommand(command, RemoteFileName, true))
        return fail();

    // The data connection, under the time-out: it may never come.
    ArmTimeout();
    for (;;) {
        if (Cancelled || DataSocketCount < 1)
            return cancelled();
        const DataLink link = DataLinkState();
        if (link == DataLink::Up)
            break;
        if (link == DataLink::Failed) {
            SetLastError(DataLinkFailedKind(), 500, DataLinkFailedText(), command);
            return failAnswered();
        }
        if (link == DataLink::Gone) {
            recordCut(QStringLiteral(" failed: the data connection closed before the upload "
                                     "began."));
            return fail();
        }
        if (TimedOut) {
            SetLastError(FailureKind::TimedOut, 500, DataLinkMissingText(command), command);
            return failAnswered();
        }
        host::PumpEvents();
        if (!TakeTransferReply(command))
            return fail();
    }

    // The file goes out in small chunks, one at a time: let the system join
    // them into full segments instead of sending each on its own.
    Winsock[DataSocketCount].SetSendCoalescing(true);
    // A stream's source wakes a step that waits for its next bytes, or for
    // its end; the connections go with this upload.
    QObject watch;
    if (stream) {
        d->streamWaiting = false;
        QIODevice *source = d->streamSource;
        const auto wake = [this] {
            Dispatch([this] {
                if (d->streaming && std::exchange(d->streamWaiting, false) && DataSocketCount >= 1
                    && Winsock.IsLoaded(DataSocketCount) && d->dataRole.kind == DataRole::Sender)
                    SendCompleteStep(DataSocketCount);
            });
        };
        connect(source, &QIODevice::readyRead, &watch, wake, Qt::QueuedConnection);
        connect(source, &QIODevice::readChannelFinished, &watch, wake, Qt::QueuedConnection);
        connect(source, &QIODevice::aboutToClose, &watch, wake, Qt::QueuedConnection);
        connect(source, &QObject::destroyed, &watch, wake, Qt::QueuedConnection);
    }
    // The first chunk goes now; the send-complete step sends each next one
    // (or finishes an empty file at once).
    SendCompleteStep(DataSocketCount);

    for (;;) {
        if (SendDone)
            break;
        if (Cancelled || DataSocketCount < 1)
            return cancelled();
        if (d->dataFailed && stream) {
            // The source failed and the data connection was closed: the
            // server answers that at once, and may answer a next command
            // before it (pyftpdlib does), so its closing reply is awaited
            // here rather than left owed. The failure stays the source's.
            const QString why = m_lastText;
            ReleaseDataSocket();
            AwaitClosingReply(command);
            SetLastError(FailureKind::LocalFile, 500, why, command);
            return false;
        }
        if (d->dataFailed)
            return failAnswered();
        if (Winsock[DataSocketCount].State() != host::SocketElement::StateConnected) {
            recordCut(QStringLiteral(" failed: the server closed the data connection before "
                                     "the whole file was sent."));
            return failAnswered();
        }
        if (TimedOut) {
            // Nothing was taken for a whole time-out: the server stopped reading.
            SetLastError(FailureKind::TimedOut, 500,
                command + QStringLiteral(" stalled: no data for ") + TimeOutText()
                    + QStringLiteral(", ") + QString::number(SendPosition - 1)
                    + (stream ? QString() : QStringLiteral(" of ") + QString::number(SendFileSize))
                    + QStringLiteral(" bytes sent."),
                command);
            return failAnswered();
        }
        host::PumpEvents();
        if (!TakeTransferReply(command))
            return fail();
    }

    ReleaseDataSocket();
    CloseUploadFile();
    // A refused upload keeps its refusal in the store: no PWD to overwrite it.
    if (!AwaitClosingReply(command))
        return false;
    // The control asks PWD after every upload; a session's job has no use
    // for the answer, so it saves the round trip.
    if (!d->jobMode)
        SendCommand(QStringLiteral("PWD"), QString(), 257);
    return Succeed();
}

void SessionCore::CloseUploadFile()
{
    const int file = d->uploadFile;
    d->uploadFile = 0;
    if (file != 0)
        host::CloseFile(file);
}

void SessionCore::FinishUpload(int Index)
{
    Winsock[Index].Close();
    CloseUploadFile();
    SendDone = true;
}

void SessionCore::SendCompleteStep(int Index)
{
    if (SendDone || !Winsock.IsLoaded(Index))
        return;
    TickCount = 0; // the last chunk went out: the stall count starts again
    host::SocketElement &data = Winsock[Index];
    const int file = d->dataRole.file;
    const qint64 length = d->dataRole.bytes;
    const quint32 role = d->dataRoleSerial;

    auto stop = [&](const QString &why) {
        SetLastError(
            FailureKind::LocalFile, 500, QStringLiteral("STOR stopped: ") + why, d->sendCommand);
        d->dataFailed = true;
        data.Close();
    };

    if (d->streaming) {
        // One block in flight at a time: each step reads what the source
        // has (at most a block), or waits for it, or ends at its end.
        QIODevice *source = d->streamSource;
        if (!source || !source->isOpen())
            return stop(QStringLiteral("the source device was closed before its end, after ")
                + QString::number(SendPosition - 1) + QStringLiteral(" bytes."));
        if (Pacing()
            && PacedShare(SessionChunk, [this, Index] { SendCompleteStep(Index); }) < SessionChunk)
            return;
        QByteArray block(SessionChunk, Qt::Uninitialized);
        const qint64 got = source->read(block.data(), SessionChunk);
        if (got > 0) {
            block.truncate(got);
            PacedMoved(got);
            data.SendData(block);
            SendPosition += got;
            emit Progress(SendPosition - 1, -1);
            return;
        }
        if (got < 0 && !d->streamEnded)
            return stop(QStringLiteral("the source device could not be read (")
                + source->errorString() + QStringLiteral(") after ")
                + QString::number(SendPosition - 1) + QStringLiteral(" bytes."));
        const bool ended = source->isSequential() ? d->streamEnded : source->atEnd();
        if (ended) {
            FinishUpload(Index);
            return;
        }
        d->streamWaiting = true;
        return;
    }

    // Under RateLimit the next block goes once its share is due; the pace
    // timer comes back here.
    const qint64 next = d->nextChunk <= ChunkCount ? qint64(ChunkSize)
        : (length != ChunkSize && !RemainderSent)  ? qint64(RemainderBytes)
                                                   : 0;
    if (next > 0 && Pacing() && PacedShare(next, [this, Index] { SendCompleteStep(Index); }) < next)
        return;
    PacedMoved(next);

    try {
        if (d->nextChunk <= ChunkCount) {
            const QByteArray block = host::ReadBlock(file, SendPosition, ChunkSize);
            if (block.size() != ChunkSize)
                return stop(QStringLiteral("the local file became shorter during the upload."));
            data.SendData(block);
            SendPosition += ChunkSize;
            ++d->nextChunk;
            ChunkIndex = qint16(qMin<qint64>(d->nextChunk, 32767));
            emit Progress(SendPosition - 1, SendFileSize);
            qint32 sent = SaturateToInt32(SendPosition - 1);
            qint32 total = SaturateToInt32(SendFileSize);
            emit SendProgress(sent, total);
        } else if (length != ChunkSize && !RemainderSent) {
            const QByteArray block = host::ReadBlock(file, SendPosition, RemainderBytes);
            if (block.size() != RemainderBytes)
                return stop(QStringLiteral("the local file became shorter during the upload."));
            if (!block.isEmpty())
                data.SendData(block);
            CloseUploadFile();
            RemainderSent = true;
            emit Progress(SendFileSize, SendFileSize);
            qint32 sent = SaturateToInt32(SendFileSize);
            qint32 total = SaturateToInt32(SendFileSize);
            emit SendProgress(sent, total);
            // An empty final chunk is never reported sent: finish now.
            if (block.isEmpty() && !SendDone && Winsock.IsLoaded(Index)
                && d->dataRoleSerial == role)
                FinishUpload(Index);
        } else {
            FinishUpload(Index);
        }
    } catch (const host::RuntimeError &error) {
        if (Winsock.IsLoaded(Index))
            stop(QStringLiteral("the local file could not be read (") + error.description()
                + QStringLiteral(")."));
    }
}

} // namespace ferrow
