// SPDX-License-Identifier: Apache-2.0
// The socket control array (Winsock) and its elements (SocketElement): the
// API that the engine and the hosts use. The state behind it lives in
// winsock_p.h; the implementation is spread over socketelement*.cpp (the
// element, its data path and its TLS half), tlscloser.cpp and winsock.cpp.

#pragma once

#include "host/export.h"

#include <QByteArray>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <memory>

namespace host {

class Winsock;
class SocketElementPrivate;
class WinsockPrivate;

// How a connected element starts client-role TLS (StartClientEncryption).
struct TlsSettings
{
    enum class Protocol { Tls12OrLater, Tls12Only, Tls13Only };
    // The name the server's certificate must carry: the host name the user
    // gave, or the IP address text when that is what was given.
    QString peerName;
    // A PEM file of certificates trusted in addition to the system's roots.
    QString extraCaFile;
    // Accept a certificate that fails verification (the reason and the
    // fingerprint are still readable after Encrypted).
    bool ignoreCertificateErrors = false;
    Protocol protocol = Protocol::Tls12OrLater;
    // TlsSession() of another element to the same server, to resume its
    // session instead of a full handshake (FTP data connections).
    QByteArray resumeSession;
    // The SHA-256 digest (32 bytes) of the one certificate to accept: it is
    // trusted whether or not it verifies, and any other is refused.
    QByteArray pinnedSha256;
    // A client certificate (PEM, its chain after it) and its key (PEM), for
    // servers that ask for one.
    QString clientCertificateFile;
    QString clientKeyFile;
};

// Why a handshake failed; None while it has not.
// The TLS library the sockets run with now ("OpenSSL 3.0.19 27 Jan 2026").
HOST_EXPORT QString TlsLibraryVersion();

enum class TlsFailure : qint16 {
    None = 0,
    Untrusted, // no trusted issuer, self-signed, bad signature
    Expired, // outside its validity period
    HostNameMismatch, // does not name TlsSettings::peerName
    HandshakeFailed, // no common protocol, a fatal alert, the peer hung up
    Unavailable, // no TLS library on this machine
};

// One TCP socket of a Winsock control array. Every call returns at once;
// completion is reported by the array's events, carrying this element's index.
class HOST_EXPORT SocketElement : public QObject
{
    Q_OBJECT
public:
    enum StateValue : qint16 {
        StateClosed = 0,
        StateOpen = 1,
        StateListening = 2,
        StateConnectionPending = 3,
        StateResolvingHost = 4,
        StateHostResolved = 5,
        StateConnecting = 6,
        StateConnected = 7,
        StatePeerClosing = 8,
        StateError = 9,
    };

    int Index() const;

    QString RemoteHost() const;
    void SetRemoteHost(const QString &host);
    qint32 RemotePort() const;
    void SetRemotePort(qint32 port);
    // Address of the peer of a connected element. Through a proxy it is the
    // server's, never the proxy's: the address the proxy was asked to reach,
    // or RemoteHost as given when the proxy looks the name up itself.
    QString RemoteHostIP() const;

    // The proxy the next Connect goes through: a SOCKS5 proxy
    // (QNetworkProxy::Socks5Proxy) or an HTTP proxy's CONNECT tunnel
    // (HttpProxy), with its user and password when it has them. A proxy
    // with HostNameLookupCapability is given a host name as it is (socks5h,
    // HTTP); one without it is given the address the name resolves to here.
    // NoProxy, the default, connects directly whatever proxy the application
    // has set. Listen never uses it. Raises RuntimeError for another type.
    void SetProxy(const QNetworkProxy &proxy);
    QNetworkProxy Proxy() const;

