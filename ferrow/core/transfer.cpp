// SPDX-License-Identifier: Apache-2.0
// What every transfer and listing shares: the data socket prepared and
// tagged, the transfer command with its preliminary reply, the data phase
// in which each reply is judged as it arrives, stalls, the closing reply,
// and the refusals of a resume.
#include "ferrow/core/listingparse.h"
#include "ferrow/core/sessioncore_p.h"

#include "host/filetable.h"
#include "host/runtime.h"

namespace ferrow {

bool SessionCore::BeginTransfer(const QString &Operation, const QString &RemoteDirectory,
    const QString &RemoteFileName, const QString &LocalfileName)
{
    BeginOperation();
    return RequireConnection(Operation)
        && !RefuseLineBreaks(Operation, {&RemoteDirectory, &RemoteFileName, &LocalfileName});
}

bool SessionCore::ControlConnectionUp()
{
    return Winsock[0].State() == host::SocketElement::StateConnected;
}

bool SessionCore::RefuseAsciiResume(const QString &Operation, const QString &FileName)
{
    SetLastError(FailureKind::InvalidArgument, 500,
        Operation + QStringLiteral(" refused: ") + FileName
            + QStringLiteral(" cannot be resumed in ASCII mode (line-end conversion changes "
                             "the offsets); it was not overwritten."));
    return false;
}

bool SessionCore::RefuseLongerTarget(const QString &Operation, const QString &Which,
    const QString &FileName, qint64 Has, qint64 Source)
{
    SetLastError(FailureKind::InvalidArgument, 500,
        Operation + QStringLiteral(" refused: the ") + Which + QChar(' ') + FileName
            + QStringLiteral(" holds ") + QString::number(Has)
            + QStringLiteral(" bytes, more than the ") + QString::number(Source)
            + (Which.startsWith(QLatin1String("local")) ? QStringLiteral(" of the remote file")
                                                        : QStringLiteral(" of the local file"))
            + QStringLiteral("; it was not overwritten."));
    return false;
}

bool SessionCore::SendTransferCommand(
    const QString &Command, const QString &Argument, bool RaiseSent)
{
    if (RefuseLineBreak(Command, Argument))
        return false;
    d->closingCode = 0;
    d->closingOwed = false;
    d->rangeCut = false;
    ArmTimeout();
    if (RaiseSent)
        ReplyCode = 0;
    d->transferSerial = ReplySerial;
    SendLine(Argument.isEmpty() ? Command : Command + QChar(' ') + Argument);
    for (;;) {
        if (!AwaitReply(Command, d->transferSerial))
            return false;
        d->transferSerial = ReplySerial;
        const qint16 code = ReplyCode;
        if (code == 0)
            continue;
        if (code >= 100 && code < 200) {
            d->closingOwed = true;
            break;
        }
        // A server may skip the preliminary reply; its closing one then came first.
        if (code >= 200 && code < 300) {
            d->closingCode = code;
            break;
        }
        SetLastError(
            RefusalKind(Command), code, Command + QStringLiteral(" command failed."), Command);
        return false;
    }
    // The data connection's TLS handshake starts only now: a server takes
    // it only after it has answered the transfer command.
    BeginDataTls(true);
    if (RaiseSent) {
        QString sent = Command + QChar(' ') + Argument;
        emit CommandSentToServer(sent);
    }
    return true;
}

bool SessionCore::PrepareTransferSocket(DataRole::Kind Kind, qint64 Bytes, int &FileNumber)
{
    if (!OpenDataConnection({Kind, qint16(host::FreeFileNumber()), Bytes}))
        return false;
    FileNumber = RetagWithFreeFileNumber(Bytes);
    return true;
}

int SessionCore::RetagWithFreeFileNumber(qint64 Bytes)
{
    // Something may have opened a file while the server answered (file
    // numbers are shared by every engine of the process): the tag names the
    // number the local file is really opened under, taken with nothing
    // pumped before the open.
    const int number = host::FreeFileNumber();
    SetDataRole({d->dataRole.kind, qint16(number), Bytes});
    Winsock[DataSocketCount].SetTag(RoleTagText(d->dataRole));
    return number;
}

bool SessionCore::TakeTransferReply(const QString &Command)
{
    if (ReplySerial == d->transferSerial)
        return true;
    d->transferSerial = ReplySerial;
    const qint16 code = ReplyCode;
    if (code >= 200)
        d->closingOwed = false;
    // A range that has all its bytes closed the data connection itself; the
    // server's 426 for that is no failure.
    if (code >= 400 && !d->rangeCut) {
        SetLastError(FailureKind::ServerRefusal, code, Command + QStringLiteral(" command failed."),
            Command);
        return false;
    }
    if (code >= 200 && d->closingCode == 0)
        d->closingCode = code;
    return true;
}

bool SessionCore::AwaitClosingReply(const QString &Command)
{
    if (!TakeTransferReply(Command))
        return false;
    if (d->closingCode != 0)
        return true;
    ArmTimeout();
    for (;;) {
        if (!AwaitReply(Command, d->transferSerial)) {
            d->closingOwed = false; // owed now, or the connection is gone
            return false;
        }
        if (!TakeTransferReply(Command))
            return false;
        if (d->closingCode != 0)
            return true;
    }
}

void SessionCore::AbandonClosingReply()
{
    // The transfer ended on our side (a cancel, a stall, a local failure)
    // before the server's closing reply (226, 426 ...). That reply is owed:
    // when it comes it is taken as the transfer's, never as the answer to
    // the next command, and nobody has to wait for it now.
    if (!d->closingOwed)
        return;
    d->closingOwed = false;
    if (Winsock[0].State() == host::SocketElement::StateConnected)
        ++d->owedReplies;
}

SessionCore::DataWait SessionCore::AwaitIncomingData(const QString &Command, bool Receiver)
{
    // The time-out bounds the wait for the server's connection and, once
    // data flows, every pause in it: each block that arrives starts the
    // count again, so a slow transfer that moves is never cut.
    ArmTimeout();
    bool drained = false;
    for (;;) {
        if (Receiver && TransferDone)
            return DataWait::Ended;
        if (DataSocketCount < 1 || !Winsock.IsLoaded(1))
            return DataWait::Aborted;
        const DataLink link = DataLinkState();
        if (link == DataLink::Failed) {
            SetLastError(DataLinkFailedKind(), 500, DataLinkFailedText(), Command);
            return DataWait::NoConnection;
        }
        if (link == DataLink::Gone) {
            // Bytes still buffered when the peer closed are taken once (never
            // bytes of a data connection that was to be encrypted and is not).
            const qint64 buffered = Winsock[1].BytesReceived();
            // A paced download takes them share by share, waiting between;
            // one into a device, as the device takes them.
            const bool paced = Receiver && (Pacing() || d->localDevice);
            if (buffered > 0 && (!drained || paced) && DataBytesReadable(1)) {
                drained = true;
                if (paced && (d->paceTimer.isActive() || d->deviceHold)) {
                    host::PumpEvents();
                    continue;
                }
                const qint32 count = SaturateToInt32(buffered);
                if (Receiver)
                    ReceiveBlock(count);
                else
                    ListingBranch(count);
                continue;
            }
            if (DataCutWithoutTlsClose(Command, Receiver))
                return DataWait::NoConnection;
            return DataWait::Ended;
        }
        if (TimedOut) {
            if (link == DataLink::Waiting) {
                SetLastError(FailureKind::TimedOut, 500, DataLinkMissingText(Command), Command);
                return DataWait::NoConnection;
            }
            return DataWait::Stalled;
        }
        host::PumpEvents();
        if (!TakeTransferReply(Command))
            return DataWait::Refused;
    }
}

} // namespace ferrow
