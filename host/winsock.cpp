#include "host/winsock.h"

#include "host/runtimeerror.h"
#include "host/tlsstream.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace host {

namespace {

QString badStateText()
{
    return QStringLiteral(
        "Wrong protocol or connection state for the requested transaction or request");
}
QString invalidOpText()
{
    return QStringLiteral("Invalid operation at current state");
}

constexpr int kErrArgumentOutOfRange = 40021;
constexpr int kErrElementMissing = 340;
constexpr int kErrAlreadyLoaded = 360;
constexpr int kErrDesignTimeElement = 362;
constexpr int kHighestIndex = 32767;

struct SocketErrorText
{
    QAbstractSocket::SocketError error;
    qint16 number;
    const char *text;
};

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

// Dotted IPv4 text where the address has an IPv4 form (also an IPv4-mapped
// IPv6 address, as a dual-stack listener reports its peers).
QString addressText(const QHostAddress &address)
{
    if (address.isNull())
        return QString();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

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

// How long a closed TLS connection waits for the peer's own close.
constexpr int kTlsLingerMs = 15000;
// Decrypted bytes taken per pass before DataArrival (few enough to stay in
// the processor's cache until the reader has written them on), and the most
// an element holds for a reader that does not take them.
constexpr qint64 kTlsPassBytes = 128 * 1024;
constexpr qint64 kTlsHeldMost = 16 * 1024 * 1024;
constexpr qint64 kTlsRecordBytes = 16 * 1024 + 256;
constexpr qint64 kTlsRecordPlain = 16 * 1024; // the most one record carries
constexpr qint64 kTlsSpanMost = 1024 * 1024; // adjacent pieces looked at per write

// Queued pieces on their way into TLS records, and the record gathered
// from small ones with how much of it is written.
struct TlsQueue
{
    std::deque<QByteArray> &pieces;
    qint64 &frontSent;
    qint64 &queued;
    QByteArray &gathered;
    qint64 &gatheredSent;

    void drop(qint64 bytes)
    {
        queued -= bytes;
        while (bytes > 0 && !pieces.empty()) {
            const qint64 left = pieces.front().size() - frontSent;
            if (bytes < left) {
                frontSent += bytes;
                return;
            }
            bytes -= left;
            pieces.pop_front();
            frontSent = 0;
        }
    }
};

// Encrypts from the queue until it is empty (Done) or the system or the
// peer holds it up. Pieces that lie one after the other in memory (slices of
// one block read from a file) are encrypted where they lie, in full records;
// what is left below a record is gathered with the next pieces into one
// record first, since every record costs the peer as much work as a full
// one, and each is one write to the system. After a write the system did not
// finish, the library must be given the same bytes again, at least as many:
// a gathered record is kept until it is all written, and a span only grows.
TlsStream::Result writeQueued(TlsStream &stream, TlsQueue q, qint64 &moved)
{
    for (;;) {
        if (q.gatheredSent == q.gathered.size()) {
            q.gathered.resize(0);
            q.gatheredSent = 0;
        }
        const char *from = nullptr;
        qint64 size = 0;
        bool gathered = q.gatheredSent < q.gathered.size();
        if (!gathered) {
            if (q.queued == 0)
                return TlsStream::Result::Done;
            from = q.pieces.front().constData() + q.frontSent;
            size = q.pieces.front().size() - q.frontSent;
            for (auto it = q.pieces.begin() + 1; it != q.pieces.end() && size < kTlsSpanMost;
                 ++it) {
                if (it->constData() != from + size)
                    break;
                size += it->size();
            }
            size = std::min(size, kTlsSpanMost) / kTlsRecordPlain * kTlsRecordPlain;
            if (size == 0) {
                if (q.gathered.capacity() < kTlsRecordPlain)
                    q.gathered.reserve(kTlsRecordPlain);
                while (q.queued > 0 && q.gathered.size() < kTlsRecordPlain) {
                    const QByteArray &front = q.pieces.front();
                    const qint64 take
                        = std::min(front.size() - q.frontSent, kTlsRecordPlain - q.gathered.size());
                    q.gathered.append(front.constData() + q.frontSent, take);
                    q.drop(take);
                }
                gathered = true;
            }
        }
        if (gathered) {
            from = q.gathered.constData() + q.gatheredSent;
            size = q.gathered.size() - q.gatheredSent;
        }
        qint64 put = 0;
        const TlsStream::Result r = stream.write(from, size, &put);
        if (r != TlsStream::Result::Done)
            return r;
        if (gathered)
            q.gatheredSent += put;
        else
            q.drop(put);
        moved += put;
    }
}

// The end of an encrypted connection, after the element has let it go: the
// bytes still queued, then close_notify, then the TCP close for sending;
// whatever the peer still sends (a TLS 1.3 session ticket, its own
// close_notify) is read and dropped until it closes. It gives up after
// kTlsLingerMs without progress; before close_notify went out, with a reset. A close while the peer
// still has unread bytes on its way would make the system answer with a reset, and the server drop
// what it had not read yet: the end of an upload.
class TlsCloser : public QObject
{
public:
    TlsCloser(QObject *parent, std::unique_ptr<TlsStream> stream, std::deque<QByteArray> queue,
        qint64 frontSent, qint64 queued, QByteArray gathered, qint64 gatheredSent)
        : QObject(parent)
        , m_stream(std::move(stream))
        , m_queue(std::move(queue))
        , m_frontSent(frontSent)
        , m_queued(queued)
        , m_gathered(std::move(gathered))
        , m_gatheredSent(gatheredSent)
    {
        const int fd = m_stream->descriptor();
        const int off = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &TlsCloser::finish);
        m_timer.start(kTlsLingerMs);
        m_read = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        connect(m_read, &QSocketNotifier::activated, this, &TlsCloser::readable);
        m_write = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        m_write->setEnabled(false);
        connect(m_write, &QSocketNotifier::activated, this, &TlsCloser::step);
        step();
    }

private:
    void step()
    {
        if (m_done)
            return;
        m_write->setEnabled(false);
        qint64 moved = 0;
        const TlsStream::Result written = writeQueued(*m_stream,
            TlsQueue {m_queue, m_frontSent, m_queued, m_gathered, m_gatheredSent}, moved);
        // The limit counts from the last progress: a slow peer that still
        // takes bytes is never cut off in the middle of them.
        if (moved > 0)
            m_timer.start(kTlsLingerMs);
        if (written != TlsStream::Result::Done) {
            if (written == TlsStream::Result::WantWrite)
                m_write->setEnabled(true);
            else if (written != TlsStream::Result::WantRead)
                finish(); // the peer is gone: nothing more can reach it
            return;
        }
        if (!m_notified) {
            const TlsStream::Result r = m_stream->shutdown();
            if (r == TlsStream::Result::WantWrite) {
                m_write->setEnabled(true);
                return;
            }
            if (r == TlsStream::Result::WantRead)
                return;
            m_notified = true;
            ::shutdown(m_stream->descriptor(), SHUT_WR);
            if (r != TlsStream::Result::Done || m_peerDone) {
                finish();
                return;
            }
            m_read->setEnabled(true);
        }
    }
    void readable()
    {
        if (m_done)
            return;
        if (m_notified) {
            // Only the peer's close is waited for now.
            char buffer[16384];
            for (;;) {
                const ssize_t got
                    = ::recv(m_stream->descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0)
                    continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    return;
                finish(); // the peer's close, or an error
                return;
            }
        }
        char buffer[16384];
        for (;;) {
            qint64 got = 0;
            const TlsStream::Result r = m_stream->read(buffer, sizeof buffer, &got);
            if (r == TlsStream::Result::Done)
                continue;
            if (r == TlsStream::Result::WantRead)
                break;
            if (r == TlsStream::Result::WantWrite) {
                m_write->setEnabled(true);
                break;
            }
            // The peer ended its side; ours still goes out.
            m_read->setEnabled(false);
            m_peerDone = true;
            if (r == TlsStream::Result::Failed) {
                finish();
                return;
            }
            break;
        }
        step();
    }
    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        m_read->setEnabled(false);
        m_write->setEnabled(false);
        m_timer.stop();
        // Given up before close_notify went out: a reset, so that the peer
        // cannot take what it got for the whole stream.
        if (!m_notified) {
            const linger now {1, 0};
            ::setsockopt(m_stream->descriptor(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        m_stream.reset(); // closes the descriptor
        deleteLater();
    }

    std::unique_ptr<TlsStream> m_stream;
    std::deque<QByteArray> m_queue;
    qint64 m_frontSent;
    qint64 m_queued;
    QByteArray m_gathered;
    qint64 m_gatheredSent;
    QSocketNotifier *m_read = nullptr;
    QSocketNotifier *m_write = nullptr;
    QTimer m_timer;
    bool m_notified = false;
    bool m_peerDone = false;
    bool m_done = false;
};

QString certificateSubject(const QSslCertificate &certificate)
{
    QStringList parts;
    const QList<QByteArray> attributes = certificate.subjectInfoAttributes();
    for (const QByteArray &attribute : attributes) {
        const QStringList values = certificate.subjectInfo(attribute);
        for (const QString &value : values)
            parts << QString::fromLatin1(attribute) + QLatin1Char('=') + value;
    }
    return parts.join(QStringLiteral(", "));
}

QString certificateFingerprint(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return QString();
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

qint16 tlsErrorNumber(TlsFailure failure)
{
    switch (failure) {
    case TlsFailure::Untrusted:
        return SocketElement::ErrTlsUntrusted;
    case TlsFailure::Expired:
        return SocketElement::ErrTlsExpired;
    case TlsFailure::HostNameMismatch:
        return SocketElement::ErrTlsHostNameMismatch;
    case TlsFailure::Unavailable:
        return SocketElement::ErrTlsUnavailable;
    default:
        return SocketElement::ErrTlsHandshake;
    }
}

QString failureHeadline(TlsFailure failure)
{
    switch (failure) {
    case TlsFailure::Untrusted:
        return QStringLiteral("The server's TLS certificate is not trusted");
    case TlsFailure::Expired:
        return QStringLiteral("The server's TLS certificate has expired or is not valid yet");
    case TlsFailure::HostNameMismatch:
        return QStringLiteral("The server's TLS certificate is for another host");
    case TlsFailure::Unavailable:
        return QStringLiteral("TLS is not available on this machine");
    default:
        return QStringLiteral("The TLS handshake failed");
    }
}

QString elementMissing(int index)
{
    return QStringLiteral("Control array element '%1' doesn't exist").arg(index);
}

// Decrypts what the library can give into the element's buffer: until it
// needs the system again, or a pass worth of bytes is there.
TlsStream::Result pullTls(TlsStream &stream, QByteArray &in)
{
    qint64 passed = 0;
    for (;;) {
        if (passed >= kTlsPassBytes || in.size() >= kTlsHeldMost)
            return TlsStream::Result::Done;
        const qint64 old = in.size();
        // Grown by at least half at a time: bytes a reader leaves are not
        // copied again for every pass.
        if (in.capacity() - old - 1 < kTlsRecordBytes)
            in.reserve(std::max(old + kTlsPassBytes + kTlsRecordBytes, in.capacity() * 3 / 2));
        const qint64 room = in.capacity() - old - 1;
        in.resize(old + room); // within the capacity: no copy
        qint64 got = 0;
        const TlsStream::Result r = stream.read(in.data() + old, room, &got);
        in.resize(old + got);
        if (r != TlsStream::Result::Done)
            return r;
        passed += got;
    }
}

} // namespace

// Marks an element as raising an event, so that nothing it owns is deleted
// while a signal of it (or of one of its sockets) is still on the stack.
struct EmitScope
{
    explicit EmitScope(SocketElement *element)
        : element(element)
    {
        ++element->m_emitDepth;
    }
    ~EmitScope()
    {
        if (--element->m_emitDepth == 0 && (element->m_dead || !element->m_retired.empty()))
            element->m_array->scheduleSweep();
    }
    EmitScope(const EmitScope &) = delete;
    EmitScope &operator=(const EmitScope &) = delete;
    SocketElement *element;
};

// ---------------------------------------------------------------------------
// SocketElement

SocketElement::SocketElement(Winsock *array, int index)
    : QObject(array)
    , m_array(array)
    , m_index(index)
{ }

SocketElement::~SocketElement()
{
    if (m_lookupId != -1)
        QHostInfo::abortHostLookup(m_lookupId);
    delete m_server;
    // The notifiers go before the descriptor they watch is closed.
    delete m_readNotifier;
    delete m_writeNotifier;
    m_stream.reset();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
    }
    purgeRetired();
}

void SocketElement::purgeRetired()
{
    std::vector<QObject *> retired;
    retired.swap(m_retired);
    for (QObject *object : retired) {
        auto *socket = qobject_cast<QTcpSocket *>(object);
        if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
            // Still handing its last bytes to the peer: the array keeps it.
            socket->setParent(m_array);
            m_array->m_lingering.push_back(socket);
        } else {
            delete object;
        }
    }
}

void SocketElement::retire(QObject *object)
{
    m_retired.push_back(object);
    m_array->scheduleSweep();
}

// Silences a notifier and lets it go with the retired objects.
void SocketElement::retireNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier->disconnect(this);
    retire(notifier);
    notifier = nullptr;
}

