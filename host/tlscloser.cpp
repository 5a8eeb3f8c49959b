// SPDX-License-Identifier: Apache-2.0
// TlsCloser, and writing queued pieces into TLS records (writeQueued),
// which an element's encrypted sends use as well.

#include "host/tlscloser.h"

#include <QSocketNotifier>
#include <algorithm>
#include <utility>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

// How long a closed TLS connection waits for the peer's own close.
constexpr int kTlsLingerMs = 15000;
constexpr qint64 kTlsRecordPlain = 16 * 1024; // the most one record carries
constexpr qint64 kTlsSpanMost = 1024 * 1024; // adjacent pieces looked at per write

} // namespace

// Pieces that lie one after the other in memory (slices of one block read
// from a file) are encrypted where they lie, in full records; what is left
// below a record is gathered with the next pieces into one record first,
// since every record costs the peer as much work as a full one, and each is
// one write to the system; in a burst, a part below a record waits for the
// next pieces (KEEPTAIL) instead of going out as a short record. After a
// write the system did not finish, the library must be given the same bytes
// again, at least as many: a gathered record is kept until it is all
// written, and a span only grows.
TlsStream::Result writeQueued(TlsStream &stream, TlsQueue q, qint64 &moved, bool keepTail)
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
                if (keepTail && q.queued < kTlsRecordPlain)
                    return TlsStream::Result::Done;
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

TlsCloser::TlsCloser(QObject *parent, std::unique_ptr<TlsStream> stream,
    std::deque<QByteArray> queue, qint64 frontSent, qint64 queued, QByteArray gathered,
    qint64 gatheredSent)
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

void TlsCloser::step()
{
    if (m_done)
        return;
    m_write->setEnabled(false);
    qint64 moved = 0;
    const TlsStream::Result written = writeQueued(
        *m_stream, TlsQueue {m_queue, m_frontSent, m_queued, m_gathered, m_gatheredSent}, moved);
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

void TlsCloser::readable()
{
    if (m_done)
        return;
    if (m_notified) {
        // Only the peer's close is waited for now.
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::recv(m_stream->descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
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

void TlsCloser::finish()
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

} // namespace host
