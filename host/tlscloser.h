// SPDX-License-Identifier: Apache-2.0
// Writing queued pieces into TLS records (TlsQueue, writeQueued), shared by
// an element's encrypted sends and by TlsCloser: the proper end of an
// encrypted connection once the element has let it go. Private to host/.

#pragma once

#include "host/tlsstream.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>

class QSocketNotifier;

namespace host {

// Queued pieces on their way into TLS records, and the record gathered
// from small ones with how much of it is written.
struct TlsQueue
{
    std::deque<QByteArray> &pieces;
    qint64 &frontSent;
    qint64 &queued;
    QByteArray &gathered;
    qint64 &gatheredSent;

    // The library took BYTES from the front of the pieces.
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
// peer holds it up; MOVED grows by the plaintext bytes taken. With KEEPTAIL,
// a last part below one record stays queued (Done) for the bytes that follow.
TlsStream::Result writeQueued(TlsStream &stream, TlsQueue q, qint64 &moved, bool keepTail = false);

// The end of an encrypted connection, after the element has let it go: the
// bytes still queued, then close_notify, then the TCP close for sending;
// whatever the peer still sends (a TLS 1.3 session ticket, its own
// close_notify) is read and dropped until it closes. It gives up after
// 15 s (kTlsLingerMs) without progress; before close_notify went out, with a reset.
// A close while the peer still has unread bytes on its way would make the
// system answer with a reset, and the server drop what it had not read yet:
// the end of an upload. It deletes itself when done.
class TlsCloser : public QObject
{
public:
    TlsCloser(QObject *parent, std::unique_ptr<TlsStream> stream, std::deque<QByteArray> queue,
        qint64 frontSent, qint64 queued, QByteArray gathered, qint64 gatheredSent);

private:
    void step();
    void readable();
    void finish();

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

} // namespace host
