// Data connections: the active strategy (a listening data socket per
// transfer, announced with PORT or EPRT, accepting only the server) and the
// passive one (EPSV or PASV, then a connection to the control connection's
// peer), the parsing of their replies, and the routing of data socket events
// by role tag.
#include "ferrow/engine.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <cmath>

namespace ferrow {

namespace {

bool SameAddress(const QString &a, const QString &b)
{
    const QHostAddress left(a);
    const QHostAddress right(b);
    if (left.isNull() || right.isNull())
        return false;
    return left.isEqual(right, QHostAddress::ConvertV4MappedToIPv4);
}

} // namespace

QString PortArgumentFor(const QString &localIP, qint32 port)
{
    QString text = localIP;
    text.replace(QChar('.'), QChar(','));
    text += QChar(',');
    const qint64 high = static_cast<qint64>(std::trunc(port / 256.0));
    const qint64 low = port - high * 256;
    text += host::NumberText(high) + QChar(',') + host::NumberText(low);
    text.remove(QChar(' '));
    return text;
}

QString EprtArgumentFor(const QString &address, qint32 port)
{
    const QHostAddress parsed(address);
    const QChar family
        = parsed.protocol() == QAbstractSocket::IPv6Protocol ? QChar('2') : QChar('1');
    return QStringLiteral("|") + family + QChar('|') + parsed.toString() + QChar('|')
        + QString::number(port) + QChar('|');
}

qint32 EpsvReplyPort(const QString &reply)
{
    // "(<d><d><d><port><d>)" with one printable delimiter d (RFC 2428).
    const qsizetype open = reply.indexOf(QChar('('));
    const qsizetype close = reply.indexOf(QChar(')'), open + 1);
    if (open < 0 || close < 0)
        return 0;
    const QString inner = reply.mid(open + 1, close - open - 1);
    if (inner.size() < 5)
        return 0;
    const QChar delimiter = inner.at(0);
    if (delimiter.unicode() < 33 || delimiter.unicode() > 126 || delimiter.isDigit())
        return 0;
    const QStringList fields = inner.split(delimiter);
    if (fields.size() != 5 || !fields[0].isEmpty() || !fields[1].isEmpty() || !fields[2].isEmpty()
        || !fields[4].isEmpty())
        return 0;
    const QString &digits = fields[3];
    if (digits.isEmpty() || digits.size() > 5)
        return 0;
    for (QChar c : digits) {
        if (c < QChar('0') || c > QChar('9'))
            return 0;
    }
    const qint32 port = digits.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

qint32 PasvReplyPort(const QString &reply)
{
    static const QRegularExpression six(QStringLiteral(
        "(?<![0-9,])([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3})"
        "(?![0-9,])"));
    // The numbers come after the reply code.
    const QRegularExpressionMatch match = six.match(reply.mid(3));
    if (!match.hasMatch())
        return 0;
    int value[6];
    for (int i = 0; i < 6; ++i) {
        value[i] = match.captured(i + 1).toInt();
        if (value[i] > 255)
            return 0;
    }
    return value[4] * 256 + value[5];
}

QString ReceiverRoleTag(qint16 fileNumber, qint64 remoteSize)
{
    return host::NumberText(fileNumber) + QStringLiteral(" File Receiver[")
        + host::NumberText(remoteSize) + QChar(']');
}

QString SenderRoleTag(qint16 fileNumber, qint64 localLength)
{
    return host::NumberText(fileNumber) + QStringLiteral(" File Sender[")
        + host::NumberText(localLength) + QChar(']');
}

QString ListerRoleTag(qint16 fileNumber)
{
    return host::NumberText(fileNumber) + QStringLiteral(" Lister");
}

qint16 RoleTagFileNumber(const QString &tag)
{
    return host::ToInt16(host::ParseLeadingNumber(tag));
}

qint64 RoleTagByteCount(const QString &tag)
{
    const qsizetype bracket = tag.indexOf(QChar('['));
    if (bracket < 0)
        return 0;
    const double value = host::ParseLeadingNumber(tag.mid(bracket + 1));
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        throw host::RuntimeError(host::ErrOverflow, QStringLiteral("Overflow"));
    return static_cast<qint64>(std::nearbyint(value));
}

void engine::LoadDataSocket(const QString &RoleTag)
{
    const qint16 index = DataSocketCount + 1;
    Winsock.Load(index);
    DataSocketCount = index;
    Winsock[index].SetTag(RoleTag);
    // Without TLS on the session the data connection never needs it.
    Winsock[index].SetPlainOnly(!m_tlsInUse);
}

void engine::OpenDataSocket(const QString &RoleTag)
{
    LoadDataSocket(RoleTag);
    // Only the address the server reaches us on; never every interface.
    Winsock[DataSocketCount].Listen(Winsock[0].LocalIP());
}

bool engine::ControlIsIPv6()
{
    // The peer's address as the socket gives it: an IPv6 text always has a
    // colon, an IPv4 one never.
    return Winsock[0].RemoteHostIP().contains(QChar(':'));
}

bool engine::OpenDataConnection(const QString &RoleTag, bool WaitForLink)
{
    m_dataStrategy = m_PassiveMode ? DataStrategy::Passive : DataStrategy::Active;
    m_dataLinkUp = false;
    m_dataLinkError.clear();
    m_dataTarget.clear();
    m_dataTls = m_tlsInUse;
    m_dataTlsAllowed = false;
    m_dataTlsStarted = false;
    m_dataSecured = false;
    m_dataTlsError.clear();
    bool ready = false;
    if (m_dataStrategy == DataStrategy::Active) {
        OpenDataSocket(RoleTag);
        ready = AnnounceActive();
    } else {
        LoadDataSocket(RoleTag);
        ready = ConnectPassive(WaitForLink);
    }
    if (!ready) {
        ReleaseDataSocket();
        return false;
    }
    return DataSocketCount >= 1; // a Cancel during the exchange released it
}

bool engine::AnnounceActive()
{
    if (!ControlIsIPv6())
        return SendPort();
    return SendCommand(QStringLiteral("EPRT"),
        EprtArgumentFor(Winsock[0].LocalIP(), Winsock[DataSocketCount].LocalPort()), 200);
}

bool engine::AskPassivePort(qint32 &Port)
{
    const bool ipv6 = ControlIsIPv6();
    auto replyShown = [this] { return ReplyText.trimmed(); };
    if (m_passiveCommand != PassiveCommand::Pasv) {
        if (SendCommand(QStringLiteral("EPSV"), QString(), 229)) {
            Port = EpsvReplyPort(ReplyText);
            if (Port == 0) {
                SetLastError(FailureKind::Protocol, 500,
                    QStringLiteral("EPSV reply names no usable port: ") + replyShown(),
                    QStringLiteral("EPSV"));
                return false;
            }
            m_passiveCommand = PassiveCommand::Epsv;
            return true;
        }
        const qint16 code = ReplyCode;
        if (code == 0)
            return false; // timed out or closed: recorded
        const bool refused = code == 500 || code == 501 || code == 502;
        if (!refused || ipv6 || m_passiveCommand == PassiveCommand::Epsv) {
            SetLastError(FailureKind::ServerRefusal, code,
                QStringLiteral("EPSV command failed")
                    + (ipv6 && refused ? QStringLiteral(" (passive mode over IPv6 needs EPSV): ")
                                       : QStringLiteral(": "))
                    + replyShown(),
                QStringLiteral("EPSV"));
            return false;
        }
        // This server has no EPSV: PASV from now on.
        m_passiveCommand = PassiveCommand::Pasv;
    }
    if (!SendCommand(QStringLiteral("PASV"), QString(), 227)) {
        if (ReplyCode != 0)
            SetLastError(FailureKind::ServerRefusal, ReplyCode,
                QStringLiteral("PASV command failed: ") + replyShown(), QStringLiteral("PASV"));
        return false;
    }
    Port = PasvReplyPort(ReplyText);
    if (Port == 0) {
        SetLastError(FailureKind::Protocol, 500,
            QStringLiteral("PASV reply names no usable port: ") + replyShown(),
            QStringLiteral("PASV"));
        return false;
    }
    return true;
}

bool engine::ConnectPassive(bool WaitForLink)
{
    qint32 port = 0;
    if (!AskPassivePort(port))
        return false;
    if (DataSocketCount < 1)
        return true; // cancelled during the exchange
    // The server we talk to, whatever address a PASV reply names: a server
    // behind address translation names its private one, and a hostile one
    // could aim us at any host.
    const QString peer = Winsock[0].RemoteHostIP();
    m_dataTarget = (ControlIsIPv6() ? QStringLiteral("[") + peer + QChar(']') : peer) + QChar(':')
        + QString::number(port);
    host::SocketElement &data = Winsock[DataSocketCount];
    data.SetRemoteHost(peer);
    data.SetRemotePort(port);
    data.Connect();
    return !WaitForLink || AwaitPassiveLink();
}

// Connected before the transfer command goes out, so that a refused or lost
// connection is reported as such, and never leaves a reply owed.
bool engine::AwaitPassiveLink()
{
    ArmTimeout();
    for (;;) {
        if (DataSocketCount < 1)
            return true; // cancelled
        // TLS starts only after the transfer command's preliminary reply.
        switch (TcpLinkState()) {
        case DataLink::Up:
        case DataLink::Gone: // the transfer sees the early close
            return true;
        case DataLink::Failed:
            SetLastError(DataLinkFailedKind(), 500, DataLinkFailedText(), PassiveCommandVerb());
            return false;
        case DataLink::Waiting:
            break;
        }
        if (TimedOut) {
            SetLastError(FailureKind::TimedOut, 500,
                QStringLiteral("Timed out: the data connection to ") + m_dataTarget
                    + QStringLiteral(" was not made within ") + TimeOutText() + QChar('.'),
                PassiveCommandVerb());
            return false;
        }
        host::PumpEvents();
    }
}

engine::DataLink engine::DataLinkState()
{
    const DataLink link = TcpLinkState();
    if (!m_dataTls || m_dataSecured)
        return link;
    if (!m_dataTlsError.isEmpty())
        return DataLink::Failed;
    const host::SocketElement &data = Winsock[DataSocketCount];
    switch (link) {
    case DataLink::Up:
        return DataLink::Waiting; // until the handshake is through
    case DataLink::Gone:
        m_dataTlsError = data.TlsFailureReason() != host::TlsFailure::None
            ? data.TlsFailureText()
            : QStringLiteral("the server closed it before TLS was up");
        return DataLink::Failed;
    default:
        return link;
    }
}

engine::DataLink engine::TcpLinkState()
{
    const qint16 state = Winsock[DataSocketCount].State();
    if (state == host::SocketElement::StateConnected)
        return DataLink::Up;
    if (m_dataStrategy == DataStrategy::Active)
        return state == host::SocketElement::StateListening ? DataLink::Waiting : DataLink::Gone;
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

QString engine::DataLinkFailedText() const
{
    if (!m_dataTlsError.isEmpty())
        return QStringLiteral("TLS on the data connection failed: ") + m_dataTlsError + QChar('.');
    return QStringLiteral("The data connection to ") + m_dataTarget
        + QStringLiteral(" could not be made (")
        + (m_dataLinkError.isEmpty() ? QStringLiteral("closed") : m_dataLinkError)
        + QStringLiteral(").");
}

FailureKind engine::DataLinkFailedKind() const
{
    return m_dataTlsError.isEmpty() ? FailureKind::Network : FailureKind::Tls;
}

QString engine::PassiveCommandVerb() const
{
    return m_passiveCommand == PassiveCommand::Pasv ? QStringLiteral("PASV")
                                                    : QStringLiteral("EPSV");
}

QString engine::DataLinkMissingText(const QString &Command) const
{
    if (m_dataTlsStarted && !m_dataSecured)
        return QStringLiteral("Timed out on ") + Command
            + QStringLiteral(" command: the TLS handshake on the data connection did not "
                             "complete.");
    return QStringLiteral("Timed out on ") + Command
        + QStringLiteral(" command: the server did not open the data connection.");
}

QString engine::PortArgument()
{
    return PortArgumentFor(Winsock[0].LocalIP(), Winsock[DataSocketCount].LocalPort());
}

bool engine::SendPort()
{
    return SendCommand(QStringLiteral("PORT"), PortArgument(), 200);
}

void engine::ReleaseDataSocket()
{
    if (DataSocketCount <= 0)
        return;
    Winsock[DataSocketCount].Close();
    Winsock.Unload(DataSocketCount);
    --DataSocketCount;
}

void engine::OnSocketConnectionRequest(int index, qint32 requestId)
{
    // The data connection must come from the server we talk to; anyone else
    // who finds the port is turned away while the listener keeps waiting.
    const QString peer = Winsock.PendingPeerAddress(requestId);
    if (!SameAddress(peer, Winsock[0].RemoteHostIP())) {
        Winsock.RefusePending(requestId);
        return;
    }
    Winsock[index].Close();
    Winsock[index].Accept(requestId);
    BeginDataTls(false); // now, when the preliminary reply has come already
}

void engine::OnSocketSendComplete(int index)
{
    if (Winsock[index].Tag().contains(QStringLiteral("File Sender")))
        SendCompleteStep(index);
}

void engine::Cancel()
{
    if (m_connecting)
        m_connectCancelled = true;
    if (DataSocketCount <= 0)
        return;
    Winsock[1].Close();
    Winsock.Unload(1);
    Cancelled = true;
    NoteFailure(FailureKind::Cancelled);
    --DataSocketCount;
}

} // namespace ferrow