void SocketElement::dropSocket()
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
        server->disconnect(this);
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
            SetSendCoalescing(false); // what the system holds goes out now
        m_socket = nullptr;
        socket->disconnect(this);
        if (socket->state() == QAbstractSocket::ConnectedState)
            socket->flush();
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
            Winsock *array = m_array;
            connect(
                socket, &QAbstractSocket::disconnected, array, [array] { array->scheduleSweep(); });
            socket->disconnectFromHost();
        } else {
            socket->abort();
        }
        retire(socket);
    }
    m_ownFd = false;
    m_tlsIn = QByteArray();
    m_tlsOut = QByteArray();
    m_tlsOutSent = 0;
    m_tlsWaitsForPlain = false;
    m_readWantsWrite = false;
    m_writeWantsRead = false;
    m_pullPosted = false; // a pull still queued sees the new generation and stops
    m_state = StateClosed;
    m_sendPending = false;
    m_sendsPosted = false;
    m_reported = 0;
    m_peerIP.clear();
    m_localIP.clear();
    m_localPort = 0;
}

void SocketElement::wire(QTcpSocket *socket)
{
    connect(socket, &QAbstractSocket::connected, this, &SocketElement::onConnected);
    connect(socket, &QIODevice::readyRead, this, &SocketElement::onReadyRead);
    connect(socket, &QIODevice::bytesWritten, this, &SocketElement::onBytesWritten);
    connect(socket, &QAbstractSocket::disconnected, this, &SocketElement::onDisconnected);
    connect(socket, &QAbstractSocket::errorOccurred, this,
        [this](QAbstractSocket::SocketError error) { onSocketError(int(error)); });
}

