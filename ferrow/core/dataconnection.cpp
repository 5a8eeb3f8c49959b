// SPDX-License-Identifier: Apache-2.0
// Data connections: choosing the strategy of an operation, the data socket
// and its state as the transfers see it, the role tags, and the routing of
// data socket events. The arguments and replies of the strategies' commands
// are in dataarguments.cpp.
#include "ferrow/core/activedataconnection.h"
#include "ferrow/core/passivedataconnection.h"
#include "ferrow/core/sessioncore_p.h"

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

QString RoleTagText(const DataRole &role)
{
    switch (role.kind) {
    case DataRole::Receiver:
        return ReceiverRoleTag(role.file, role.bytes);
    case DataRole::Sender:
        return SenderRoleTag(role.file, role.bytes);
    case DataRole::Lister:
        return ListerRoleTag(role.file);
    case DataRole::None:
        break;
    }
    return QString();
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

void SessionCore::LoadDataSocket(const QString &RoleTag)
{
    const qint16 index = DataSocketCount + 1;
    Winsock.Load(index);
    DataSocketCount = index;
    Winsock[index].SetTag(RoleTag);
    // A passive connection goes where the control connection went.
    Winsock[index].SetProxy(Winsock[0].Proxy());
    // Without TLS on the session the data connection never needs it.
    Winsock[index].SetPlainOnly(!d->tlsInUse);
}

void SessionCore::OpenDataSocket(const QString &RoleTag)
{
    LoadDataSocket(RoleTag);
    // Only the address the server reaches us on; never every interface.
    Winsock[DataSocketCount].Listen(Winsock[0].LocalIP());
}

// ---- the engine as the strategies reach it ----

host::SocketElement &DataLinkContext::Control()
{
    return e.Winsock[0];
}

host::SocketElement &DataLinkContext::Data()
{
    return e.Winsock[e.DataSocketCount];
}

bool DataLinkContext::DataSocketLoaded() const
{
    return e.DataSocketCount >= 1;
}

bool DataLinkContext::ControlIsIPv6()
{
    // The peer's address as the socket gives it: an IPv6 text always has a
    // colon, an IPv4 one never.
    return e.Winsock[0].RemoteHostIP().contains(QChar(':'));
}

void DataLinkContext::LoadDataSocket(const QString &RoleTag)
{
    e.LoadDataSocket(RoleTag);
}

void DataLinkContext::OpenDataSocket(const QString &RoleTag)
{
    e.OpenDataSocket(RoleTag);
}

bool DataLinkContext::SendPort()
{
    return e.SendPort();
}

bool DataLinkContext::SendCommand(
    const QString &Command, const QString &Argument, qint16 ExpectedCode)
{
    return e.SendCommand(Command, Argument, ExpectedCode);
}

qint16 DataLinkContext::ReplyCode() const
{
    return e.ReplyCode;
}

QString DataLinkContext::ReplyText() const
{
    return e.ReplyText;
}

void DataLinkContext::ArmTimeout()
{
    e.ArmTimeout();
}

bool DataLinkContext::TimedOut() const
{
    return e.TimedOut;
}

QString DataLinkContext::TimeOutText() const
{
    return e.TimeOutText();
}

bool DataLinkContext::SizeAnswers() const
{
    return e.d->sizeAnswers;
}

void DataLinkContext::SetLastError(
    FailureKind Kind, qint16 Code, const QString &Text, const QString &Command)
{
    e.SetLastError(Kind, Code, Text, Command);
}

void DataLinkContext::RecordLinkFailure(const QString &Command)
{
    e.SetLastError(e.DataLinkFailedKind(), 500, e.DataLinkFailedText(), Command);
}

// ---- choosing and opening ----

// The strategy of an operation follows PassiveMode as the operation starts.
// False: active, the server connects back (PORT, or EPRT over IPv6). True:
// passive, EPSV first; PASV once this server refused EPSV with 500, 501 or
// 502 (learnt until the next Connect, never over IPv6). Nothing falls back
// from passive to active or back: a refusal ends the operation.
DataConnection &SessionCore::ChooseDataConnection()
{
    d->data = m_PassiveMode ? d->passiveData.get() : d->activeData.get();
    return *d->data;
}

void SessionCore::ForgetDataConnections()
{
    d->activeData->Forget();
    d->passiveData->Forget();
    d->sizeAnswers = false;
}

bool SessionCore::OpenDataConnection(const DataRole &Role, bool Early)
{
    SetDataRole(Role);
    const QString RoleTag = RoleTagText(Role);
    d->dataTls = d->tlsInUse;
    d->dataTlsAllowed = false;
    d->dataTlsStarted = false;
    d->dataSecured = false;
    d->dataTlsError.clear();
    if (!d->data->Open(RoleTag, Early)) {
        ReleaseDataSocket();
        return false;
    }
    return DataSocketCount >= 1; // a Cancel during the exchange released it
}

DataLink SessionCore::DataLinkState()
{
    const DataLink link = d->data->TcpLinkState();
    if (!d->dataTls || d->dataSecured)
        return link;
    if (!d->dataTlsError.isEmpty())
        return DataLink::Failed;
    const host::SocketElement &data = Winsock[DataSocketCount];
    switch (link) {
    case DataLink::Up:
        return DataLink::Waiting; // until the handshake is through
    case DataLink::Gone:
        d->dataTlsError = data.TlsFailureReason() != host::TlsFailure::None
            ? data.TlsFailureText()
            : QStringLiteral("the server closed it before TLS was up");
        return DataLink::Failed;
    default:
        return link;
    }
}

FailureKind SessionCore::DataLinkFailedKind() const
{
    return d->dataTlsError.isEmpty() ? FailureKind::Unreachable : FailureKind::Tls;
}

QString SessionCore::DataLinkFailedText() const
{
    if (!d->dataTlsError.isEmpty())
        return QStringLiteral("TLS on the data connection failed: ") + d->dataTlsError + QChar('.');
    return d->data->FailedText();
}

QString SessionCore::DataLinkMissingText(const QString &Command) const
{
    if (d->dataTlsStarted && !d->dataSecured)
        return QStringLiteral("Timed out on ") + Command
            + QStringLiteral(" command: the TLS handshake on the data connection did not "
                             "complete.");
    return QStringLiteral("Timed out on ") + Command
        + QStringLiteral(" command: the server did not open the data connection.");
}

QString SessionCore::PortArgument()
{
    return PortArgumentFor(Winsock[0].LocalIP(), Winsock[DataSocketCount].LocalPort());
}

bool SessionCore::SendPort()
{
    return SendCommand(QStringLiteral("PORT"), PortArgument(), 200);
}

void SessionCore::SetDataRole(const DataRole &Role)
{
    d->dataRole = Role;
    ++d->dataRoleSerial;
}

void SessionCore::ReleaseDataSocket()
{
    if (DataSocketCount <= 0)
        return;
    SetDataRole(DataRole());
    Winsock[DataSocketCount].Close();
    Winsock.Unload(DataSocketCount);
    --DataSocketCount;
}

void SessionCore::OnSocketConnectionRequest(int index, qint32 requestId)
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

void SessionCore::OnSocketSendComplete(int index)
{
    if (index == DataSocketCount && d->dataRole.kind == DataRole::Sender)
        SendCompleteStep(index);
}

void SessionCore::Cancel()
{
    if (d->connecting)
        d->connectCancelled = true;
    // Any wait of the running call ends at its next look (a reply, the data
    // connection, a handshake); without a call there is nothing to end.
    if (d->calls > 0)
        d->callCancelled = true;
    if (DataSocketCount <= 0)
        return;
    Winsock[1].Close();
    Winsock.Unload(1);
    SetDataRole(DataRole());
    Cancelled = true;
    NoteFailure(FailureKind::Cancelled);
    --DataSocketCount;
}

} // namespace ferrow
