// SPDX-License-Identifier: Apache-2.0
// The socket element: connecting (with the look-up of a host name), the
// listener and accepting, closing, failures, and the element's state. The
// data path is in socketelement_data.cpp, the TLS half in
// socketelement_tls.cpp.

#include "host/winsock.h"
#include "host/winsock_p.h"

#include "host/runtimeerror.h"
#include "host/tlsstream.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <iterator>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace host {

QString badStateText()
{
    return QStringLiteral(
        "Wrong protocol or connection state for the requested transaction or request");
}
QString invalidOpText()
{
    return QStringLiteral("Invalid operation at current state");
}

// Numbers and texts that callers of a socket control know from elsewhere.
const SocketErrorText kSocketErrors[] = {
    {QAbstractSocket::ConnectionRefusedError, 10061, "Connection is forcefully rejected"},
    {QAbstractSocket::HostNotFoundError, 11001, "Authoritative answer: Host not found"},
    {QAbstractSocket::SocketTimeoutError, 10060, "Connection is timed out"},
    {QAbstractSocket::NetworkError, 10065, "No route to host"},
    {QAbstractSocket::SocketAccessError, 10013, "Permission denied"},
    {QAbstractSocket::SocketResourceError, 10055, "No buffer space is available"},
    {QAbstractSocket::AddressInUseError, 10048, "Address in use"},
    {QAbstractSocket::SocketAddressNotAvailableError, 10049,
        "Address is not available from the local machine"},
    {QAbstractSocket::UnsupportedSocketOperationError, 10045, "Operation is not supported"},
    {QAbstractSocket::RemoteHostClosedError, 10054, "The connection is reset by remote side"},
};

SocketErrorText describe(QAbstractSocket::SocketError error)
{
    for (const SocketErrorText &entry : kSocketErrors) {
        if (entry.error == error)
            return entry;
    }
    return {error, 10053, "Connection is aborted due to timeout or other failure"};
}

