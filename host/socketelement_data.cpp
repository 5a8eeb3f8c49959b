// SPDX-License-Identifier: Apache-2.0
// The socket element's data path: queuing and handing bytes to the system
// (gathered, written straight from the caller's pieces with sendmsg(2)),
// SendComplete, and reading what came (DataArrival, GetData, reads straight
// into the caller's buffer, the paced wake-ups of a fast sender).

#include "host/winsock.h"
#include "host/winsock_p.h"

#include "host/runtimeerror.h"
#include "host/tlscloser.h"
#include "host/tlsstream.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <limits>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace host {

void SocketElement::SendData(const QByteArray &bytes)
{
    d->sendData(bytes);
}

void SocketElement::SendData(const QString &text)
{
    SendData(text.toLatin1());
}

void SocketElement::SetPlainOnly(bool on)
{
    d->m_plainOnly = on;
}

bool SocketElement::PlainOnly() const
{
    return d->m_plainOnly;
}

void SocketElement::SetSendCoalescing(bool on)
{
    d->setSendCoalescing(on);
}

QByteArray SocketElement::GetData()
{
    return d->readAll();
}

qint64 SocketElement::GetData(QByteArray &buffer, qint64 maximum)
{
    return d->read(buffer, maximum);
}

qint64 SocketElement::BytesReceived() const
{
    return d->bytesReceived();
}

// ---------------------------------------------------------------------------

void SocketElementPrivate::onReadyRead()
{
    if (m_socket && m_tunnel != Tunnel::None) {
        onTunnelReadable();
        return;
    }
    if (!m_socket || m_state != StateConnected)
        return;
    EmitScope scope(this);
    const quint32 generation = m_generation;
    // Bytes read straight from the system come in while this loop runs; a
    // pass ends after a bounded amount so other events are served too.
    qint64 budget = 16 * SocketElement::DirectReadBytes;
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

void SocketElementPrivate::onBytesWritten()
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
qint64 SocketElementPrivate::unsentBytes() const
{
    if (!m_socket)
        return 0;
    if (m_ownFd)
        return m_tlsOut.size() - m_tlsOutSent;
    return m_socket->bytesToWrite();
}

void SocketElementPrivate::sendData(const QByteArray &bytes)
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
    if (!m_pumping && !m_coalescing && m_queued == bytes.size()
        && m_queued < SocketElement::SendGatherBytes && (canSendDirect() || canWriteTls()))
        handOver();
    // SendComplete, for an empty send too, follows from the event loop.
    scheduleSends();
}

void SocketElementPrivate::scheduleSends()
{
    laterOnce(m_sendsPosted, [this] { pumpSends(m_generation); });
}

// Gathered bytes not yet taken by the system, and what the socket holds.
qint64 SocketElementPrivate::heldBytes() const
{
    return m_queued + unsentBytes();
}

// A plain connection whose socket holds nothing of its own is written with
// sendmsg(2) straight from the queued pieces: no copy into the socket's buffer.
bool SocketElementPrivate::canSendDirect() const
{
    return m_tls == Tls::Off && !m_ownFd && m_state == StateConnected
        && m_socket->socketDescriptor() != -1 && unsentBytes() == 0;
}

void SocketElementPrivate::armWriteNotifier(bool on)
{
    if (!on) {
        if (m_writeNotifier)
            m_writeNotifier->setEnabled(false);
        return;
    }
    if (!m_writeNotifier) {
        m_writeNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Write, q);
        QObject::connect(m_writeNotifier, &QSocketNotifier::activated, q, [this] { onWritable(); });
    }
    m_writeNotifier->setEnabled(true);
}

void SocketElementPrivate::onWritable()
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

void SocketElementPrivate::clearQueue()
{
    m_queue.clear();
    m_queued = 0;
    m_frontSent = 0;
}

// The system took BYTES from the front of the queue.
void SocketElementPrivate::dropTaken(qint64 bytes)
{
    TlsQueue {m_queue, m_frontSent, m_queued, m_tlsOut, m_tlsOutSent}.drop(bytes);
}

