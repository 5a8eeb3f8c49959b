// SPDX-License-Identifier: Apache-2.0
// The state behind SocketElement and Winsock, and the helpers their sources
// share. Private to host/: not installed, and no caller includes it.

#pragma once

#include "host/winsock.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QHostAddress;
class QHostInfo;
class QSocketNotifier;
class QTimer;
class QTcpServer;
class QTcpSocket;

namespace host {

class TlsStream;

QString badStateText();
QString invalidOpText();

struct SocketErrorText
{
    QAbstractSocket::SocketError error;
    qint16 number;
    const char *text;
};

// The number and text a socket failure is reported with.
SocketErrorText describe(QAbstractSocket::SocketError error);

// Dotted IPv4 text where the address has an IPv4 form (also an IPv4-mapped
// IPv6 address, as a dual-stack listener reports its peers).
QString addressText(const QHostAddress &address);

class SocketElementPrivate
{
public:
    using enum SocketElement::StateValue;

    SocketElementPrivate(SocketElement *q, Winsock *array, int index);
    ~SocketElementPrivate();
    SocketElementPrivate(const SocketElementPrivate &) = delete;
    SocketElementPrivate &operator=(const SocketElementPrivate &) = delete;

    static SocketElementPrivate *get(SocketElement *element) { return element->d.get(); }

    // The one place the element's State changes; traced by name under the
    // logging category "host.socket" (debug).
    void setState(qint16 state);

    // Runs f from the event loop, never inside the call that asks for it;
    // not at all once the element has another socket or is unloaded.
    template<typename F> void later(F &&f)
    {
        const quint32 generation = m_generation;
        QMetaObject::invokeMethod(
            q,
            [this, generation, f = std::forward<F>(f)] {
                if (alive(generation))
                    f();
            },
            Qt::QueuedConnection);
    }
    // The same, once however often it is asked for before it runs; POSTED
    // (a field of this element) says that it waits to run.
    template<typename F> void laterOnce(bool &posted, F &&f)
    {
        if (posted)
            return;
        posted = true;
        later([&posted, f = std::forward<F>(f)] {
            posted = false;
            f();
        });
    }

    // The public calls, in socketelement.cpp and socketelement_data.cpp.
    void connectToPeer();
    void listen(const QString &bindAddress);
    void accept(qint32 requestId);
    QString localIP() const;
    qint32 localPort() const;
    void sendData(const QByteArray &bytes);
    void setSendCoalescing(bool on);
    QByteArray readAll();
    qint64 read(QByteArray &buffer, qint64 maximum);
    qint64 bytesReceived() const;
    qintptr socketDescriptor() const;
    // ... and in socketelement_tls.cpp.
    void startClientEncryption(const TlsSettings &settings);

    // The connection, the look-up and the listener (socketelement.cpp).
    void adopt(QTcpSocket *socket);
    void dropSocket();
    void wire(QTcpSocket *socket);
    void rememberEndpoints();
    void startConnect(const QHostAddress &address);
    void onLookup(const QHostInfo &info);
    void onConnected();
    void onDisconnected();
    void onSocketError(int error);
    void peerClosed();
    void onNewConnection();
    void raiseError(qint16 number, const QString &text);
    void reportBufferedAfterAccept(quint32 generation);

    // The tunnel through a proxy (socketelement_proxy.cpp).
    bool viaProxy() const { return m_proxy.type() != QNetworkProxy::NoProxy; }
    void startTunnel(const QString &target);
    void onTunnelOpen();
    void onTunnelReadable();
    bool readSocksReply();
    bool readHttpReply();
    void tunnelMade();
    void failTunnel(const QString &why);
    QString proxyText() const;

    // Sending and receiving (socketelement_data.cpp).
    void onReadyRead();
    void onBytesWritten();
    qint64 unsentBytes() const;
    void scheduleSends();
    void pumpSends(quint32 generation);
    void handOver(bool throughSocket = false);
    void dropTaken(qint64 bytes);
    void paceReads(qint64 got);
    void setLowWater(bool on);
    void clearQueue();
    bool canSendDirect() const;
    void armWriteNotifier(bool on);
    void onWritable();
    qint64 heldBytes() const;
    bool readsDirect() const;
    qint64 systemHolds() const;
    qint64 readDirect(char *into, qint64 room);

    // TLS (socketelement_tls.cpp).
    void failTlsConnection();
    void failTls(TlsFailure failure, const QString &why);
    void resetTls();
    void beginTls();
    void continueHandshake();
    void postPull();
    void onTlsReadable();
    void resumeTlsReads();
    bool canWriteTls() const;
    void writeTls(bool keepTail = false);
    void releaseTls(bool graceful);
    qint64 takeTls(QByteArray &buffer, qint64 maximum);

    // Objects given up while a signal may still be on the stack (winsock.cpp).
    void retire(QObject *object);
    void retireNotifier(QSocketNotifier *&notifier);
    void purgeRetired();

    bool alive(quint32 generation) const { return !m_dead && m_generation == generation; }