void SocketElement::rememberEndpoints()
{
    m_peerIP = addressText(m_socket->peerAddress());
    m_localIP = addressText(m_socket->localAddress());
    m_localPort = m_socket->localPort();
}

QString SocketElement::RemoteHostIP() const
{
    return m_peerIP;
}

void SocketElement::Connect()
{
    if (m_state != StateClosed && m_state != StatePeerClosing && m_state != StateError)
        throw RuntimeError(ErrSocketAddress, invalidOpText());
    if (m_remotePort < 1 || m_remotePort > 65535)
        throw RuntimeError(kErrArgumentOutOfRange, QStringLiteral("Argument is out of range"));
    dropSocket();
    const quint32 generation = m_generation;
    const QString host = m_remoteHost.trimmed();
    QHostAddress literal;
    if (literal.setAddress(host)) {
        // No lookup for an address; still start from the event loop, so that
        // no event is raised inside this call.
        m_state = StateConnecting;
        QMetaObject::invokeMethod(
            this,
            [this, generation, literal] {
                if (alive(generation))
                    startConnect(literal);
            },
            Qt::QueuedConnection);
        return;
    }
    m_state = StateResolvingHost;
    m_lookupId = QHostInfo::lookupHost(host, this, [this, generation](const QHostInfo &info) {
        if (alive(generation))
            onLookup(info);
    });
}

void SocketElement::onLookup(const QHostInfo &info)
{
    m_lookupId = -1;
    const QList<QHostAddress> addresses = info.addresses();
    if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
        m_state = StateError;
        const SocketErrorText e = describe(QAbstractSocket::HostNotFoundError);
        raiseError(e.number, QString::fromLatin1(e.text));
        return;
    }
    // In the resolver's order; a name with an address of each family
    // still connects when the server listens on one of them only.
    m_nextAddresses.clear();
    for (qsizetype i = 1; i < addresses.size(); ++i)
        m_nextAddresses.append(addresses[i].toString());
    m_state = StateHostResolved;
    startConnect(addresses.first());
}

void SocketElement::startConnect(const QHostAddress &address)
{
    // connectToHost may report success or failure before it returns.
    EmitScope scope(this);
    m_state = StateConnecting;
    resetTls();
    auto *socket = new QTcpSocket(this);
    if (m_plainOnly)
        socket->setReadBufferSize(PlainSocketBuffer);
    m_socket = socket;
    wire(socket);
    socket->connectToHost(address, quint16(m_remotePort));
}

void SocketElement::onConnected()
{
    if (!m_socket || m_state != StateConnecting)
        return;
    rememberEndpoints();
    enableKeepAlive(m_socket);
    m_state = StateConnected;
    EmitScope scope(this);
    emit m_array->Connect(m_index);
}

void SocketElement::onReadyRead()
{
    if (!m_socket || m_state != StateConnected)
        return;
    EmitScope scope(this);
    const quint32 generation = m_generation;
    // Bytes read straight from the system come in while this loop runs; a
    // pass ends after a bounded amount so other events are served too.
    qint64 budget = 16 * DirectReadBytes;
    for (;;) {
        const qint64 available = m_socket->bytesAvailable() + systemHolds();
        if (available <= 0 || budget <= 0)
            return;
        budget -= available;
        m_reported = available;
        const quint64 reads = m_reads;
        emit m_array->DataArrival(
            m_index, qint32(std::min<qint64>(available, std::numeric_limits<qint32>::max())));
        if (!alive(generation) || m_state != StateConnected)
            return;
        // A handler that left the data where it was sees it again with the
        // next arrival. One that took it may have pumped events meanwhile;
        // what came in during its run raises no new readyRead, so report it here.
        if (m_reads == reads)
            return;
    }
}

void SocketElement::onBytesWritten()
{
    if (m_tlsWaitsForPlain && m_socket && m_socket->bytesToWrite() == 0) {
        m_tlsWaitsForPlain = false;
        beginTls();
        return;
    }
    if (!m_socket || (!m_sendPending && m_queue.empty()))
        return;
    pumpSends(m_generation);
}