QString addressText(const QHostAddress &address)
{
    if (address.isNull())
        return QString();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

namespace {

// Off unless asked for (QT_LOGGING_RULES="host.socket.debug=true").
Q_LOGGING_CATEGORY(lcSocket, "host.socket", QtInfoMsg)

constexpr int kErrArgumentOutOfRange = 40021;

QString machineAddress()
{
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : all) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

// A control connection sits idle for as long as a long transfer takes;
// probes keep routers and address translators from forgetting it, and find a
// peer that vanished within a few minutes.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 4;

void enableKeepAlive(QTcpSocket *socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd == -1)
        return;
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    ::setsockopt(
        int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
        sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Names of the states, by number, for the trace.
constexpr const char *kStateNames[] = {"closed", "open", "listening", "connection pending",
    "resolving host", "host resolved", "connecting", "connected", "peer closing", "error"};

const char *stateName(qint16 state)
{
    return state >= 0 && state < qint16(std::size(kStateNames)) ? kStateNames[state] : "?";
}

} // namespace

// ---------------------------------------------------------------------------
// SocketElement: the API

SocketElement::SocketElement(Winsock *array, int index)
    : QObject(array)
    , d(std::make_unique<SocketElementPrivate>(this, array, index))
{ }

SocketElement::~SocketElement() = default;

int SocketElement::Index() const
{
    return d->m_index;
}

QString SocketElement::RemoteHost() const
{
    return d->m_remoteHost;
}

void SocketElement::SetRemoteHost(const QString &host)
{
    d->m_remoteHost = host;
}

qint32 SocketElement::RemotePort() const
{
    return d->m_remotePort;
}

void SocketElement::SetRemotePort(qint32 port)
{
    d->m_remotePort = port;
}

QString SocketElement::RemoteHostIP() const
{
    return d->m_peerIP;
}

void SocketElement::Connect()
{
    d->connectToPeer();
}

void SocketElement::Listen(const QString &bindAddress)
{
    d->listen(bindAddress);
}

QString SocketElement::LocalIP() const
{
    return d->localIP();
}

qint32 SocketElement::LocalPort() const
{
    return d->localPort();
}

void SocketElement::Accept(qint32 requestId)
{
    d->accept(requestId);
}

void SocketElement::Close()
{
    d->dropSocket();
}

qint16 SocketElement::State() const
{
    return d->m_state;
}

qintptr SocketElement::SocketDescriptor() const
{
    return d->socketDescriptor();
}

QString SocketElement::Tag() const
{
    return d->m_tag;
}

void SocketElement::SetTag(const QString &tag)
{
    d->m_tag = tag;
}

// ---------------------------------------------------------------------------
// SocketElementPrivate

SocketElementPrivate::SocketElementPrivate(SocketElement *q, Winsock *array, int index)
    : q(q)
    , m_array(array)
    , m_arrayPrivate(WinsockPrivate::get(array))
    , m_index(index)
{ }

SocketElementPrivate::~SocketElementPrivate()
{
    if (m_lookupId != -1)
        QHostInfo::abortHostLookup(m_lookupId);
    delete m_server;
    // The notifiers go before the descriptor they watch is closed.
    delete m_readNotifier;
    delete m_writeNotifier;
    m_stream.reset();
    if (m_socket) {
        m_socket->disconnect(q);
        m_socket->abort();
        delete m_socket;
    }
    purgeRetired();
}

void SocketElementPrivate::setState(qint16 state)
{
    if (state == m_state)
        return;
    qCDebug(lcSocket, "element %d: %s -> %s", m_index, stateName(m_state), stateName(state));
    m_state = state;
}

void SocketElementPrivate::dropSocket()
{
    ++m_generation;
    m_nextAddresses.clear();
    if (m_lookupId != -1) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_server) {
        QTcpServer *server = m_server;
        m_server = nullptr;
        server->disconnect(q);
        server->close();
        retire(server);
    }
    if (m_socket) {
        // What was queued goes to the socket, whose graceful close below
        // still sends it: nothing reported sent is dropped here.
        // No SendComplete for a socket that goes: a flush below may raise
        // bytesWritten while it is still ours.
        m_sendPending = false;
        if (m_ownFd) {
            // An encrypted connection always closes gracefully: close_notify
            // follows the queued bytes, and a server that sees the TCP close
            // without it takes the transfer for a failure.
            releaseTls(m_tls == Tls::Encrypted
                && (m_state == StateConnected || (m_state == StatePeerClosing && m_closeNotify)));
        } else if (m_state == StateConnected) {
            handOver(true);
        }
        clearQueue();
        if (m_readPacer)
            m_readPacer->stop();
        m_lowWater = false; // the next socket starts with the system's default
        retireNotifier(m_writeNotifier);
        QTcpSocket *socket = m_socket;
        if (m_coalescing)
            setSendCoalescing(false); // what the system holds goes out now
        m_socket = nullptr;
        socket->disconnect(q);
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->flush();
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
            WinsockPrivate *array = m_arrayPrivate;
            QObject::connect(socket, &QAbstractSocket::disconnected, m_array,
                [array] { array->scheduleSweep(); });
            socket->disconnectFromHost();
        } else {
            socket->abort();
        }
        retire(socket);
    }
    m_ownFd = false;
    m_tunnel = Tunnel::None;
    m_tunnelTarget.clear();
    m_tlsIn = QByteArray();
    m_tlsOut = QByteArray();
    m_tlsOutSent = 0;
    m_tlsWaitsForPlain = false;
    m_readWantsWrite = false;
    m_writeWantsRead = false;
    m_pullPosted = false; // a pull still queued sees the new generation and stops
    setState(StateClosed);
    m_sendPending = false;
    m_sendsPosted = false;
    m_reported = 0;
    m_peerIP.clear();
    m_localIP.clear();
    m_localPort = 0;
}

