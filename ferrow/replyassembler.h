#pragma once

#include <QByteArray>
#include <QtCore/qglobal.h>
#include <deque>

#include "ferrow/export.h"

namespace ferrow {

// Cuts the bytes of an FTP control connection into complete replies: one
// line "ddd text", or a multi-line reply running from "ddd-" to the line that
// begins with the same "ddd " (or is just "ddd"). Lines end with LF, CR LF
// being the usual form. A line that does not open a multi-line reply is a
// reply by itself, even when it does not begin with a code. A partial reply
// stays buffered until its rest arrives.
class FERROW_EXPORT ReplyAssembler
{
public:
    // A server that never ends its reply must not grow the buffer without
    // bound: past this many buffered bytes the reply so far is handed out.
    static constexpr qsizetype MaxReplyBytes = 1 << 20;

    // Adds received bytes and cuts every reply they complete.
    void Feed(const QByteArray &bytes);
    bool HasReply() const { return !m_ready.empty(); }
    // The oldest complete reply, line ends included; empty when none.
    QByteArray TakeReply();
    // Bytes of a reply not yet complete.
    qsizetype PendingBytes() const { return m_pending.size(); }
    void Clear();

private:
    void cut();

    QByteArray m_pending; // bytes not yet part of a complete reply
    qsizetype m_scanned = 0; // bytes of m_pending already split into whole lines
    QByteArray m_code; // code of an open multi-line reply, empty when none
    std::deque<QByteArray> m_ready;
};

} // namespace ferrow