    // Starts an outgoing connection to RemoteHost:RemotePort; success is
    // reported only by the Connect event (through a proxy: once the proxy
    // has connected to the server). Failures go to the Error event; those of
    // a proxy carry ErrProxy and say what the proxy did.
    // A host name is looked up without blocking; its addresses, of either
    // family, are tried in the resolver's order until one connects. Raises
    // RuntimeError for a port out of range, or
    // when the element is busy (listening, connecting or connected).
    void Connect();
    // Listens on bindAddress (an IPv4 or IPv6 address text; never all
    // interfaces unless the caller passes "0.0.0.0") on a port the system picks.
    // Raises RuntimeError when the address is not one of this machine's, or
    // when the element is busy.
    void Listen(const QString &bindAddress);
    // Local address of the connection (or of the listener): dotted text for
    // IPv4 (also an IPv4-mapped address), the usual text for IPv6.
    QString LocalIP() const;
    // Local port; after Listen, the port it listens on. 0 when closed.
    qint32 LocalPort() const;
    // Takes over the pending connection of a ConnectionRequest event on this
    // element (also after Close of the listener). Unknown ids raise RuntimeError.
    void Accept(qint32 requestId);
    // Queues bytes for sending. They are gathered and handed to the system in
    // large writes; SendComplete follows from the event loop as soon as what
    // the element holds unsent is below SendHighWater (TlsSendHighWater on an
    // encrypted connection), so a sender that queues its next piece from
    // SendComplete fills several pieces per pass.
    // Queued bytes are never dropped by the element: Close hands them over
    // first. Raises RuntimeError(ErrInvalidOperation) when the element is not
    // connected.
    void SendData(const QByteArray &bytes);
    // Bytes gathered before they are handed to the system in one write, and
    // the most the element holds unsent while it still reports SendComplete.
    static constexpr qint64 SendGatherBytes = 256 * 1024;
    static constexpr qint64 SendHighWater = 1024 * 1024;
    // An encrypted connection holds less: its bytes are encrypted soon after
    // they are queued, while the CPU's cache still has them.
    static constexpr qint64 TlsSendHighWater = 64 * 1024;
    void SendData(const QString &text); // one byte per character (Latin-1)
    // A connection that will never be encrypted: StartClientEncryption is
    // refused on the next Connect's connection and on those a Listen
    // accepts, and their socket reads large blocks straight from the system
    // into the caller's buffer (GetData), past the few KiB it holds itself.
    void SetPlainOnly(bool on);
    static constexpr qint64 PlainSocketBuffer = 64 * 1024;
    static constexpr qint64 DirectReadBytes = 1024 * 1024; // per read
    bool PlainOnly() const;
    // For bulk data sent in small pieces: the system holds what is handed to
    // it until a full segment is ready, instead of sending every piece on its
    // own (TCP_CORK). Turning it off, or Close, sends what is held. Each
    // SendData still completes as soon as the system has taken the bytes.
    void SetSendCoalescing(bool on);
    // Moves every byte received so far out of the socket.
    QByteArray GetData();
    // Moves up to `maximum` bytes received so far into `buffer`, which is
    // resized to what was taken (0 when nothing was there). Its storage is
    // kept: a caller that passes the same buffer each time reads without
    // allocating or copying again, however the bytes happened to arrive.
    qint64 GetData(QByteArray &buffer, qint64 maximum);
    // On a plain connection that delivers fast, the system is asked to wake
    // the reader only once ReadLowWater bytes are there (or the peer closes),
    // so each pass reads and writes large blocks whatever the pace; after
    // ReadPaceMs without a read it wakes for any byte again.
    static constexpr int ReadLowWater = 256 * 1024;
    static constexpr int ReadPaceMs = 5;
    qint64 BytesReceived() const; // bytes buffered now
    // Closes the connection or the listener. Pending requests stay acceptable.
    // Bytes queued by SendData are handed to the system first; when the
    // system cannot take them all at once the connection closes gracefully
    // once they have gone out. An encrypted connection ends TLS properly
    // (close_notify after the queued bytes) before the TCP close.
    void Close();
    // 0 closed, 1 open, 2 listening, 4 resolving the host name, 6 connecting,
    // 7 connected, 8 closed by the peer, 9 error (after an Error event).
    qint16 State() const;
    // The system's descriptor of the connection (or listener), -1 when
    // there is none. For reading socket options; the element owns it.
    qintptr SocketDescriptor() const;

    // Error event number of a connection a proxy could not make: the proxy
    // cannot be reached, refused the login or the server, or broke the
    // exchange. The text says which.
    static constexpr qint16 ErrProxy = 10053;

    // Error event numbers of TLS failures, one per TlsFailure.
    static constexpr qint16 ErrTlsHandshake = 10800;
    static constexpr qint16 ErrTlsUntrusted = 10801;
    static constexpr qint16 ErrTlsExpired = 10802;
    static constexpr qint16 ErrTlsHostNameMismatch = 10803;
    static constexpr qint16 ErrTlsUnavailable = 10804;

