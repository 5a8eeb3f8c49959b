// SPDX-License-Identifier: Apache-2.0
// The control connection: sending one command and judging its reply, the
// waits for replies and the replies still owed, raw commands, and taking in
// the server's replies. The login is in login.cpp.
#include "ferrow/core/sessioncore_p.h"

#include "host/runtime.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <cmath>

namespace ferrow {

namespace {

const QEvent::Type DeliverReplyEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Delivers the next reply; void when its serial is no longer the engine's
// (a waiting method took the reply first).
struct DeliverReply : QEvent
{
    explicit DeliverReply(quint32 serial)
        : QEvent(DeliverReplyEvent)
        , serial(serial)
    { }
    const quint32 serial;
};

const QString LineEnd = QStringLiteral("\r\n");

// The numeric value of the first three characters of a reply; 0 when they do
// not spell a number that a 16-bit code can hold.
qint16 ReplyCodeOf(const QString &reply)
{
    const double value = host::ParseLeadingNumber(reply.left(3));
    if (!std::isfinite(value) || value < -32768.5 || value > 32767.5)
        return 0;
    return host::ToInt16(value);
}

} // namespace

// ---- replies ----

void SessionCore::OnSocketDataArrival(int index, qint32 bytesTotal)
{
    if (index == 0) {
        ReadControlBytes();
        return;
    }
    if (index != 1 || !DataBytesReadable(index))
        return;
    if (d->dataRole.kind == DataRole::Receiver)
        ReceiveBlock(bytesTotal);
    else if (d->dataRole.kind == DataRole::Lister)
        ListingBranch(bytesTotal);
}

void SessionCore::ReadControlBytes()
{
    // What does not fit stays with the socket (and the server's sending
    // backs up): a server flooding the connection with replies costs
    // bounded memory, and is read only as fast as its replies are taken.
    const qint64 room = d->assembler.Room();
    if (room > 0 && Winsock[0].BytesReceived() > 0) {
        Winsock[0].GetData(d->controlBytes, room);
        d->assembler.Feed(d->controlBytes);
    }
    d->controlReadHeld = Winsock[0].BytesReceived() > 0;
    if ((d->assembler.HasReply() || d->controlReadHeld) && !d->deliveryPosted)
        PostDelivery();
}

void SessionCore::customEvent(QEvent *event)
{
    if (event->type() == DeliverReplyEvent) {
        if (static_cast<DeliverReply *>(event)->serial == d->deliverySerial)
            Dispatch([this] { DeliverQueuedReplies(); });
        return;
    }
    QObject::customEvent(event);
}

void SessionCore::PostDelivery()
{
    d->deliveryPosted = true;
    QCoreApplication::postEvent(this, new DeliverReply(++d->deliverySerial));
}

void SessionCore::DeliverQueuedReplies()
{
    d->deliveryPosted = false;
    // Held bytes are read once per pass, so that the time-out's tick and
    // everything else still runs while a server floods.
    if (d->controlReadHeld)
        ReadControlBytes();
    // A handler of ServerResponse may delete the control.
    const QPointer<SessionCore> self(this);
    while (DeliverNextReply() && self) { }
}

bool SessionCore::DeliverNextReply()
{
    if (!d->assembler.HasReply())
        return false;
    bool fragment = false;
    const QByteArray reply = d->assembler.TakeReply(&fragment);
    // Posted before the reply is handed over, so that a method the host
    // starts from ServerResponse still receives its own replies.
    if ((d->assembler.HasReply() || d->controlReadHeld) && !d->deliveryPosted)
        PostDelivery();
    return ApplyReply(reply, fragment);
}

bool SessionCore::ApplyReply(const QByteArray &reply, bool Fragment)
{
    // A reply that is not valid UTF-8 is taken byte by byte, so nothing is lost.
    QString text;
    if (d->utf8InUse) {
        text = QString::fromUtf8(reply);
        if (text.toUtf8() != reply)
            text.clear();
    }
    if (text.isEmpty())
        text = QString::fromLatin1(reply);
    {
        QString copy = text;
        bool sent = false;
        emit WireLine(copy, sent);
    }
    if (!GreetingReceived)
        d->greetingBytes += reply.size();
    // The pieces of a reply too long to hold are raised as they come; only
    // the last one answers, with the code the first one began with.
    qint16 code = d->longReply ? d->longReplyCode : ReplyCodeOf(text);
    d->longReply = Fragment;
    d->longReplyCode = Fragment ? code : 0;
    if (Fragment) {
        QString copy = text;
        emit ServerResponse(copy);
        return true;
    }
    if (d->owedReplies > 0 || d->checkingStep) {
        // The late answer of a command whose wait has ended (or of the NOOP
        // that checks the step): it is that command's, so it answers
        // nothing that is waiting now.
        if (code >= 200 && code < 600) {
            if (d->owedReplies > 0)
                --d->owedReplies;
            ++d->paidWhileWaiting;
            d->lastPaidCode = code;
        }
        QString copy = text;
        emit ServerResponse(copy);
        return true;
    }
    d->paidWhileWaiting = 0;
    d->replyHasNul = reply.contains('\0');
    ++ReplySerial;
    ReplyCode = code;
    ReplyText = text;
    if (code == 220)
        GreetingReceived = true;
    QString copy = text;
    emit ServerResponse(copy);
    return code < 200;
}

void SessionCore::ResetReplyStream()
{
    // A delivery already posted stays marked as posted until it runs, so a
    // new reply never gets a second delivery event in the same pass.
    d->assembler.Clear();
    d->owedReplies = 0;
    d->controlReadHeld = false;
    d->longReply = false;
    d->paidWhileWaiting = 0;
    d->stepInDoubt = false;
    d->closedWhy.clear();
}

SessionCore::ReplyWait SessionCore::WaitForReply(quint32 afterSerial)
{
    for (;;) {
        if (ReplySerial != afterSerial)
            return ReplyWait::Arrived;
        if (TimedOut)
            return ReplyWait::TimedOut;
        if (d->connecting ? d->connectCancelled : d->callCancelled)
            return ReplyWait::Cancelled;
        // Gone, and nothing it sent is still waiting to be delivered.
        if (Winsock[0].State() != host::SocketElement::StateConnected && !d->assembler.HasReply()
            && !d->deliveryPosted && !d->controlReadHeld)
            return ReplyWait::Closed;
        if (TakeQueuedReply())
            continue;
        host::PumpEvents();
    }
}

bool SessionCore::TakeQueuedReply()
{
    if (!d->deliveryPosted || !d->assembler.HasReply())
        return false;
    // The reply is here already: the waiting method takes it now rather
    // than one pass later, and the posted delivery is void.
    d->deliveryPosted = false;
    ++d->deliverySerial;
    Dispatch([this] { DeliverNextReply(); });
    return true;
}

bool SessionCore::RestoreStep()
{
    if (!d->stepInDoubt || Winsock[0].State() != host::SocketElement::StateConnected)
        return true;
    d->stepInDoubt = false;
    // An earlier wait gave up after it had taken a reply as owed, and then
    // heard nothing: either that reply was the waiting command's own (the
    // server never answers the older command) or the waiting command's reply
    // is still to come. NOOP goes out, and every reply is the exchange's
    // until the owed ones and the NOOP's have come, which puts the channel
    // back in step at once. When fewer come and the last is a 200 followed by
    // a whole time-out of silence, that 200 was the NOOP's and the owed
    // replies never come. Anything else (silence, a last reply that cannot
    // be the NOOP's, more replies than commands) is a server out of step.
    const int owed = d->owedReplies;
    d->checkingStep = true;
    d->paidWhileWaiting = 0;
    d->lastPaidCode = 0;
    ArmTimeout();
    SendWire(QStringLiteral("NOOP"));
    while (d->paidWhileWaiting <= owed && !TimedOut) {
        if (Winsock[0].State() != host::SocketElement::StateConnected && !d->assembler.HasReply()
            && !d->deliveryPosted && !d->controlReadHeld)
            break;
        if (!TakeQueuedReply())
            host::PumpEvents();
    }
    d->checkingStep = false;
    const bool inStep = d->paidWhileWaiting == owed + 1
        || (TimedOut && d->paidWhileWaiting >= 1 && d->paidWhileWaiting <= owed
            && d->lastPaidCode == 200);
    d->paidWhileWaiting = 0;
    // The command that waits to go has its whole time-out.
    ArmTimeout();
    if (inStep) {
        d->owedReplies = 0;
        return true;
    }
    Winsock[0].Close();
    Connected = false;
    ResetReplyStream();
    d->closedWhy = QStringLiteral(
        "the server is out of step: after a command it never answered, its replies no longer "
        "match the commands sent (NOOP was not answered in turn), so the connection was closed.");
    return false;
}

void SessionCore::GiveUpOnReply(const QString &Command, bool Record)
{
    if (d->owedReplies > 0) {
        // Earlier replies are still owed and nothing came for a whole
        // time-out: which reply answers what can no longer be known, so the
        // connection is closed rather than guessed at.
        Winsock[0].Close();
        Connected = false;
        ResetReplyStream();
        if (Record)
            SetLastError(FailureKind::TimedOut, 500,
                QStringLiteral("Timed out on ") + Command
                    + QStringLiteral(" command; the server had not answered earlier commands "
                                     "either, so the connection was closed."),
                Command);
        return;
    }
    ++d->owedReplies;
    d->stepInDoubt = d->paidWhileWaiting > 0;
    if (Record)
        SetLastError(FailureKind::TimedOut, 500,
            QStringLiteral("Timed out on ") + Command + QStringLiteral(" command."), Command);
}

void SessionCore::OweCancelledReply()
{
    // The server still answers the command: its reply is taken by nobody
    // when it comes, as after a time-out, so the channel stays in step.
    ++d->owedReplies;
    d->stepInDoubt = d->paidWhileWaiting > 0;
}

void SessionCore::BeginCall()
{
    ++d->calls;
    if (d->calls == 1)
        d->callCancelled = false;
}

void SessionCore::EndCall()
{
    if (--d->calls == 0)
        d->callCancelled = false;
}

bool SessionCore::AwaitReply(const QString &Command, quint32 afterSerial)
{
    switch (WaitForReply(afterSerial)) {
    case ReplyWait::Arrived:
        if (!d->replyHasNul)
            return true;
        // No reply may hold a NUL (RFC 959 replies are text lines): one
        // that does is never taken, so its bytes cannot reach a later
        // command. A preliminary one still draws its final reply.
        if (ReplyCode >= 100 && ReplyCode < 200)
            ++d->owedReplies;
        SetLastError(FailureKind::Protocol, 500,
            QStringLiteral("The server's reply to ") + Command
                + QStringLiteral(" was refused: it holds a NUL byte."),
            Command);
        return false;
    case ReplyWait::TimedOut:
        GiveUpOnReply(Command, true);
        return false;
    case ReplyWait::Closed:
        Connected = false;
        if (!d->closedWhy.isEmpty()) {
            SetLastError(FailureKind::Protocol, 500,
                Command + QStringLiteral(" command not sent: ") + d->closedWhy, Command);
            d->closedWhy.clear();
            return false;
        }
        SetLastError(FailureKind::Network, 500,
            QStringLiteral("Connection closed by the server before it answered the ") + Command
                + QStringLiteral(" command."),
            Command);
        return false;
    case ReplyWait::Cancelled:
        if (d->connecting) {
            // Connect closes the connection, so nothing stays owed.
            SetLastError(FailureKind::Cancelled, 1510,
                QStringLiteral("Connection Request Cancelled"), Command);
            return false;
        }
        OweCancelledReply();
        SetLastError(FailureKind::Cancelled, 500,
            QStringLiteral("Cancelled while waiting for the reply to ") + Command
                + QStringLiteral("; that reply is skipped when it comes."),
            Command);
        return false;
    }
    return false;
}

bool SessionCore::AwaitFinalReply(const QString &Command, quint32 afterSerial)
{
    for (;;) {
        if (!AwaitReply(Command, afterSerial))
            return false;
        afterSerial = ReplySerial;
        // Preliminary replies, and lines that carry no code, are not the answer.
        if (ReplyCode >= 200)
            return true;
    }
}

// ---- socket handlers ----

void SessionCore::OnSocketConnect(int index)
{
    if (index == 0)
        Connected = true;
    else if (index == 1)
        d->data->OnConnected();
}

void SessionCore::OnSocketClose(int index)
{
    // The server ended the control connection: nothing more can be sent.
    if (index == 0)
        Connected = false;
}

void SessionCore::OnSocketError(int index, qint16 number, QString &description, qint32,
    const QString &, const QString &, qint32, bool &)
{
    // A data connection of ours that cannot be made ends its transfer.
    if (index == 1 && d->data->OnError(description))
        return;
    // A control connection that cannot be made ends Connect at once, with
    // the cause; other socket errors end their waits by the socket's state.
    if (index != 0 || !d->connecting || Connected)
        return;
    const QString where
        = Winsock[0].RemoteHost() + QChar(':') + QString::number(Winsock[0].RemotePort());
    switch (number) {
    case 10061:
        d->connectFailure = QStringLiteral("Connection refused by ") + where;
        break;
    case 11001:
        d->connectFailure = QStringLiteral("Host not found: ") + m_RemoteHost;
        break;
    case 10065:
        d->connectFailure = QStringLiteral("No route to ") + where;
        break;
    default:
        d->connectFailure
            = QStringLiteral("Connection to ") + where + QStringLiteral(" failed: ") + description;
        break;
    }
}

// ---- commands ----

void SessionCore::SendLine(const QString &line)
{
    // QUIT ends the connection: nothing is left to bring in step.
    const bool quit = line.compare(QLatin1String("QUIT"), Qt::CaseInsensitive) == 0;
    if (!quit && !RestoreStep())
        return; // the connection is closed; the wait says why
    d->paidWhileWaiting = 0;
    SendWire(line);
}

void SessionCore::SendWire(const QString &line)
{
    {
        // The transcript never holds the password.
        const bool pass = line.left(5).compare(QLatin1String("PASS "), Qt::CaseInsensitive) == 0
            || line.compare(QLatin1String("PASS"), Qt::CaseInsensitive) == 0;
        QString shown = pass ? QStringLiteral("PASS ****") : line;
        bool sent = true;
        emit WireLine(shown, sent);
    }
    if (d->utf8InUse)
        Winsock[0].SendData(line.toUtf8() + LineEnd.toLatin1());
    else
        Winsock[0].SendData(line + LineEnd);
}

QString SessionCore::WireForm(const QString &text) const
{
    return d->utf8InUse ? QString::fromLatin1(text.toUtf8()) : text;
}

bool SessionCore::HasLineBreak(const QString &text)
{
    return text.contains(QChar(13)) || text.contains(QChar(10));
}

bool SessionCore::RefuseLineBreak(const QString &Command, const QString &Argument)
{
    if (!HasLineBreak(Command) && !HasLineBreak(Argument))
        return false;
    SetLastError(FailureKind::InvalidArgument, 500,
        Command.simplified()
            + QStringLiteral(" command refused: a line break in a command or "
                             "its argument would start another command."),
        Command);
    return true;
}

bool SessionCore::RefuseLineBreaks(
    const QString &Operation, std::initializer_list<const QString *> Texts)
{
    for (const QString *text : Texts) {
        if (HasLineBreak(*text)) {
            SetLastError(FailureKind::InvalidArgument, 500,
                Operation
                    + QStringLiteral(" refused: a line break in an argument would start "
                                     "another command."));
            return true;
        }
    }
    return false;
}

bool SessionCore::SendCommand(const QString &Command, const QString &Argument, qint16 ExpectedCode)
{
    if (RefuseLineBreak(Command, Argument))
        return false;

    ArmTimeout();
    ReplyCode = 0;
    const quint32 serial = ReplySerial;
    SendLine(Argument.isEmpty() ? Command : Command + QChar(' ') + Argument);
    if (!AwaitFinalReply(Command, serial))
        return false;

    const qint16 received = ReplyCode;
    if (ExpectedCode == -1 || ExpectedCode == received) {
        QString sent = Command + QChar(' ') + Argument;
        emit CommandSentToServer(sent);
        return true;
    }
    SetLastError(
        RefusalKind(Command), received, Command + QStringLiteral(" command failed."), Command);
    return false;
}

bool SessionCore::SendTypeCommand(const QString &Command, const QString &Argument, QChar Type)
{
    if (m_ReuseTransferType && d->acceptedType == Type)
        return true;
    // Until the server accepts it, the type in force is not known.
    d->acceptedType = QChar();
    if (!SendCommand(Command, Argument, 200))
        return false;
    d->acceptedType = Type;
    return true;
}

bool SessionCore::Execute(QString &CommandToSend, QString &Response)
{
    BeginOperation();
    if (Winsock[0].State() != host::SocketElement::StateConnected) {
        NoteFailure(FailureKind::Network);
        Response = QStringLiteral("500 Not Connected!");
        return false;
    }
    if (HasLineBreak(CommandToSend)) {
        const QString why = QStringLiteral("Command refused: a line break in it would start "
                                           "another command.");
        Response = QStringLiteral("500 ") + why;
        SetLastError(FailureKind::InvalidArgument, 500, why, CommandToSend);
        return false;
    }

    // A raw TYPE may set any type: the one in force is not known any more.
    if (CommandToSend.trimmed()
            .section(QChar(' '), 0, 0)
            .compare(QLatin1String("TYPE"), Qt::CaseInsensitive)
        == 0)
        d->acceptedType = QChar();
    ReplyCode = 0;
    ReplyText.clear();
    ArmTimeout();
    const quint32 serial = ReplySerial;
    SendLine(CommandToSend);
    const ReplyWait wait = WaitForReply(serial);
    Timer1.SetEnabled(false);

    switch (wait) {
    case ReplyWait::Arrived:
        // The first reply is handed back; when it is preliminary, the final
        // one is still to come and belongs to this command.
        if (ReplyCode >= 100 && ReplyCode < 200)
            ++d->owedReplies;
        if (d->replyHasNul) {
            NoteFailure(FailureKind::Protocol, CommandToSend);
            Response = QStringLiteral("500 Reply refused: it holds a NUL byte.");
            return false;
        }
        Response = ReplyText;
        return true;
    case ReplyWait::TimedOut:
        GiveUpOnReply(CommandToSend.section(QChar(' '), 0, 0), false);
        NoteFailure(FailureKind::TimedOut, CommandToSend);
        Response = QStringLiteral("500 Server Timed Out.");
        return false;
    case ReplyWait::Closed:
        Connected = false;
        if (!d->closedWhy.isEmpty()) {
            NoteFailure(FailureKind::Protocol, CommandToSend);
            Response = QStringLiteral("500 Command not sent: ") + d->closedWhy;
            d->closedWhy.clear();
            return false;
        }
        NoteFailure(FailureKind::Network, CommandToSend);
        Response = QStringLiteral("500 Connection closed by the server.");
        return false;
    case ReplyWait::Cancelled:
        NoteFailure(FailureKind::Cancelled, CommandToSend);
        if (d->connecting) {
            Response = QStringLiteral("500 Connection Request Cancelled");
            return false;
        }
        OweCancelledReply();
        Response = QStringLiteral("500 Cancelled before the reply came.");
        return false;
    }
    return false;
}

} // namespace ferrow
