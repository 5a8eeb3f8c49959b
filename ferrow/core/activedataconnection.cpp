// SPDX-License-Identifier: Apache-2.0
// The active data connection: a listening data socket per transfer,
// announced with PORT or EPRT; the listener takes only the server's own
// connection (see SessionCore::OnSocketConnectionRequest).
#include "ferrow/core/activedataconnection.h"

namespace ferrow {

bool ActiveDataConnection::Open(const QString &RoleTag, bool)
{
    // The server would connect to this machine itself, not through the
    // proxy; nothing is announced.
    if (c.Control().Proxy().type() != QNetworkProxy::NoProxy) {
        c.SetLastError(FailureKind::InvalidArgument, 500,
            QStringLiteral("Active mode cannot work through a proxy: the server would connect "
                           "to this machine directly. Use passive mode."),
            c.ControlIsIPv6() ? QStringLiteral("EPRT") : QStringLiteral("PORT"));
        return false;
    }
    c.OpenDataSocket(RoleTag);
    if (!c.ControlIsIPv6())
        return c.SendPort();
    return c.SendCommand(
        QStringLiteral("EPRT"), EprtArgumentFor(c.Control().LocalIP(), c.Data().LocalPort()), 200);
}

DataLink ActiveDataConnection::TcpLinkState()
{
    const qint16 state = c.Data().State();
    if (state == host::SocketElement::StateConnected)
        return DataLink::Up;
    return state == host::SocketElement::StateListening ? DataLink::Waiting : DataLink::Gone;
}

QString ActiveDataConnection::FailedText() const
{
    // TcpLinkState never reports Failed: the server connects, or it does not.
    return QStringLiteral("The server's data connection could not be made.");
}

} // namespace ferrow
