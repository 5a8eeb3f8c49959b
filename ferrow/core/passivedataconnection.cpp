// SPDX-License-Identifier: Apache-2.0
// The passive data connection: asking the server for a port with EPSV (or
// PASV, once learnt), connecting to the control connection's peer on it, and
// waiting for that connection when it was started early.
#include "ferrow/core/passivedataconnection.h"

#include "host/runtime.h"

namespace ferrow {

void PassiveDataConnection::Forget()
{
    m_passiveCommand = Command::Unknown;
}

bool PassiveDataConnection::OpensEarly() const
{
    return c.SizeAnswers();
}

QString PassiveDataConnection::CommandVerb() const
{
    return m_passiveCommand == Command::Pasv ? QStringLiteral("PASV") : QStringLiteral("EPSV");
}

bool PassiveDataConnection::AskPort(qint32 &Port)
{
    const bool ipv6 = c.ControlIsIPv6();
    auto replyShown = [this] { return c.ReplyText().trimmed(); };
    auto noUsablePort = [&](const QString &Verb) {
        c.SetLastError(FailureKind::Protocol, 500,
            Verb + QStringLiteral(" reply names no usable port: ") + replyShown(), Verb);
        return false;
    };
    if (m_passiveCommand != Command::Pasv) {
        if (c.SendCommand(QStringLiteral("EPSV"), QString(), 229)) {
            Port = EpsvReplyPort(c.ReplyText());
            if (Port == 0)
                return noUsablePort(QStringLiteral("EPSV"));
            m_passiveCommand = Command::Epsv;
            return true;
        }
        const qint16 code = c.ReplyCode();
        if (code == 0)
            return false; // timed out or closed: recorded
        const bool refused = code == 500 || code == 501 || code == 502;
        if (!refused || ipv6 || m_passiveCommand == Command::Epsv) {
            c.SetLastError(FailureKind::ServerRefusal, code,
                QStringLiteral("EPSV command failed")
                    + (ipv6 && refused ? QStringLiteral(" (passive mode over IPv6 needs EPSV): ")
                                       : QStringLiteral(": "))
                    + replyShown(),
                QStringLiteral("EPSV"));
            return false;
        }
        // This server has no EPSV: PASV from now on.
        m_passiveCommand = Command::Pasv;
    }
    if (!c.SendCommand(QStringLiteral("PASV"), QString(), 227)) {
        if (c.ReplyCode() != 0)
            c.SetLastError(FailureKind::ServerRefusal, c.ReplyCode(),
                QStringLiteral("PASV command failed: ") + replyShown(), QStringLiteral("PASV"));
        return false;
    }
    Port = PasvReplyPort(c.ReplyText());
    return Port != 0 || noUsablePort(QStringLiteral("PASV"));
}

bool PassiveDataConnection::Open(const QString &RoleTag, bool Early)
{
    m_dataLinkUp = false;
    m_dataLinkError.clear();
    m_dataTarget.clear();
    c.LoadDataSocket(RoleTag);
    qint32 port = 0;
    if (!AskPort(port))
        return false;
    if (!c.DataSocketLoaded())
        return true; // cancelled during the exchange
    // The server we talk to, whatever address a PASV reply names: a server
    // behind address translation names its private one, and a hostile one
    // could aim us at any host.
    const QString peer = c.Control().RemoteHostIP();
    m_dataTarget = (c.ControlIsIPv6() ? QStringLiteral("[") + peer + QChar(']') : peer) + QChar(':')
        + QString::number(port);
    host::SocketElement &data = c.Data();
    data.SetRemoteHost(peer);
    data.SetRemotePort(port);
    data.Connect();
    return Early || AwaitLink();
}

// Connected before the transfer command goes out, so that a refused or lost
// connection is reported as such, and never leaves a reply owed.
bool PassiveDataConnection::AwaitLink()
{
    c.ArmTimeout();
    for (;;) {
        if (!c.DataSocketLoaded())
            return true; // cancelled
        // TLS starts only after the transfer command's preliminary reply.
        switch (TcpLinkState()) {
        case DataLink::Up:
        case DataLink::Gone: // the transfer sees the early close
            return true;
        case DataLink::Failed:
            c.RecordLinkFailure(CommandVerb());
            return false;
        case DataLink::Waiting:
            break;
        }
        if (c.TimedOut()) {
            c.SetLastError(FailureKind::TimedOut, 500,
                QStringLiteral("Timed out: the data connection to ") + m_dataTarget
                    + QStringLiteral(" was not made within ") + c.TimeOutText() + QChar('.'),
                CommandVerb());
            return false;
        }
        host::PumpEvents();
    }
}

DataLink PassiveDataConnection::TcpLinkState()
{
    const qint16 state = c.Data().State();
    if (state == host::SocketElement::StateConnected)
        return DataLink::Up;
    if (m_dataLinkUp)
        return DataLink::Gone;
    if (!m_dataLinkError.isEmpty())
        return DataLink::Failed;
    switch (state) {
    case host::SocketElement::StateResolvingHost:
    case host::SocketElement::StateHostResolved:
    case host::SocketElement::StateConnecting:
        return DataLink::Waiting;
    default:
        return DataLink::Failed;
    }
}

QString PassiveDataConnection::FailedText() const
{
    return QStringLiteral("The data connection to ") + m_dataTarget
        + QStringLiteral(" could not be made (")
        + (m_dataLinkError.isEmpty() ? QStringLiteral("closed") : m_dataLinkError)
        + QStringLiteral(").");
}

void PassiveDataConnection::OnConnected()
{
    m_dataLinkUp = true;
}

bool PassiveDataConnection::OnError(const QString &description)
{
    // A connection that cannot be made ends its transfer.
    if (m_dataLinkUp)
        return false;
    m_dataLinkError = description;
    return true;
}

} // namespace ferrow
