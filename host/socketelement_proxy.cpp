// SPDX-License-Identifier: Apache-2.0
// The socket element's tunnel through a proxy: a SOCKS5 exchange (RFC 1928,
// with the user and password login of RFC 1929) or an HTTP CONNECT request,
// on a plain socket connected to the proxy. Once the proxy has reached the
// server the socket is an ordinary connection: its descriptor carries the
// server's bytes alone, so the direct reads and writes and the TLS on the
// descriptor work as on any other. (Qt's own proxy engines hide the
// descriptor, or hold bytes of their own in front of it.)

#include "host/winsock.h"
#include "host/winsock_p.h"

#include "host/runtimeerror.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <iterator>

namespace host {

void SocketElement::SetProxy(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        d->m_proxy = proxy;
        return;
    default:
        throw RuntimeError(ErrInvalidOperation,
            QStringLiteral(
                "Only a SOCKS5 proxy or an HTTP proxy (CONNECT) can carry a connection"));
    }
}

QNetworkProxy SocketElement::Proxy() const
{
    return d->m_proxy;
}

namespace {

constexpr char kSocksVersion = 5;
constexpr char kNoLogin = 0;
constexpr char kUserPassword = 2;
constexpr unsigned char kNoMethod = 0xFF;
constexpr char kSocksConnect = 1;
constexpr char kIPv4 = 1;
constexpr char kDomain = 3;
constexpr char kIPv6 = 4;
// The most an HTTP proxy's answer to CONNECT may hold before its blank line.
constexpr qint64 kHttpReplyLimit = 16 * 1024;

QString socksReplyText(int code)
{
    static const char *const texts[] = {"succeeded", "general failure",
        "connection not allowed by its rules", "network unreachable", "host unreachable",
        "connection refused", "TTL expired", "command not supported", "address type not supported"};
    return code >= 0 && code < int(std::size(texts)) ? QString::fromLatin1(texts[code])
                                                     : QStringLiteral("unknown reply");
}

// A proxy's words shown in a message: printable ASCII only, and short.
QString shownWords(const QByteArray &bytes)
{
    QString text;
    for (const char c : bytes.left(200)) {
        if (c >= 0x20 && c < 0x7F)
            text += QLatin1Char(c);
    }
    return text.trimmed();
}

QByteArray portBytes(qint32 port)
{
    QByteArray bytes(2, '\0');
    bytes[0] = char((port >> 8) & 0xFF);
    bytes[1] = char(port & 0xFF);
    return bytes;
}

} // namespace

QString SocketElementPrivate::proxyText() const
{
    const QString host = m_proxy.hostName().contains(QLatin1Char(':'))
        ? QLatin1Char('[') + m_proxy.hostName() + QLatin1Char(']')
        : m_proxy.hostName();
    return (m_proxy.type() == QNetworkProxy::HttpProxy ? QStringLiteral("HTTP proxy ")
                                                       : QStringLiteral("SOCKS5 proxy "))
        + host + QLatin1Char(':') + QString::number(m_proxy.port());
}

void SocketElementPrivate::startTunnel(const QString &target)
{
    EmitScope scope(this);
    setState(StateConnecting);
    resetTls();
    auto *socket = new QTcpSocket(q);
    // The proxy is reached directly; its name is looked up by the socket.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(SocketElement::PlainSocketBuffer);
    m_socket = socket;
    m_tunnelTarget = target;
    m_proxyReached = false;
    m_tunnel = m_proxy.type() == QNetworkProxy::HttpProxy ? Tunnel::Http : Tunnel::Method;
    wire(socket);
    socket->connectToHost(m_proxy.hostName(), m_proxy.port());
}