void SocketElementPrivate::handOver(bool throughSocket)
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

// Raises SendComplete while the element holds less than SocketElement::SendHighWater
// (TlsSendHighWater when encrypted), as long as each handler queues more;
// hands the gathered bytes over in blocks of SocketElement::SendGatherBytes
// (encrypted: once it holds TlsSendHighWater, in whole records), and the
// rest once the burst ends or nothing else is on its way. After SocketElement::SendHighWater bytes
// the pass ends and the next one goes on, so that other events are served
// during a long transfer.
void SocketElementPrivate::pumpSends(quint32 generation)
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
    const qint64 highWater
        = m_ownFd ? SocketElement::TlsSendHighWater : SocketElement::SendHighWater;
    for (;;) {
        if (m_ownFd && heldBytes() >= highWater)
            writeTls(true); // whole records; the tail waits for the next pieces
        else if (m_queued >= SocketElement::SendGatherBytes)
            handOver();
        if (!m_sendPending || heldBytes() >= highWater)
            break;
        if (m_pumped >= SocketElement::SendHighWater) {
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

QByteArray SocketElementPrivate::readAll()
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
bool SocketElementPrivate::readsDirect() const
{
    return m_plainOnly && m_socket && m_tls == Tls::Off && !m_ownFd
        && m_socket->socketDescriptor() != -1;
}

// Bytes the system has received and the socket has not read yet.
qint64 SocketElementPrivate::systemHolds() const
{
    if (!readsDirect())
        return 0;
    int pending = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

qint64 SocketElementPrivate::readDirect(char *into, qint64 room)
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

qint64 SocketElementPrivate::read(QByteArray &buffer, qint64 maximum)
{
    ++m_reads;
    m_reported = 0;
    if (m_ownFd)
        return takeTls(buffer, maximum);
    const qint64 held = m_socket ? m_socket->bytesAvailable() : 0;
    // Room for a large read from the system; it takes what is there.
    const qint64 direct = readsDirect() ? SocketElement::DirectReadBytes : 0;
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

void SocketElementPrivate::setLowWater(bool on)
{
    const qintptr fd = socketDescriptor();
    if (m_lowWater == on || !m_socket || fd == -1)
        return;
    const int value = on ? SocketElement::ReadLowWater : 1;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        m_lowWater = on;
}

// A read that found many bytes means the sender is ahead of us: the next
// wake-up waits for a large block. The pacer ends that wait when the flow
// slows, so a slow sender is read as promptly as before.
void SocketElementPrivate::paceReads(qint64 got)
{
    const bool paced = m_ownFd ? m_tls == Tls::Encrypted : m_tls == Tls::Off;
    if (!paced || m_state != StateConnected)
        return;
    if (got < SocketElement::ReadLowWater / 4) {
        setLowWater(false);
        return;
    }
    if (!m_readPacer) {
        m_readPacer = new QTimer(q);
        m_readPacer->setSingleShot(true);
        m_readPacer->setInterval(SocketElement::ReadPaceMs);
        QObject::connect(m_readPacer, &QTimer::timeout, q, [this] { setLowWater(false); });
    }
    setLowWater(true);
    m_readPacer->start();
}

qint64 SocketElementPrivate::bytesReceived() const
{
    if (m_ownFd)
        return m_tlsIn.size();
    return m_socket ? m_socket->bytesAvailable() + systemHolds() : 0;
}

void SocketElementPrivate::setSendCoalescing(bool on)
{
    m_coalescing = on;
    if (!m_socket || socketDescriptor() == -1)
        return;
    if (!on) {
        handOver(true);
        if (!m_ownFd)
            m_socket->flush();
        if (!m_socket || socketDescriptor() == -1)
            return; // the flush raised events that dropped the socket
    }
    const int value = on ? 1 : 0;
    ::setsockopt(int(socketDescriptor()), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

} // namespace host
