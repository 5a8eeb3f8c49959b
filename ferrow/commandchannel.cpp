// The control connection: connecting and logging in, sending one command and
// judging its reply, raw commands, and taking in the server's replies.
#include "ferrow/engine.h"

#include "host/runtime.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QHostInfo>
#include <cmath>
#include <memory>

namespace ferrow {

namespace {

const QEvent::Type DeliverReplyEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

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
        m_assembler.Feed(Winsock[0].GetData());
        if (m_assembler.HasReply() && !m_deliveryPosted) {
            m_deliveryPosted = true;
            QCoreApplication::postEvent(this, new QEvent(DeliverReplyEvent));
        }
        return;
    }
    if (index != 1)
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
        Dispatch([this] { DeliverNextReply(); });
        return;
    }
    host::Control::customEvent(event);
}

void engine::DeliverNextReply()
{
    m_deliveryPosted = false;
    if (!m_assembler.HasReply())
        return;
    const QByteArray reply = m_assembler.TakeReply();
    // Posted before the reply is handed over, so that a method the host
    // starts from ServerResponse still receives its own replies.
    if (m_assembler.HasReply()) {
        m_deliveryPosted = true;
        QCoreApplication::postEvent(this, new QEvent(DeliverReplyEvent));
    }
    ApplyReply(reply);
}

void engine::ApplyReply(const QByteArray &reply)
{
    // A reply that is not valid UTF-8 is taken byte by byte, so nothing is lost.
    QString text;
    if (m_utf8InUse) {
        text = QString::fromUtf8(reply);
        if (text.toUtf8() != reply)
            text.clear();
    }
    if (text.isEmpty())
        text = QString::fromLatin1(reply);
    const qint16 code = ReplyCodeOf(text);
    ++ReplySerial;
    ReplyCode = code;
    ReplyText = text;
    QString copy = text;
    emit ServerResponse(copy);
    if (code == 220)
        GreetingReceived = true;
}

void engine::ResetReplyStream()
{
    // A delivery already posted stays marked as posted until it runs, so a
    // new reply never gets a second delivery event in the same pass.
    m_assembler.Clear();
}

bool engine::WaitForReply(quint32 afterSerial)
{
    while (ReplySerial == afterSerial && !TimedOut)
        host::PumpEvents();
    return ReplySerial != afterSerial;
}

// ---- socket handlers ----

void engine::OnSocketConnect(int index)
{
    if (index == 0)
        Connected = true;
}

void engine::OnSocketClose(int index)
{
    // The server ended the control connection: nothing more can be sent.
    if (index == 0)
        Connected = false;
}

void engine::OnSocketError(
    int, qint16, QString &, qint32, const QString &, const QString &, qint32, bool &)
{
    // Socket errors are not acted on: every wait ends by its reply or its time-out.
}

// ---- commands ----

void engine::SendLine(const QString &line)
{
    if (m_utf8InUse)
        Winsock[0].SendData(line.toUtf8() + LineEnd.toLatin1());
    else
        Winsock[0].SendData(line + LineEnd);
}

QString engine::WireForm(const QString &text) const
{
    return m_utf8InUse ? QString::fromLatin1(text.toUtf8()) : text;
}

bool engine::NegotiateUtf8()
{
    ArmTimeout();
    ReplyText.clear();
    const quint32 serial = ReplySerial;
    SendLine(QStringLiteral("FEAT"));
    if (!WaitForReply(serial)) {
        SetLastError(500, QStringLiteral("Timed out on FEAT command."));
        return false;
    }
    bool listed = false;
    if (ReplyCode == 211) {
        for (const QString &line : ReplyText.split(LineEnd)) {
            if (line.trimmed().compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0)
                listed = true;
        }
    }
    if (!listed)
        return true;
    const quint32 optsSerial = ReplySerial;
    SendLine(QStringLiteral("OPTS UTF8 ON"));
    if (!WaitForReply(optsSerial)) {
        SetLastError(500, QStringLiteral("Timed out on OPTS command."));
        return false;
    }
    m_utf8InUse = true;
    return true;
}

bool engine::HasLineBreak(const QString &text)
{
    return text.contains(QChar(13)) || text.contains(QChar(10));
}

bool engine::RefuseLineBreak(const QString &Command, const QString &Argument)
{
    if (!HasLineBreak(Command) && !HasLineBreak(Argument))
        return false;
    SetLastError(500,
        Command.simplified()
            + QStringLiteral(" command refused: a line break in a command or "
                             "its argument would start another command."));
    return true;
}

bool engine::SendCommand(const QString &Command, const QString &Argument, qint16 ExpectedCode)
{
    if (RefuseLineBreak(Command, Argument))
        return false;

    ArmTimeout();
    ReplyCode = 0;
    SendLine(Argument.isEmpty() ? Command : Command + QChar(' ') + Argument);

    while (ReplyCode == 0 && !TimedOut)
        host::PumpEvents();

    if (TimedOut) {
        SetLastError(500, QStringLiteral("Timed out on ") + Command + QStringLiteral(" command."));
        return false;
    }
    const qint16 received = ReplyCode;
    if (ExpectedCode == -1 || ExpectedCode == received) {
        QString sent = Command + QChar(' ') + Argument;
        emit CommandSentToServer(sent);
        return true;
    }
    SetLastError(received, Command + QStringLiteral(" command failed."));
    return false;
}