void SocketElementPrivate::onTunnelOpen()
{
    m_proxyReached = true;
    const QHostAddress address(m_tunnelTarget);
    if (m_tunnel == Tunnel::Http) {
        const QString hostPort = (address.protocol() == QAbstractSocket::IPv6Protocol
                                         ? QLatin1Char('[') + m_tunnelTarget + QLatin1Char(']')
                                         : m_tunnelTarget)
            + QLatin1Char(':') + QString::number(m_remotePort);
        QByteArray request = "CONNECT " + hostPort.toLatin1()
            + " HTTP/1.1\r\nHost: " + hostPort.toLatin1() + "\r\n";
        if (!m_proxy.user().isEmpty()) {
            request += "Proxy-Authorization: Basic "
                + (m_proxy.user() + QLatin1Char(':') + m_proxy.password()).toUtf8().toBase64()
                + "\r\n";
        }
        request += "\r\n";
        m_socket->write(request);
        return;
    }
    QByteArray greeting;
    greeting += kSocksVersion;
    if (m_proxy.user().isEmpty()) {
        greeting += char(1);
        greeting += kNoLogin;
    } else {
        greeting += char(2);
        greeting += kNoLogin;
        greeting += kUserPassword;
    }
    m_socket->write(greeting);
}

void SocketElementPrivate::onTunnelReadable()
{
    if (m_state != StateConnecting)
        return;
    // Only the proxy's own bytes are taken: what the server sent behind them
    // stays in the socket for the first DataArrival.
    const bool made = m_tunnel == Tunnel::Http ? readHttpReply() : readSocksReply();
    if (made)
        tunnelMade();
}

bool SocketElementPrivate::readSocksReply()
{
    const qint64 available = m_socket->bytesAvailable();
    if (m_tunnel == Tunnel::Method) {
        if (available < 2)
            return false;
        const QByteArray reply = m_socket->read(2);
        if (reply[0] != kSocksVersion) {
            failTunnel(QStringLiteral("it does not answer as a SOCKS5 proxy"));
            return false;
        }
        const unsigned char method = static_cast<unsigned char>(reply[1]);
        if (method == static_cast<unsigned char>(kUserPassword) && !m_proxy.user().isEmpty()) {
            const QByteArray user = m_proxy.user().toUtf8();
            const QByteArray password = m_proxy.password().toUtf8();
            if (user.size() > 255 || password.size() > 255) {
                failTunnel(QStringLiteral("its user name and password are limited to 255 bytes"));
                return false;
            }
            QByteArray login;
            login += char(1);
            login += char(user.size());
            login += user;
            login += char(password.size());
            login += password;
            m_socket->write(login);
            m_tunnel = Tunnel::Login;
            return false;
        }
        if (method != static_cast<unsigned char>(kNoLogin)) {
            failTunnel(method == kNoMethod && m_proxy.user().isEmpty()
                    ? QStringLiteral("it asks for a user name and password")
                    : QStringLiteral("it accepts none of the offered logins"));
            return false;
        }
    } else if (m_tunnel == Tunnel::Login) {
        if (available < 2)
            return false;
        const QByteArray reply = m_socket->read(2);
        if (reply[1] != 0) {
            failTunnel(QStringLiteral("it refused the user name and password"));
            return false;
        }
    }
    if (m_tunnel == Tunnel::Method || m_tunnel == Tunnel::Login) {
        QByteArray request;
        request += kSocksVersion;
        request += kSocksConnect;
        request += char(0);
        const QHostAddress address(m_tunnelTarget);
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = address.toIPv4Address();
            request += kIPv4;
            for (int shift = 24; shift >= 0; shift -= 8)
                request += char((v4 >> shift) & 0xFF);
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            const Q_IPV6ADDR v6 = address.toIPv6Address();
            request += kIPv6;
            request.append(reinterpret_cast<const char *>(v6.c), 16);
        } else {
            const QByteArray name = QUrl::toAce(m_tunnelTarget);
            if (name.isEmpty() || name.size() > 255) {
                failTunnel(QStringLiteral("the host name cannot be sent to it"));
                return false;
            }
            request += kDomain;
            request += char(name.size());
            request += name;
        }
        request += portBytes(m_remotePort);
        m_socket->write(request);
        m_tunnel = Tunnel::Socks;
        return false;
    }
    // VER REP RSV ATYP, the bound address, its port.
    if (m_socket->bytesAvailable() < 5)
        return false;
    const QByteArray head = m_socket->peek(5);
    if (head[0] != kSocksVersion) {
        failTunnel(QStringLiteral("it does not answer as a SOCKS5 proxy"));
        return false;
    }
    if (head[1] != 0) {
        failTunnel(QStringLiteral("it could not connect to the server (%1)")
                       .arg(socksReplyText(static_cast<unsigned char>(head[1]))));
        return false;
    }
    qint64 length = 0;
    switch (head[3]) {
    case kIPv4:
        length = 4 + 4 + 2;
        break;
    case kIPv6:
        length = 4 + 16 + 2;
        break;
    case kDomain:
        length = 4 + 1 + static_cast<unsigned char>(head[4]) + 2;
        break;
    default:
        failTunnel(QStringLiteral("its reply names an unknown address type"));
        return false;
    }
    if (m_socket->bytesAvailable() < length)
        return false;
    m_socket->read(length);
    return true;
}