// Bytes not yet handed to the system: before and after encryption.
qint64 SocketElement::unsentBytes() const
{
    if (!m_socket)
        return 0;
    if (m_ownFd)
        return m_tlsOut.size() - m_tlsOutSent;
    return m_socket->bytesToWrite();
}

void SocketElement::onDisconnected()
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

void SocketElement::peerClosed()
{
    if (!m_socket || m_state != StateConnected)
        return;
    if (m_tls == Tls::Encrypted)
        m_tlsClosedCleanly = m_closeNotify;
    EmitScope scope(this);
    const quint32 generation = m_generation;
    // The caller learns of the last bytes before it learns of the close.
    const qint64 available = BytesReceived();
    if (available > m_reported) {
        m_reported = available;
        emit m_array->DataArrival(
            m_index, qint32(std::min<qint64>(available, std::numeric_limits<qint32>::max())));
        if (!alive(generation) || m_state != StateConnected)
            return;
    }
    m_state = StatePeerClosing;
    m_sendPending = false;
    emit m_array->Close(m_index);
}

void SocketElement::onSocketError(int error)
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
    if (m_state == StateConnecting && !m_nextAddresses.isEmpty()) {
        // The next address of the name, from the event loop.
        QTcpSocket *failed = m_socket;
        m_socket = nullptr;
        failed->disconnect(this);
        failed->abort();
        retire(failed);
        const QHostAddress next(m_nextAddresses.takeFirst());
        const quint32 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation, next] {
                if (alive(generation) && m_state == StateConnecting && !m_socket)
                    startConnect(next);
            },
            Qt::QueuedConnection);
        return;
    }
    m_state = StateError;
    m_sendPending = false;
    const SocketErrorText e = describe(socketError);
    raiseError(e.number, QString::fromLatin1(e.text));
}

void SocketElement::raiseError(qint16 number, const QString &text)
{
    EmitScope scope(this);
    QString description = text;
    bool cancelDisplay = false;
    const qint32 scode = qint32(0x800A0000u | quint32(quint16(number)));
    emit m_array->Error(m_index, number, description, scode, QStringLiteral("Winsock"), QString(),
        0, cancelDisplay);
}

bool SocketElement::TlsAvailable()
{
    return TlsStream::Available();
}

void SocketElement::resetTls()
{
    m_tls = Tls::Off;
    m_tlsFailure = TlsFailure::None;
    m_certificateProblem = TlsFailure::None;
    m_tlsFailureText.clear();
    m_tlsProtocol.clear();
    m_tlsCipher.clear();
    m_peerSubject.clear();
    m_peerFingerprint.clear();
    m_tlsSession.clear();
    m_tlsResumed = false;
    m_tlsTicket = false;
    m_closeNotify = false;
    m_tlsClosedCleanly = false;
}

void SocketElement::StartClientEncryption(const TlsSettings &settings)
{
    if (m_state != StateConnected || !m_socket || m_tls != Tls::Off || m_ownFd || m_plainOnly)
        throw RuntimeError(ErrInvalidOperation, badStateText());
    const quint32 generation = m_generation;
    auto stream = std::make_unique<TlsStream>();
    QString why;
    const TlsStream::Setup setup = stream->configure(settings, m_peerIP, &why);
    if (setup == TlsStream::Setup::BadCaFile)
        throw RuntimeError(ErrInvalidOperation, why);
    m_tls = Tls::Handshaking;
    if (setup == TlsStream::Setup::Unavailable) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, why] {
                if (alive(generation) && m_state == StateConnected)
                    failTls(TlsFailure::Unavailable, why);
            },
            Qt::QueuedConnection);
        return;
    }
    m_stream = std::move(stream);
    // The handshake starts from the event loop, so that no event is raised
    // inside this call.
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (alive(generation) && m_state == StateConnected && m_stream && !m_ownFd)
                beginTls();
        },
        Qt::QueuedConnection);
}

// Takes the descriptor away from the plain socket: from here on the TLS
// library reads and writes it, and the element's own notifiers wake it.
void SocketElement::beginTls()
{
    // What the plain socket still holds goes out first, in the clear.
    if (m_socket->bytesToWrite() > 0) {
        m_socket->flush();
        if (m_socket->bytesToWrite() > 0) {
            m_tlsWaitsForPlain = true;
            return;
        }
    }
    const int fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        failTls(TlsFailure::HandshakeFailed, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // Bytes that came in the clear stay readable ahead of the decrypted ones.
    m_tlsIn = m_socket->readAll();
    retireNotifier(m_writeNotifier);
    m_socket->disconnect(this);
    // Closes the socket's descriptor only: the connection lives on in fd.
    m_socket->abort();
    m_ownFd = true;
    m_stream->attach(fd);
    m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &SocketElement::onTlsReadable);
    continueHandshake();
}

void SocketElement::continueHandshake()
{
    EmitScope scope(this);
    const TlsStream::Result r = m_stream->handshake();
    // The certificate is described once, as soon as the peer has sent it.
    const QByteArray certificate
        = m_peerFingerprint.isEmpty() ? m_stream->peerCertificate() : QByteArray();
    if (!certificate.isEmpty()) {
        const QSslCertificate parsed(certificate, QSsl::Der);
        m_peerSubject = certificateSubject(parsed);
        m_peerFingerprint = certificateFingerprint(parsed);
    }
    switch (r) {
    case TlsStream::Result::Done:
        break;
    case TlsStream::Result::WantRead:
        return; // the read notifier is on
    case TlsStream::Result::WantWrite:
        armWriteNotifier(true);
        return;
    case TlsStream::Result::Closed:
    case TlsStream::Result::Cut:
        failTls(TlsFailure::HandshakeFailed,
            QStringLiteral("the server closed the connection during the handshake"));
        return;
    case TlsStream::Result::Failed:
        failTls(TlsFailure::HandshakeFailed, m_stream->errorText());
        return;
    }
    if (m_stream->certificateProblem() != TlsFailure::None) {
        m_certificateProblem = m_stream->certificateProblem();
        m_tlsFailureText = m_stream->certificateProblemText();
        if (!m_stream->ignoringCertificateErrors()) {
            failTls(m_certificateProblem, QString());
            return;
        }
    }
    m_tls = Tls::Encrypted;
    m_tlsProtocol = m_stream->protocol();
    m_tlsCipher = m_stream->cipher();
    m_tlsResumed = m_stream->resumed();
    // Before TLS 1.3 the session is resumable at once; a TLS 1.3 session
    // only with the ticket that comes after the handshake.
    if (!m_stream->isTls13()) {
        m_stream->takeNewSession();
        m_tlsSession = m_stream->session();
    }
    const quint32 generation = m_generation;
    emit m_array->Encrypted(m_index);
    if (!alive(generation) || m_state != StateConnected || !m_stream)
        return;
    if (m_queued > 0 || m_sendPending)
        scheduleSends();
    // Application bytes may have come with the handshake's last flight.
    postPull();
}