    SocketElement *const q;
    Winsock *const m_array;
    WinsockPrivate *const m_arrayPrivate;
    int m_index;
    QString m_remoteHost;
    qint32 m_remotePort = 0;
    QString m_tag;
    QTcpSocket *m_socket = nullptr;
    QTcpServer *m_server = nullptr;
    qint16 m_state = StateClosed;
    int m_lookupId = -1;
    // Addresses of the name still to try should the current attempt fail.
    QStringList m_nextAddresses;
    QNetworkProxy m_proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    // The step of the proxy's exchange now awaited; None outside one.
    enum class Tunnel { None, Method, Login, Socks, Http, HttpHeaders } m_tunnel = Tunnel::None;
    QString m_tunnelTarget; // the host name or address the proxy is asked for
    bool m_proxyReached = false; // the connection to the proxy itself is up
    // Kept, since the socket forgets its addresses once the peer has gone.
    QString m_peerIP;
    QString m_localIP;
    qint32 m_localPort = 0;
    qint64 m_reported = 0; // bytes buffered when DataArrival was last raised
    quint64 m_reads = 0; // GetData calls, to see whether a handler drained the buffer
    quint32 m_generation = 0; // bumped whenever the socket or listener changes
    int m_emitDepth = 0; // events of this element now being raised
    bool m_dead = false; // unloaded; waits to be deleted
    bool m_sendPending = false; // SendData since the last SendComplete
    bool m_sendsPosted = false; // pumpSends will run from the event loop
    bool m_pumping = false; // pumpSends is raising SendComplete
    quint64 m_sends = 0; // SendData calls, to see whether a handler queued more
    // Queued pieces, not yet handed to the system, kept as the caller gave
    // them (shared, not copied); the front one may be partly taken already.
    std::deque<QByteArray> m_queue;
    qint64 m_queued = 0; // bytes in m_queue not yet taken
    qint64 m_frontSent = 0; // bytes of the front piece the system has taken
    qint64 m_pumped = 0; // bytes handed over by the running pumpSends
    // A plain connection is written directly; while the system is full the
    // rest waits for this notifier (off whenever the socket writes itself).
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_readPacer = nullptr; // ends a wait for ReadLowWater bytes
    bool m_lowWater = false; // the socket waits for ReadLowWater bytes
    bool m_coalescing = false;
    bool m_plainOnly = false;
    // TLS of the current (or last) connection; kept after it closes.
    enum class Tls { Off, Handshaking, Encrypted } m_tls = Tls::Off;
    TlsFailure m_tlsFailure = TlsFailure::None;
    TlsFailure m_certificateProblem = TlsFailure::None;
    QString m_tlsFailureText;
    QString m_tlsProtocol;
    QString m_tlsCipher;
    QString m_peerSubject;
    QString m_peerFingerprint;
    QByteArray m_tlsSession;
    QByteArray m_pinnedSha256; // TlsSettings::pinnedSha256 of this connection
    bool m_tlsResumed = false;
    bool m_tlsTicket = false; // a TLS 1.3 ticket has come
    bool m_closeNotify = false; // the peer's close_notify arrived
    bool m_tlsClosedCleanly = false;
    // Once TLS starts, the element owns the descriptor: the stream reads
    // and writes it, the plain socket is closed, and decrypted bytes wait in
    // m_tlsIn (its storage traded with the reader's on each GetData).
    std::unique_ptr<TlsStream> m_stream;
    bool m_ownFd = false;
    QByteArray m_tlsIn;
    // Small queued pieces gathered into one record; what of it is written.
    QByteArray m_tlsOut;
    qint64 m_tlsOutSent = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    bool m_tlsWaitsForPlain = false; // the plain socket still sends its last bytes
    bool m_readWantsWrite = false; // a read waits for the system to take bytes
    bool m_writeWantsRead = false; // a write waits for bytes from the peer
    bool m_pullPosted = false;
    // Sockets and listeners given up while one of their signals may still be
    // on the stack; deleted once no event of this element is being raised.
    std::vector<QObject *> m_retired;
};

class WinsockPrivate
{
public:
    explicit WinsockPrivate(Winsock *q)
        : q(q)
    { }

    static WinsockPrivate *get(Winsock *array) { return array->d.get(); }

    struct Pending
    {
        QTcpSocket *socket;
        QString peerAddress;
    };
    qint32 addPending(QTcpSocket *socket);
    QTcpSocket *takePending(qint32 requestId);
    void scheduleSweep();
    void sweep();

    Winsock *const q;
    std::map<int, SocketElement *> m_elements;
    std::map<qint32, Pending> m_pending;
    std::vector<SocketElement *> m_unloaded; // deleted by sweep() once safe
    std::vector<QTcpSocket *> m_lingering; // closing gracefully, still sending
    qint32 m_nextRequestId = 1;
    bool m_sweepPosted = false;
};

// Marks an element as raising an event, so that nothing it owns is deleted
// while a signal of it (or of one of its sockets) is still on the stack.
struct EmitScope
{
    explicit EmitScope(SocketElementPrivate *element)
        : element(element)
    {
        ++element->m_emitDepth;
    }
    ~EmitScope()
    {
        if (--element->m_emitDepth == 0 && (element->m_dead || !element->m_retired.empty()))
            element->m_arrayPrivate->scheduleSweep();
    }
    EmitScope(const EmitScope &) = delete;
    EmitScope &operator=(const EmitScope &) = delete;
    SocketElementPrivate *element;
};

} // namespace host