bool SocketElementPrivate::readHttpReply()
{
    // The status line and the header lines, up to the blank line.
    while (m_socket->canReadLine()) {
        const QByteArray line = m_socket->readLine(kHttpReplyLimit);
        if (m_tunnel == Tunnel::Http) {
            // "HTTP/1.1 200 Connection established"
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.size() < 2 || !words[0].startsWith("HTTP/")) {
                failTunnel(QStringLiteral("it does not answer as an HTTP proxy"));
                return false;
            }
            if (words[1] != "200") {
                const QString said = shownWords(line);
                failTunnel(words[1] == "407"
                        ? (m_proxy.user().isEmpty()
                                ? QStringLiteral("it asks for a user name and password (%1)")
                                : QStringLiteral("it refused the user name and password (%1)"))
                              .arg(said)
                        : QStringLiteral("it refused the tunnel to the server (%1)").arg(said));
                return false;
            }
            m_tunnel = Tunnel::HttpHeaders;
            continue;
        }
        if (line == "\r\n" || line == "\n")
            return true;
    }
    if (m_socket->bytesAvailable() >= kHttpReplyLimit) {
        failTunnel(QStringLiteral("its answer to CONNECT is too long"));
        return false;
    }
    return false;
}

void SocketElementPrivate::tunnelMade()
{
    m_tunnel = Tunnel::None;
    rememberEndpoints();
    // The server's address (or its name, when the proxy looked it up), not
    // the proxy's: the data connections go to the same server.
    const QHostAddress address(m_tunnelTarget);
    m_peerIP = address.isNull() ? m_tunnelTarget : addressText(address);
    m_nextAddresses.clear();
    setState(StateConnected);
    const quint32 generation = m_generation;
    {
        EmitScope scope(this);
        emit m_array->Connect(m_index);
    }
    // What the server sent right behind the proxy's reply raised no
    // readyRead of its own: reported from the event loop.
    if (alive(generation) && m_state == StateConnected && m_socket
        && m_socket->bytesAvailable() > 0)
        later([this, generation] { reportBufferedAfterAccept(generation); });
}

void SocketElementPrivate::failTunnel(const QString &why)
{
    const QString text = QStringLiteral("the ") + proxyText()
        + (m_proxyReached ? QStringLiteral(" failed: ") + why
                          : QStringLiteral(" could not be reached (") + why + QLatin1Char(')'));
    QTcpSocket *failed = m_socket;
    m_socket = nullptr;
    m_tunnel = Tunnel::None;
    m_tunnelTarget.clear();
    if (failed) {
        failed->disconnect(q);
        failed->abort();
        retire(failed);
    }
    if (!m_nextAddresses.isEmpty()) {
        // The next address of the name, through the same proxy.
        const QString next = m_nextAddresses.takeFirst();
        later([this, next] {
            if (m_state == StateConnecting && !m_socket)
                startTunnel(next);
        });
        return;
    }
    setState(StateError);
    m_sendPending = false;
    raiseError(SocketElement::ErrProxy, text);
}

} // namespace host