void SocketElement::postPull()
{
    if (m_pullPosted)
        return;
    m_pullPosted = true;
    const quint32 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (!alive(generation))
                return;
            m_pullPosted = false;
            if (m_stream && m_state == StateConnected)
                onTlsReadable();
        },
        Qt::QueuedConnection);
}

void SocketElement::onTlsReadable()
{
    if (!m_stream || m_state != StateConnected)
        return;
    if (m_tls == Tls::Handshaking) {
        continueHandshake();
        return;
    }
    if (m_tls != Tls::Encrypted)
        return;
    EmitScope scope(this);
    const quint32 generation = m_generation;
    if (m_writeWantsRead) {
        m_writeWantsRead = false;
        scheduleSends();
    }
    for (;;) {
        const TlsStream::Result r = pullTls(*m_stream, m_tlsIn);
        if (m_stream->takeNewSession()) {
            m_tlsSession = m_stream->session();
            m_tlsTicket = true;
            emit m_array->SessionTicketReceived(m_index);
            if (!alive(generation) || m_state != StateConnected || !m_stream)
                return;
        }
        const qint64 available = m_tlsIn.size();
        const quint64 reads = m_reads;
        if (available > m_reported) {
            m_reported = available;
            emit m_array->DataArrival(
                m_index, qint32(std::min<qint64>(available, std::numeric_limits<qint32>::max())));
            if (!alive(generation) || m_state != StateConnected || !m_stream)
                return;
        }
        switch (r) {
        case TlsStream::Result::WantRead:
            return;
        case TlsStream::Result::WantWrite:
            m_readWantsWrite = true;
            armWriteNotifier(true);
            return;
        case TlsStream::Result::Closed:
            m_closeNotify = true;
            [[fallthrough]];
        case TlsStream::Result::Cut:
            // Nothing more comes; the descriptor would read as ready forever.
            m_readNotifier->setEnabled(false);
            peerClosed();
            return;
        case TlsStream::Result::Failed:
            failTlsConnection();
            return;
        case TlsStream::Result::Done:
            break;
        }
        // A pass ended with more to read. A handler that took the bytes
        // gets the next ones now; one that left them is not given more
        // than kTlsHeldMost, and hears again with the next arrival.
        if (m_reads != reads)
            continue;
        if (m_tlsIn.size() >= kTlsHeldMost)
            m_readNotifier->setEnabled(false);
        else if (m_stream->hasPending())
            postPull(); // the system shows nothing of what the library holds
        return;
    }
}

// After a read: a reader that was held back reads again, and what the
// library already holds is decrypted without waiting for the system.
void SocketElement::resumeTlsReads()
{
    if (!m_stream || !m_readNotifier || m_tls != Tls::Encrypted || m_state != StateConnected)
        return;
    if (!m_readNotifier->isEnabled() && m_tlsIn.size() < kTlsHeldMost) {
        m_readNotifier->setEnabled(true);
        if (m_stream->hasPending())
            postPull();
    }
}

bool SocketElement::canWriteTls() const
{
    return m_ownFd && m_stream && m_tls == Tls::Encrypted && m_state == StateConnected
        && !m_writeWantsRead && !(m_writeNotifier && m_writeNotifier->isEnabled());
}

// Encrypts straight from the queued pieces, as far as the system takes them.
void SocketElement::writeTls()
{
    if (!canWriteTls())
        return; // still handshaking, or waiting for the system
    const TlsStream::Result r = writeQueued(
        *m_stream, TlsQueue {m_queue, m_frontSent, m_queued, m_tlsOut, m_tlsOutSent}, m_pumped);
    if (r == TlsStream::Result::Done)
        clearQueue();
    else if (r == TlsStream::Result::WantWrite)
        armWriteNotifier(true);
    else if (r == TlsStream::Result::WantRead)
        m_writeWantsRead = true; // the read notifier is on
    else if (r == TlsStream::Result::Failed) {
        // Reported from the event loop, never inside the caller's SendData.
        const quint32 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (alive(generation) && m_stream && m_state == StateConnected)
                    failTlsConnection();
            },
            Qt::QueuedConnection);
    }
    // A peer that closed or cut the connection: the read side reports it.
}

// The TLS library failed on an established connection: it is given up and
// Error says why, in the library's words.
void SocketElement::failTlsConnection()
{
    const QString detail = m_stream ? m_stream->errorText() : QString();
    releaseTls(false);
    m_state = StateError;
    m_sendPending = false;
    const SocketErrorText e = describe(QAbstractSocket::SslInternalError);
    QString text = QString::fromLatin1(e.text);
    if (!detail.isEmpty())
        text += QStringLiteral(": ") + detail;
    raiseError(e.number, text);
}

// Gives the TLS connection up: gracefully (queued bytes, close_notify, the
// peer's close awaited apart from the element) or at once.
void SocketElement::releaseTls(bool graceful)
{
    retireNotifier(m_readNotifier);
    retireNotifier(m_writeNotifier);
    if (!m_stream)
        return;
    if (graceful && m_ownFd) {
        std::deque<QByteArray> queue;
        queue.swap(m_queue);
        new TlsCloser(m_array, std::move(m_stream), std::move(queue), m_frontSent, m_queued,
            std::exchange(m_tlsOut, QByteArray()), m_tlsOutSent);
        m_tlsOutSent = 0;
        clearQueue();
    }
    m_stream.reset();
}

void SocketElement::failTls(TlsFailure failure, const QString &why)
{
    m_tls = Tls::Off;
    m_tlsFailure = failure;
    QString text = failureHeadline(failure);
    const QString detail = m_certificateProblem != TlsFailure::None && !m_tlsFailureText.isEmpty()
        ? m_tlsFailureText
        : why;
    if (!detail.isEmpty())
        text += QStringLiteral(": ") + detail;
    if (!m_peerFingerprint.isEmpty())
        text += QStringLiteral(" (certificate %1, SHA-256 %2)")
                    .arg(m_peerSubject, m_peerFingerprint);
    m_tlsFailureText = text;
    m_state = StateError;
    m_sendPending = false;
    releaseTls(false);
    raiseError(tlsErrorNumber(failure), text);
}

