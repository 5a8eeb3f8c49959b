// The control connection: sending one command and judging its reply, the
// waits for replies and the replies still owed, raw commands, and taking in
// the server's replies. The login is in login.cpp.
#include "ferrow/engine_p.h"

#include "host/runtime.h"

#include <QCoreApplication>
#include <QEvent>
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

void engine::OnSocketDataArrival(int index, qint32 bytesTotal)
{
    if (index == 0) {
        d->assembler.Feed(Winsock[0].GetData());
        if (d->assembler.HasReply() && !d->deliveryPosted)
            PostDelivery();
        return;
    }
    if (index != 1 || !DataBytesReadable(index))
        return;
    const QString tag = Winsock[1].Tag();
    if (tag.contains(QStringLiteral("File Receiver")))
        ReceiveBlock(bytesTotal);
    else if (tag.contains(QStringLiteral("Lister")))
        ListingBranch(bytesTotal);
}

void engine::customEvent(QEvent *event)
{
    if (event->type() == DeliverReplyEvent) {
        if (static_cast<DeliverReply *>(event)->serial == d->deliverySerial)
            Dispatch([this] { DeliverNextReply(); });
        return;
    }
    host::Control::customEvent(event);
}

void engine::PostDelivery()
{
    d->deliveryPosted = true;
    QCoreApplication::postEvent(this, new DeliverReply(++d->deliverySerial));
}

void engine::DeliverNextReply()
{
    d->deliveryPosted = false;
    if (!d->assembler.HasReply())
        return;
    const QByteArray reply = d->assembler.TakeReply();
    // Posted before the reply is handed over, so that a method the host
    // starts from ServerResponse still receives its own replies.
    if (d->assembler.HasReply())
        PostDelivery();
    ApplyReply(reply);
}

void engine::ApplyReply(const QByteArray &reply)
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
    const qint16 code = ReplyCodeOf(text);
    if (d->owedReplies > 0) {
        // The late answer of a command whose wait has ended: it is that
        // command's, so it answers nothing that is waiting now.
        if (code >= 200 && code < 600)
            --d->owedReplies;
        QString copy = text;
        emit ServerResponse(copy);
        return;
    }
    ++ReplySerial;
    ReplyCode = code;
    ReplyText = text;
    if (code == 220)
        GreetingReceived = true;
    QString copy = text;
    emit ServerResponse(copy);
}

void engine::ResetReplyStream()
{
    // A delivery already posted stays marked as posted until it runs, so a
    // new reply never gets a second delivery event in the same pass.
    d->assembler.Clear();
    d->owedReplies = 0;
}

engine::ReplyWait engine::WaitForReply(quint32 afterSerial)
{
    for (;;) {
        if (ReplySerial != afterSerial)
            return ReplyWait::Arrived;
        if (TimedOut)
            return ReplyWait::TimedOut;
        if (d->connecting && d->connectCancelled)
            return ReplyWait::Cancelled;
        // Gone, and nothing it sent is still waiting to be delivered.
        if (Winsock[0].State() != host::SocketElement::StateConnected && !d->assembler.HasReply()
            && !d->deliveryPosted)
            return ReplyWait::Closed;
        if (d->deliveryPosted && d->assembler.HasReply()) {
            // The reply is here already: the waiting method takes it now
            // rather than one pass later, and the posted delivery is void.
            ++d->deliverySerial;
            Dispatch([this] { DeliverNextReply(); });
            continue;
        }
        host::PumpEvents();
    }
}

void engine::GiveUpOnReply(const QString &Command, bool Record)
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
    if (Record)
        SetLastError(FailureKind::TimedOut, 500,
            QStringLiteral("Timed out on ") + Command + QStringLiteral(" command."), Command);
}

bool engine::AwaitReply(const QString &Command, quint32 afterSerial)
{
    switch (WaitForReply(afterSerial)) {
    case ReplyWait::Arrived:
        return true;
    case ReplyWait::TimedOut:
        GiveUpOnReply(Command, true);
        return false;
    case ReplyWait::Closed:
        Connected = false;
        SetLastError(FailureKind::Network, 500,
            QStringLiteral("Connection closed by the server before it answered the ") + Command
                + QStringLiteral(" command."),
            Command);
        return false;
    case ReplyWait::Cancelled:
        // Connect closes the connection, so nothing stays owed.
        SetLastError(
            FailureKind::Cancelled, 1510, QStringLiteral("Connection Request Cancelled"), Command);
        return false;
    }
    return false;
}

bool engine::AwaitFinalReply(const QString &Command, quint32 afterSerial)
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

void engine::OnSocketConnect(int index)
{
    if (index == 0)
        Connected = true;
    else if (index == 1)
        d->data->OnConnected();
}

void engine::OnSocketClose(int index)
{
    // The server ended the control connection: nothing more can be sent.
    if (index == 0)
        Connected = false;
}

void engine::OnSocketError(int index, qint16 number, QString &description, qint32, const QString &,
    const QString &, qint32, bool &)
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

void engine::SendLine(const QString &line)
{
    if (d->utf8InUse)
        Winsock[0].SendData(line.toUtf8() + LineEnd.toLatin1());
    else
        Winsock[0].SendData(line + LineEnd);
}

QString engine::WireForm(const QString &text) const
{
    return d->utf8InUse ? QString::fromLatin1(text.toUtf8()) : text;
}

bool engine::HasLineBreak(const QString &text)
{
    return text.contains(QChar(13)) || text.contains(QChar(10));
}

bool engine::RefuseLineBreak(const QString &Command, const QString &Argument)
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

bool engine::RefuseLineBreaks(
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

bool engine::SendCommand(const QString &Command, const QString &Argument, qint16 ExpectedCode)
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

bool engine::SendTypeCommand(const QString &Command, const QString &Argument, QChar Type)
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

bool engine::Execute(QString &CommandToSend, QString &Response)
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
        Response = ReplyText;
        return true;
    case ReplyWait::TimedOut:
        GiveUpOnReply(CommandToSend.section(QChar(' '), 0, 0), false);
        NoteFailure(FailureKind::TimedOut, CommandToSend);
        Response = QStringLiteral("500 Server Timed Out.");
        return false;
    case ReplyWait::Closed:
        Connected = false;
        NoteFailure(FailureKind::Network, CommandToSend);
        Response = QStringLiteral("500 Connection closed by the server.");
        return false;
    case ReplyWait::Cancelled:
        NoteFailure(FailureKind::Cancelled, CommandToSend);
        Response = QStringLiteral("500 Connection Request Cancelled");
        return false;
    }
    return false;
}

} // namespace ferrow
