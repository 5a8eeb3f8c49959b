// Active-mode data connections: a listening data socket per transfer, its
// PORT argument, the acceptance of the server's connection, and the routing
// of its events by role tag.
#include "ferrow/engine.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QHostAddress>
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

void engine::OpenDataSocket(const QString &RoleTag)
{
    const qint16 index = DataSocketCount + 1;
    Winsock.Load(index);
    DataSocketCount = index;
    Winsock[index].SetTag(RoleTag);
    // Only the address the server reaches us on; never every interface.
    Winsock[index].Listen(Winsock[0].LocalIP());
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
    --DataSocketCount;
}

} // namespace ferrow