bool SocketElement::IsEncrypted() const
{
    return m_tls == Tls::Encrypted && m_state == StateConnected;
}

QString SocketElement::TlsProtocol() const
{
    return m_tlsProtocol;
}

QString SocketElement::TlsCipher() const
{
    return m_tlsCipher;
}

QString SocketElement::PeerCertificateSubject() const
{
    return m_peerSubject;
}

QString SocketElement::PeerCertificateFingerprint() const
{
    return m_peerFingerprint;
}

bool SocketElement::TlsSessionResumed() const
{
    return m_tlsResumed;
}

QByteArray SocketElement::TlsSession() const
{
    return m_tlsSession;
}

void SocketElement::Listen(const QString &bindAddress)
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
    auto *server = new QTcpServer(this);
    if (!server->listen(address, 0)) {
        const SocketErrorText e = describe(server->serverError());
        delete server;
        throw RuntimeError(e.number, QString::fromLatin1(e.text));
    }
    connect(server, &QTcpServer::newConnection, this, &SocketElement::onNewConnection);
    m_server = server;
    m_localIP = addressText(server->serverAddress());
    m_localPort = server->serverPort();
    m_state = StateListening;
}

void SocketElement::onNewConnection()
{
    if (!m_server)
        return;
    // The array holds the requests, so that they outlive this listener.
    std::vector<qint32> ids;
    while (m_server->hasPendingConnections())
        ids.push_back(m_array->addPending(m_server->nextPendingConnection()));
    EmitScope scope(this);
    const quint32 generation = m_generation;
    for (qint32 id : ids) {
        if (!alive(generation) || m_state != StateListening)
            return;
        emit m_array->ConnectionRequest(m_index, id);
    }
}

QString SocketElement::LocalIP() const
{
    if (!m_localIP.isEmpty())
        return m_localIP;
    if (m_socket && !m_socket->localAddress().isNull())
        return addressText(m_socket->localAddress());
    return machineAddress();
}

qint32 SocketElement::LocalPort() const
{
    if (m_socket && m_socket->localPort() != 0)
        return m_socket->localPort();
    return m_localPort;
}

void SocketElement::Accept(qint32 requestId)
{
    QTcpSocket *socket = m_array->takePending(requestId);
    if (!socket)
        throw RuntimeError(ErrInvalidOperation, badStateText());
    dropSocket();
    adopt(socket);
}

void SocketElement::adopt(QTcpSocket *socket)
{
    if (m_plainOnly)
        socket->setReadBufferSize(PlainSocketBuffer);
    socket->setParent(this);
    m_socket = socket;
    resetTls();
    wire(socket);
    m_state = StateConnected;
    m_reported = 0;
    rememberEndpoints();
    enableKeepAlive(socket);
    m_remotePort = socket->peerPort();
    // Bytes (or a close) that came while the request waited raised nothing
    // yet; report them from the event loop, never inside Accept.
    if (BytesReceived() > 0 || socket->state() != QAbstractSocket::ConnectedState) {
        const quint32 generation = m_generation;
        QMetaObject::invokeMethod(
            this, [this, generation] { reportBufferedAfterAccept(generation); },
            Qt::QueuedConnection);
    }
}

void SocketElement::reportBufferedAfterAccept(quint32 generation)
{
    if (!alive(generation) || m_state != StateConnected)
        return;
    EmitScope scope(this);
    if (BytesReceived() > m_reported)
        onReadyRead();
    if (alive(generation) && m_state == StateConnected
        && m_socket->state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}

void SocketElement::SendData(const QByteArray &bytes)
{
    if (m_state != StateConnected || !m_socket)
        throw RuntimeError(ErrInvalidOperation, badStateText());
    if (!bytes.isEmpty()) {
        m_queue.push_back(bytes); // shares the caller's bytes: no copy
        m_queued += bytes.size();
    }
    ++m_sends;
    m_sendPending = true;
    // A lone piece queued outside a burst of sends (a command, say) goes to
    // the system at once on a plain connection, so the peer need not wait
    // for the next pass; a burst is still gathered by pumpSends.
    if (!m_pumping && !m_coalescing && m_queued == bytes.size() && m_queued < SendGatherBytes
        && (canSendDirect() || canWriteTls()))
        handOver();
    // SendComplete, for an empty send too, follows from the event loop.
    scheduleSends();
}

void SocketElement::scheduleSends()
{
    if (m_sendsPosted)
        return;
    m_sendsPosted = true;
    const quint32 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (m_generation == generation)
                m_sendsPosted = false;
            pumpSends(generation);
        },
        Qt::QueuedConnection);
}

// Gathered bytes not yet taken by the system, and what the socket holds.
qint64 SocketElement::heldBytes() const
{
    return m_queued + unsentBytes();
}

// A plain connection whose socket holds nothing of its own is written with
// sendmsg(2) straight from the queued pieces: no copy into the socket's buffer.
bool SocketElement::canSendDirect() const
{
    return m_tls == Tls::Off && !m_ownFd && m_state == StateConnected
        && m_socket->socketDescriptor() != -1 && unsentBytes() == 0;
}

void SocketElement::armWriteNotifier(bool on)
{
    if (!on) {
        if (m_writeNotifier)
            m_writeNotifier->setEnabled(false);
        return;
    }
    if (!m_writeNotifier) {
        m_writeNotifier = new QSocketNotifier(SocketDescriptor(), QSocketNotifier::Write, this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &SocketElement::onWritable);
    }
    m_writeNotifier->setEnabled(true);
}

void SocketElement::onWritable()
{
    armWriteNotifier(false);
    if (!m_socket || m_state != StateConnected)
        return;
    if (m_ownFd) {
        if (m_tls == Tls::Handshaking) {
            continueHandshake();
            return;
        }
        if (m_readWantsWrite) {
            const quint32 generation = m_generation;
            m_readWantsWrite = false;
            onTlsReadable();
            if (!alive(generation) || m_state != StateConnected)
                return;
        }
    }
    pumpSends(m_generation);
}

void SocketElement::clearQueue()
{
    m_queue.clear();
    m_queued = 0;
    m_frontSent = 0;
}