bool engine::ResolveIPv4(const QString &hostName, QString &address)
{
    address.clear();
    auto noIPv4 = [&] {
        SetLastError(1510,
            QStringLiteral("Connection Request Failed: ") + hostName
                + QStringLiteral(" has no IPv4 address, and the data connections "
                                 "of this control need IPv4."));
        return false;
    };

    QHostAddress literal;
    if (literal.setAddress(hostName)) {
        bool isV4 = false;
        const quint32 v4 = literal.toIPv4Address(&isV4);
        if (!isV4)
            return noIPv4();
        address = QHostAddress(v4).toString();
        return true;
    }

    // The name is looked up in the background while the connect wait's ticks run.
    struct Lookup
    {
        bool done = false;
        QHostInfo info;
    };
    auto lookup = std::make_shared<Lookup>();
    const int id = QHostInfo::lookupHost(hostName, this, [lookup](const QHostInfo &info) {
        lookup->info = info;
        lookup->done = true;
    });
    while (!lookup->done && !TimedOut)
        host::PumpEvents();
    if (!lookup->done) {
        QHostInfo::abortHostLookup(id);
        return true;
    }
    const QList<QHostAddress> addresses = lookup->info.addresses();
    for (const QHostAddress &candidate : addresses) {
        bool isV4 = false;
        const quint32 v4 = candidate.toIPv4Address(&isV4);
        if (isV4) {
            address = QHostAddress(v4).toString();
            return true;
        }
    }
    // A name that does not resolve is left to the socket, which fails like
    // an unreachable server; a name with IPv6 addresses only is refused.
    if (addresses.isEmpty())
        return true;
    return noIPv4();
}

bool engine::Connect()
{
    if (Connected)
        return false;
    ClearLastError();

    const QString user = m_UserName.toString();
    const QString password = m_Password.toString();
    if (HasLineBreak(user) || HasLineBreak(password)) {
        SetLastError(500,
            QStringLiteral("Login refused: a line break in the user name or "
                           "password would start another command."));
        return false;
    }

    ArmTimeout();
    ResetReplyStream();
    m_utf8InUse = m_Utf8Names == 1;
    auto giveUp = [this](bool connectionTimedOut) {
        if (connectionTimedOut)
            SetLastError(1510, QStringLiteral("Connection Request TimedOut"));
        Connected = false;
        Winsock[0].Close();
        return false;
    };
    auto loggedIn = [&] {
        if (m_Utf8Names != 2)
            return true;
        const bool answered = NegotiateUtf8();
        Timer1.SetEnabled(false);
        return answered || giveUp(false);
    };

    if (Winsock[0].State() != 0)
        Winsock[0].Close();
    QString address;
    if (!ResolveIPv4(m_RemoteHost, address)) {
        Timer1.SetEnabled(false);
        return false;
    }
    Winsock[0].SetRemoteHost(address.isEmpty() ? m_RemoteHost : address);
    Winsock[0].SetRemotePort(m_RemotePort);
    Winsock[0].Connect();

    while (!Connected && !TimedOut)
        host::PumpEvents();
    if (TimedOut)
        return giveUp(true);

    while (!GreetingReceived && !TimedOut)
        host::PumpEvents();
    if (TimedOut)
        return giveUp(true);

    SendCommand(QStringLiteral("USER"), user, 331);
    if (ReplyCode == 230 && !TimedOut) {
        // Logged in by USER alone: a PASS now would draw a reply that no
        // command awaits.
        Timer1.SetEnabled(false);
        return loggedIn();
    }

    // PASS bypasses SendCommand so that the password never reaches
    // CommandSentToServer; the USER step's ticks go on counting.
    SendLine(QStringLiteral("PASS ") + password);
    // A server that closed the connection after its last reply cannot log us
    // in any more; its remaining replies are still taken before giving up.
    auto closedByServer
        = [this] { return !Connected && !m_assembler.HasReply() && !m_deliveryPosted; };
    while (ReplyCode != 230 && ReplyCode != 530 && !TimedOut && !closedByServer())
        host::PumpEvents();
    Timer1.SetEnabled(false);
    if (ReplyCode == 230)
        return loggedIn();
    SetLastError(ReplyCode, ReplyText + QChar(' ') + user);
    return giveUp(false);
}

bool engine::Execute(QString &CommandToSend, QString &Response)
{
    if (Winsock[0].State() != host::SocketElement::StateConnected) {
        Response = QStringLiteral("500 Not Connected!");
        return false;
    }
    if (HasLineBreak(CommandToSend)) {
        const QString why = QStringLiteral("Command refused: a line break in it would start "
                                           "another command.");
        Response = QStringLiteral("500 ") + why;
        SetLastError(500, why);
        return false;
    }

    ReplyCode = 0;
    ReplyText.clear();
    TimedOut = false;
    Timer1.SetEnabled(true);
    SendLine(CommandToSend);

    while (ReplyText.isEmpty() && !TimedOut)
        host::PumpEvents();
    Timer1.SetEnabled(false);

    if (TimedOut) {
        Response = QStringLiteral("500 Server Timed Out.");
        return false;
    }
    Response = ReplyText;
    return true;
}

bool engine::Disconnect()
{
    if (!Connected)
        return true;
    // QUIT is not awaited. A connection the server has closed gets no QUIT.
    if (Winsock[0].State() == host::SocketElement::StateConnected)
        SendLine(QStringLiteral("QUIT"));
    Winsock[0].Close();
    Connected = false;
    return true;
}

} // namespace ferrow