void SocketElementPrivate::wire(QTcpSocket *socket)
{
    QObject::connect(socket, &QAbstractSocket::connected, q, [this] { onConnected(); });
    QObject::connect(socket, &QIODevice::readyRead, q, [this] { onReadyRead(); });
    QObject::connect(socket, &QIODevice::bytesWritten, q, [this] { onBytesWritten(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, q, [this] { onDisconnected(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q,
        [this](QAbstractSocket::SocketError error) { onSocketError(int(error)); });
}

void SocketElementPrivate::rememberEndpoints()
{
    m_peerIP = addressText(m_socket->peerAddress());
    m_localIP = addressText(m_socket->localAddress());
    m_localPort = m_socket->localPort();
}

namespace {

bool isReservedInvalidName(QString name)
{
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name.compare(QLatin1String("invalid"), Qt::CaseInsensitive) == 0
        || name.endsWith(QLatin1String(".invalid"), Qt::CaseInsensitive);
}

} // namespace

void SocketElementPrivate::connectToPeer()
{
    if (m_state != StateClosed && m_state != StatePeerClosing && m_state != StateError)
        throw RuntimeError(ErrSocketAddress, invalidOpText());
    if (m_remotePort < 1 || m_remotePort > 65535)
        throw RuntimeError(kErrArgumentOutOfRange, QStringLiteral("Argument is out of range"));
    dropSocket();
    const quint32 generation = m_generation;
    const QString host = m_remoteHost.trimmed();
    QHostAddress literal;
    if (viaProxy() && !literal.setAddress(host)
        && m_proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability)) {
        // The proxy looks the name up itself: nothing of it is resolved here.
        setState(StateConnecting);
        later([this, host] { startTunnel(host); });
        return;
    }
    if (literal.setAddress(host)) {
        // No lookup for an address; still start from the event loop, so that
        // no event is raised inside this call.
        setState(StateConnecting);
        later([this, literal] { startConnect(literal); });
        return;
    }
    setState(StateResolvingHost);
    if (isReservedInvalidName(host)) {
        // Names under ".invalid" never exist (RFC 6761, 6.4): answered here,
        // without sending a query to the system's resolver.
        later([this] { onLookup(QHostInfo()); });
        return;
    }
    m_lookupId = QHostInfo::lookupHost(host, q, [this, generation](const QHostInfo &info) {
        if (alive(generation))
            onLookup(info);
    });
}

void SocketElementPrivate::onLookup(const QHostInfo &info)
{
    m_lookupId = -1;
    const QList<QHostAddress> addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
        setState(StateError);
        const SocketErrorText e = describe(QAbstractSocket::HostNotFoundError);
        raiseError(e.number, QString::fromLatin1(e.text));
        return;
    }
    // In the resolver's order; a name with an address of each family
    // still connects when the server listens on one of them only.
    m_nextAddresses.clear();
    for (qsizetype i = 1; i < addresses.size(); ++i)
        m_nextAddresses.append(addresses[i].toString());
    setState(StateHostResolved);
    startConnect(addresses.first());
}

namespace {

// The socket holds a few KiB itself: a plain-only one reads the rest
// straight from the system, and one that is still to be encrypted holds no
// more in the clear, so a peer that sends without pause is held back by the
// connection rather than by our memory.
void BoundReadBuffer(QTcpSocket *socket)
{
    socket->setReadBufferSize(SocketElement::PlainSocketBuffer);
}

} // namespace

void SocketElementPrivate::startConnect(const QHostAddress &address)
{
    if (viaProxy()) {
        startTunnel(addressText(address));
        return;
    }
    // connectToHost may report success or failure before it returns.
    EmitScope scope(this);
    setState(StateConnecting);
    resetTls();
    auto *socket = new QTcpSocket(q);
    // Direct means direct: no proxy of the application's applies unasked.
    socket->setProxy(QNetworkProxy::NoProxy);
    BoundReadBuffer(socket);
    m_socket = socket;
    wire(socket);
    socket->connectToHost(address, quint16(m_remotePort));
}

void SocketElementPrivate::onConnected()
{
    if (!m_socket || m_state != StateConnecting)
        return;
    if (m_tunnel != Tunnel::None) {
        onTunnelOpen();
        return;
    }
    rememberEndpoints();
    enableKeepAlive(m_socket);
    setState(StateConnected);
    EmitScope scope(this);
    emit m_array->Connect(m_index);
}

void SocketElementPrivate::onDisconnected()
{
    if (!m_socket || m_state != StateConnected)
        return;
    if (m_tls == Tls::Handshaking) {
        failTls(TlsFailure::HandshakeFailed,
            QStringLiteral("the server closed the connection during the handshake"));
        return;
    }
    peerClosed();
}

void SocketElementPrivate::peerClosed()
{
    if (!m_socket || m_state != StateConnected)
        return;
    if (m_tls == Tls::Encrypted)
        m_tlsClosedCleanly = m_closeNotify;
    EmitScope scope(this);
    const quint32 generation = m_generation;
    // The caller learns of the last bytes before it learns of the close.
    const qint64 available = bytesReceived();
    if (available > m_reported) {
        m_reported = available;
        emit m_array->DataArrival(
            m_index, qint32(std::min<qint64>(available, std::numeric_limits<qint32>::max())));
        if (!alive(generation) || m_state != StateConnected)
            return;
    }
    setState(StatePeerClosing);
    m_sendPending = false;
    emit m_array->Close(m_index);
}

void SocketElementPrivate::onSocketError(int error)
{
    if (!m_socket)
        return;
    const auto socketError = QAbstractSocket::SocketError(error);
    if (m_state == StateConnected && m_tls == Tls::Handshaking) {
        // Before the descriptor went to TLS: its last plain bytes failed.
        failTls(TlsFailure::HandshakeFailed, m_socket->errorString());
        return;
    }
    // A peer that closes (or resets) a connection is reported by the close
    // that follows, not as an error.
    if (socketError == QAbstractSocket::RemoteHostClosedError
        && (m_state == StateConnected || m_state == StatePeerClosing))
        return;
    if (m_state == StatePeerClosing || m_state == StateError || m_state == StateClosed)
        return;
    if (m_state == StateConnecting && m_tunnel != Tunnel::None) {
        failTunnel(socketError == QAbstractSocket::RemoteHostClosedError
                ? QStringLiteral("it closed the connection")
                : QString::fromLatin1(describe(socketError).text));
        return;
    }
    if (m_state == StateConnecting && !m_nextAddresses.isEmpty()) {
        // The next address of the name, from the event loop.
        QTcpSocket *failed = m_socket;
        m_socket = nullptr;
        failed->disconnect(q);
        failed->abort();
        retire(failed);
        const QHostAddress next(m_nextAddresses.takeFirst());
        later([this, next] {
            if (m_state == StateConnecting && !m_socket)
                startConnect(next);
        });
        return;
    }
    setState(StateError);
    m_sendPending = false;
    const SocketErrorText e = describe(socketError);
    raiseError(e.number, QString::fromLatin1(e.text));
}

void SocketElementPrivate::raiseError(qint16 number, const QString &text)
{
    EmitScope scope(this);
    QString description = text;
    bool cancelDisplay = false;
    const qint32 scode = qint32(0x800A0000u | quint32(quint16(number)));
    emit m_array->Error(m_index, number, description, scode, QStringLiteral("Winsock"), QString(),
        0, cancelDisplay);
}

void SocketElementPrivate::listen(const QString &bindAddress)
{
    if (m_state != StateClosed && m_state != StatePeerClosing && m_state != StateError)
        throw RuntimeError(ErrSocketAddress, invalidOpText());
    QHostAddress address;
    if (!address.setAddress(bindAddress.trimmed())) {
        const SocketErrorText e = describe(QAbstractSocket::SocketAddressNotAvailableError);
        throw RuntimeError(
            e.number, QString::fromLatin1(e.text) + QStringLiteral(": \"%1\"").arg(bindAddress));
    }
    dropSocket();
    auto *server = new QTcpServer(q);
    server->setProxy(QNetworkProxy::NoProxy);
    if (!server->listen(address, 0)) {
        const SocketErrorText e = describe(server->serverError());
        delete server;
        throw RuntimeError(e.number, QString::fromLatin1(e.text));
    }
    QObject::connect(server, &QTcpServer::newConnection, q, [this] { onNewConnection(); });
    m_server = server;
    m_localIP = addressText(server->serverAddress());
    m_localPort = server->serverPort();
    setState(StateListening);
}

void SocketElementPrivate::onNewConnection()
{
    if (!m_server)
        return;
    // The array holds the requests, so that they outlive this listener.
    std::vector<qint32> ids;
    while (m_server->hasPendingConnections())
        ids.push_back(m_arrayPrivate->addPending(m_server->nextPendingConnection()));
    EmitScope scope(this);
    const quint32 generation = m_generation;
    for (qint32 id : ids) {
        if (!alive(generation) || m_state != StateListening)
            return;
        emit m_array->ConnectionRequest(m_index, id);
    }
}

QString SocketElementPrivate::localIP() const
{
    if (!m_localIP.isEmpty())
        return m_localIP;
    if (m_socket && !m_socket->localAddress().isNull())
        return addressText(m_socket->localAddress());
    return machineAddress();
}

qint32 SocketElementPrivate::localPort() const
{
    if (m_socket && m_socket->localPort() != 0)
        return m_socket->localPort();
    return m_localPort;
}

void SocketElementPrivate::accept(qint32 requestId)
{
    QTcpSocket *socket = m_arrayPrivate->takePending(requestId);
    if (!socket)
        throw RuntimeError(ErrInvalidOperation, badStateText());
    dropSocket();
    adopt(socket);
}

void SocketElementPrivate::adopt(QTcpSocket *socket)
{
    BoundReadBuffer(socket);
    socket->setParent(q);
    m_socket = socket;
    resetTls();
    wire(socket);
    setState(StateConnected);
    m_reported = 0;
    rememberEndpoints();
    enableKeepAlive(socket);
    m_remotePort = socket->peerPort();
    // Bytes (or a close) that came while the request waited raised nothing
    // yet; report them from the event loop, never inside Accept.
    if (bytesReceived() > 0 || socket->state() != QAbstractSocket::ConnectedState)
        later([this] { reportBufferedAfterAccept(m_generation); });
}

void SocketElementPrivate::reportBufferedAfterAccept(quint32 generation)
{
    if (!alive(generation) || m_state != StateConnected)
        return;
    EmitScope scope(this);
    if (bytesReceived() > m_reported)
        onReadyRead();
    if (alive(generation) && m_state == StateConnected
        && m_socket->state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}

qintptr SocketElementPrivate::socketDescriptor() const
{
    if (m_ownFd)
        return m_stream ? m_stream->descriptor() : -1;
    if (m_socket)
        return m_socket->socketDescriptor();
    return m_server ? m_server->socketDescriptor() : -1;
}

} // namespace host