// The system took BYTES from the front of the queue.
void SocketElement::dropTaken(qint64 bytes)
{
    TlsQueue {m_queue, m_frontSent, m_queued, m_tlsOut, m_tlsOutSent}.drop(bytes);
}

void SocketElement::handOver(bool throughSocket)
{
    if (!m_socket)
        return;
    if (m_ownFd) {
        writeTls(); // encrypted only; during the handshake the queue waits
        return;
    }
    if (m_queued == 0) {
        clearQueue();
        return;
    }
    if (!throughSocket && m_writeNotifier && m_writeNotifier->isEnabled())
        return; // the system is full; the notifier says when it takes more
    if (!throughSocket && canSendDirect()) {
        const int fd = int(m_socket->socketDescriptor());
        constexpr int MaxPieces = 64; // per call; the loop sends the rest
        while (m_queued > 0) {
            iovec pieces[MaxPieces];
            int count = 0;
            qint64 skip = m_frontSent;
            for (auto it = m_queue.begin(); it != m_queue.end() && count < MaxPieces; ++it) {
                pieces[count].iov_base = const_cast<char *>(it->constData() + skip);
                pieces[count].iov_len = size_t(it->size() - skip);
                skip = 0;
                ++count;
            }
            msghdr message {};
            message.msg_iov = pieces;
            message.msg_iovlen = size_t(count);
            const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                dropTaken(n);
                m_pumped += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                armWriteNotifier(true);
                return;
            }
            break; // a failure: the socket reports it when it writes the rest
        }
        if (m_queued == 0) {
            clearQueue();
            return;
        }
    }
    // Encrypted, or the socket has bytes of its own queued (which go first),
    // or closing: the socket takes the rest and sends it in order.
    armWriteNotifier(false);
    qint64 skip = m_frontSent;
    for (const QByteArray &piece : m_queue) {
        m_socket->write(piece.constData() + skip, piece.size() - skip);
        skip = 0;
    }
    m_pumped += m_queued;
    clearQueue();
}

// Raises SendComplete while the element holds less than SendHighWater, as
// long as each handler queues more; hands the gathered bytes over in blocks
// of SendGatherBytes, and the rest once the burst ends or nothing else is
// on its way. After SendHighWater bytes the pass ends and the next one goes
// on, so that other events are served during a long transfer.
void SocketElement::pumpSends(quint32 generation)
{
    if (!alive(generation) || !m_socket || m_state != StateConnected)
        return;
    EmitScope scope(this);
    m_pumped = 0;
    struct Pumping
    {
        bool &flag;
        const bool was;
        ~Pumping() { flag = was; }
    } pumping {m_pumping, m_pumping};
    m_pumping = true;
    bool burstEnded = false;
    for (;;) {
        if (m_queued >= SendGatherBytes)
            handOver();
        if (!m_sendPending || heldBytes() >= SendHighWater)
            break;
        if (m_pumped >= SendHighWater) {
            scheduleSends();
            return;
        }
        m_sendPending = false;
        const quint64 sends = m_sends;
        emit m_array->SendComplete(m_index);
        if (!alive(generation) || !m_socket || m_state != StateConnected)
            return;
        if (m_sends == sends) {
            burstEnded = true;
            break;
        }
    }
    if (burstEnded || !m_sendPending || unsentBytes() == 0)
        handOver();
}

void SocketElement::SendData(const QString &text)
{
    SendData(text.toLatin1());
}

QByteArray SocketElement::GetData()
{
    ++m_reads;
    m_reported = 0;
    if (m_ownFd) {
        QByteArray bytes = std::exchange(m_tlsIn, QByteArray());
        resumeTlsReads();
        return bytes;
    }
    if (!m_socket)
        return QByteArray();
    QByteArray bytes = m_socket->readAll();
    if (const qint64 more = systemHolds(); more > 0) {
        const qint64 had = bytes.size();
        bytes.resize(had + more);
        bytes.resize(had + readDirect(bytes.data() + had, more));
    }
    return bytes;
}

// A plain socket of a plain-only element holds only a few KiB itself; the
// rest is read from the system into the caller's storage, in one copy.
bool SocketElement::readsDirect() const
{
    return m_plainOnly && m_socket && m_tls == Tls::Off && !m_ownFd
        && m_socket->socketDescriptor() != -1;
}