    // True when this machine can do TLS at all.
    static bool TlsAvailable();
    // Starts a client-role TLS handshake on a connected element (an outgoing
    // connection or an accepted one) that is not encrypted yet. Returns at
    // once: the Encrypted event reports success; a failure raises Error with
    // one of the ErrTls numbers (State 9), and TlsFailureReason and
    // TlsFailureText say why. Bytes sent meanwhile go out encrypted once the
    // handshake is done. Raises RuntimeError when the element is not
    // connected, already encrypting, plain only, or extraCaFile holds no
    // certificate.
    void StartClientEncryption(const TlsSettings &settings);
    // True from the Encrypted event until the connection ends.
    bool IsEncrypted() const;
    // What the handshake settled on: "TLSv1.2" / "TLSv1.3", the cipher
    // ("TLS_AES_256_GCM_SHA384"). Empty before Encrypted.
    QString TlsProtocol() const;
    QString TlsCipher() const;
    // The server's certificate, also after a failed handshake: its subject
    // ("CN=..., O=...") and SHA-256 fingerprint (upper-case hex pairs
    // separated by colons). Stay readable after the close, until the next
    // connection of this element.
    QString PeerCertificateSubject() const;
    QString PeerCertificateFingerprint() const;
    // True when the handshake resumed TlsSettings::resumeSession rather than
    // making a new session (the server sent no certificate).
    bool TlsSessionResumed() const;
    // The session another element can resume (TlsSettings::resumeSession);
    // empty until there is one. With TLS 1.2 it exists from Encrypted on;
    // with TLS 1.3 only once the server has sent a ticket after the
    // handshake, which the SessionTicketReceived event reports. A newer
    // ticket replaces the older one. A server may accept each TLS 1.3 ticket
    // once only; every resumed data connection receives a fresh one, so the
    // latest session of any connection to that server is the one to use.
    QByteArray TlsSession() const;
    TlsFailure TlsFailureReason() const;
    QString TlsFailureText() const;
    // After the Close event of an encrypted element: true when the peer
    // ended TLS properly (close_notify) before closing, false when the
    // connection was cut without one, which may have truncated the data.
    bool TlsClosedCleanly() const;

    QString Tag() const;
    void SetTag(const QString &tag);

private:
    friend class Winsock;
    friend class WinsockPrivate;
    friend class SocketElementPrivate;
    SocketElement(Winsock *array, int index);
    ~SocketElement() override;

    std::unique_ptr<SocketElementPrivate> d;
};

// The control array. Element 0 exists from creation and is never unloaded.
class HOST_EXPORT Winsock : public QObject
{
    Q_OBJECT
public:
    explicit Winsock(QObject *parent = nullptr);
    ~Winsock() override;

    // Loading an index that exists, or unloading one that does not (or 0),
    // raises RuntimeError.
    void Load(int index);
    void Unload(int index);
    bool IsLoaded(int index) const;
    int UBound() const;
    // The element at index; RuntimeError when it is not loaded.
    SocketElement &operator[](int index);
    const SocketElement &operator[](int index) const;

    // The address of the peer behind a pending request id, empty when unknown.
    // Lets the owner refuse a stranger before it accepts.
    QString PendingPeerAddress(qint32 requestId) const;
    // Drops a pending request without taking it (the peer sees a close).
    void RefusePending(qint32 requestId);

    // Every event below is raised on a direct connection, never from inside
    // the call that caused it. A handler may call anything on the array,
    // Unload its own element included, and may pump events.
signals:
    // An outgoing connection of Connect() is up (State 7).
    void Connect(int index);
    // Bytes came in; bytesTotal is what is buffered now (GetData takes it).
    void DataArrival(int index, qint32 bytesTotal);
    // Everything queued by SendData has been handed to the system.
    void SendComplete(int index);
    // StartClientEncryption succeeded; bytes now go and come encrypted.
    void Encrypted(int index);
    // A TLS 1.3 server sent a session ticket: TlsSession() has a new value.
    void SessionTicketReceived(int index);
    // A peer connected to a listening element. The request stays pending in
    // the array until Accept or RefusePending takes it, or the array goes.
    void ConnectionRequest(int index, qint32 requestId);
    // The peer closed a connected element (its State now reads 8). Bytes that
    // came before the close are reported by DataArrival first.
    void Close(int index);
    // A connection failed (State now reads 9): 10061 refused, 11001 host not
    // found, 10060 timed out, 10065 unreachable, and so on, with its text;
    // a failed TLS handshake raises one of SocketElement's ErrTls numbers.
    void Error(int index, qint16 number, QString &description, qint32 scode, const QString &source,
        const QString &helpFile, qint32 helpContext, bool &cancelDisplay);

private:
    friend class WinsockPrivate;
    std::unique_ptr<WinsockPrivate> d;
};

} // namespace host