// Bytes the system has received and the socket has not read yet.
qint64 SocketElement::systemHolds() const
{
    if (!readsDirect())
        return 0;
    int pending = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

qint64 SocketElement::readDirect(char *into, qint64 room)
{
    if (room <= 0 || !readsDirect())
        return 0;
    for (;;) {
        const ssize_t n
            = ::recv(int(m_socket->socketDescriptor()), into, size_t(room), MSG_DONTWAIT);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing there, the end of the stream or a failure: the socket
        // finds the end or the failure itself on its next read.
        return 0;
    }
}

qint64 SocketElement::GetData(QByteArray &buffer, qint64 maximum)
{
    ++m_reads;
    m_reported = 0;
    if (m_ownFd)
        return takeTls(buffer, maximum);
    const qint64 held = m_socket ? m_socket->bytesAvailable() : 0;
    // Room for a large read from the system; it takes what is there.
    const qint64 direct = readsDirect() ? DirectReadBytes : 0;
    const qint64 wanted = std::min(held + direct, std::max<qint64>(maximum, 0));
    if (wanted <= 0) {
        buffer.resize(0);
        return 0;
    }
    // Shrinking keeps the capacity, so the same storage serves every read.
    if (buffer.capacity() < wanted)
        buffer.reserve(wanted);
    buffer.resize(wanted);
    // What the socket holds came first; then what the system has.
    qint64 got = std::max<qint64>(m_socket->read(buffer.data(), std::min(held, wanted)), 0);
    if (got < wanted)
        got += readDirect(buffer.data() + got, wanted - got);
    buffer.resize(got);
    paceReads(buffer.size());
    return buffer.size();
}

// The decrypted bytes go to the caller without a copy: the buffers trade
// places, and the caller's old storage takes the next bytes.
qint64 SocketElement::takeTls(QByteArray &buffer, qint64 maximum)
{
    const qint64 wanted = std::min<qint64>(m_tlsIn.size(), std::max<qint64>(maximum, 0));
    if (wanted <= 0) {
        buffer.resize(0);
        resumeTlsReads();
        return 0;
    }
    if (wanted == m_tlsIn.size()) {
        buffer.swap(m_tlsIn);
        if (m_tlsIn.isDetached())
            m_tlsIn.resize(0); // keeps the capacity
        else
            m_tlsIn = QByteArray();
    } else {
        if (buffer.capacity() < wanted)
            buffer.reserve(wanted);
        buffer.resize(wanted);
        std::memcpy(buffer.data(), m_tlsIn.constData(), size_t(wanted));
        m_tlsIn.remove(0, wanted);
    }
    resumeTlsReads();
    paceReads(buffer.size());
    return buffer.size();
}

void SocketElement::setLowWater(bool on)
{
    const qintptr fd = SocketDescriptor();
    if (m_lowWater == on || !m_socket || fd == -1)
        return;
    const int value = on ? ReadLowWater : 1;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        m_lowWater = on;
}

// A read that found many bytes means the sender is ahead of us: the next
// wake-up waits for a large block. The pacer ends that wait when the flow
// slows, so a slow sender is read as promptly as before.
void SocketElement::paceReads(qint64 got)
{
    const bool paced = m_ownFd ? m_tls == Tls::Encrypted : m_tls == Tls::Off;
    if (!paced || m_state != StateConnected)
        return;
    if (got < ReadLowWater / 4) {
        setLowWater(false);
        return;
    }
    if (!m_readPacer) {
        m_readPacer = new QTimer(this);
        m_readPacer->setSingleShot(true);
        m_readPacer->setInterval(ReadPaceMs);
        connect(m_readPacer, &QTimer::timeout, this, [this] { setLowWater(false); });
    }
    setLowWater(true);
    m_readPacer->start();
}

qint64 SocketElement::BytesReceived() const
{
    if (m_ownFd)
        return m_tlsIn.size();
    return m_socket ? m_socket->bytesAvailable() + systemHolds() : 0;
}

void SocketElement::SetSendCoalescing(bool on)
{
    m_coalescing = on;
    if (!m_socket || SocketDescriptor() == -1)
        return;
    if (!on) {
        handOver(true);
        if (!m_ownFd)
            m_socket->flush();
        if (!m_socket || SocketDescriptor() == -1)
            return; // the flush raised events that dropped the socket
    }
    const int value = on ? 1 : 0;
    ::setsockopt(int(SocketDescriptor()), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void SocketElement::Close()
{
    dropSocket();
}

qint16 SocketElement::State() const
{
    return m_state;
}

qintptr SocketElement::SocketDescriptor() const
{
    if (m_ownFd)
        return m_stream ? m_stream->descriptor() : -1;
    if (m_socket)
        return m_socket->socketDescriptor();
    return m_server ? m_server->socketDescriptor() : -1;
}

// ---------------------------------------------------------------------------
// Winsock

Winsock::Winsock(QObject *parent)
    : QObject(parent)
{
    m_elements[0] = new SocketElement(this, 0);
}

Winsock::~Winsock()
{
    for (auto &[id, pending] : m_pending) {
        pending.socket->abort();
        delete pending.socket;
    }
    m_pending.clear();
    for (auto &[index, element] : m_elements)
        delete element;
    m_elements.clear();
    for (SocketElement *element : m_unloaded)
        delete element;
    m_unloaded.clear();
    for (QTcpSocket *socket : m_lingering) {
        socket->abort();
        delete socket;
    }
    m_lingering.clear();
}

void Winsock::Load(int index)
{
    if (index < 0 || index > kHighestIndex)
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    if (m_elements.count(index))
        throw RuntimeError(kErrAlreadyLoaded, QStringLiteral("Object already loaded"));
    sweep();
    m_elements[index] = new SocketElement(this, index);
}

void Winsock::Unload(int index)
{
    if (index == 0)
        throw RuntimeError(
            kErrDesignTimeElement, QStringLiteral("Can't unload controls created at design time"));
    auto it = m_elements.find(index);
    if (it == m_elements.end())
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    SocketElement *element = it->second;
    m_elements.erase(it);
    element->dropSocket();
    element->m_dead = true;
    m_unloaded.push_back(element);
    sweep();
}

bool Winsock::IsLoaded(int index) const
{
    return m_elements.count(index) != 0;
}

int Winsock::UBound() const
{
    return m_elements.empty() ? -1 : m_elements.rbegin()->first;
}

SocketElement &Winsock::operator[](int index)
{
    auto it = m_elements.find(index);
    if (it == m_elements.end())
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    return *it->second;
}

const SocketElement &Winsock::operator[](int index) const
{
    auto it = m_elements.find(index);
    if (it == m_elements.end())
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    return *it->second;
}

QString Winsock::PendingPeerAddress(qint32 requestId) const
{
    auto it = m_pending.find(requestId);
    return it == m_pending.end() ? QString() : it->second.peerAddress;
}

void Winsock::RefusePending(qint32 requestId)
{
    auto it = m_pending.find(requestId);
    if (it == m_pending.end())
        return;
    QTcpSocket *socket = it->second.socket;
    m_pending.erase(it);
    // No signal of a waiting request is connected, so it can go at once.
    socket->abort();
    delete socket;
}

qint32 Winsock::addPending(QTcpSocket *socket)
{
    socket->setParent(this);
    const qint32 id = m_nextRequestId++;
    m_pending[id] = Pending {socket, addressText(socket->peerAddress())};
    return id;
}

QTcpSocket *Winsock::takePending(qint32 requestId)
{
    auto it = m_pending.find(requestId);
    if (it == m_pending.end())
        return nullptr;
    QTcpSocket *socket = it->second.socket;
    m_pending.erase(it);
    return socket;
}

void Winsock::scheduleSweep()
{
    if (m_sweepPosted)
        return;
    m_sweepPosted = true;
    QMetaObject::invokeMethod(
        this, [this] { sweep(); }, Qt::QueuedConnection);
}

void Winsock::sweep()
{
    m_sweepPosted = false;
    for (auto it = m_unloaded.begin(); it != m_unloaded.end();) {
        if ((*it)->m_emitDepth == 0) {
            delete *it;
            it = m_unloaded.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[index, element] : m_elements) {
        if (element->m_emitDepth == 0 && !element->m_retired.empty())
            element->purgeRetired();
    }
    for (auto it = m_lingering.begin(); it != m_lingering.end();) {
        if ((*it)->state() == QAbstractSocket::UnconnectedState) {
            delete *it;
            it = m_lingering.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace host
