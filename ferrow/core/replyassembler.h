// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QtCore/qglobal.h>
#include <deque>

#include "ferrow/core/export.h"

namespace ferrow {

// Cuts the bytes of an FTP control connection into complete replies: one
// line "ddd text", or a multi-line reply running from "ddd-" to the line that
// begins with the same "ddd " (or is just "ddd"). Lines end with LF, CR LF
// being the usual form. A line that does not open a multi-line reply is a
// reply by itself, even when it does not begin with a code. A partial reply
// stays buffered until its rest arrives.
class FERROW_CORE_EXPORT ReplyAssembler
{
public:
    // A server that never ends its reply must not grow the buffer without
    // bound: past this many buffered bytes the reply so far is handed out as
    // a fragment, and the reply goes on until its end line, which comes out
    // as its last piece (not a fragment). A fragment answers nothing.
    static constexpr qsizetype MaxReplyBytes = 1 << 20;
    // The most the assembler should hold (replies and fragments not yet
    // taken, the reply in progress, and the bookkeeping of each): a reader
    // that stops feeding at this bound holds one control connection's
    // replies in bounded memory, however fast the server sends.
    static constexpr qsizetype MaxHeldBytes = 4 * MaxReplyBytes;

    // Adds received bytes and cuts every reply they complete.
    void Feed(const QByteArray &bytes);
    bool HasReply() const { return !m_ready.empty(); }
    // The oldest complete reply (or fragment of a long one), line ends
    // included; empty when none. Fragment, when given, tells which it was.
    QByteArray TakeReply(bool *Fragment = nullptr);
    // Bytes of a reply not yet complete.
    qsizetype PendingBytes() const { return m_pending.size(); }
    // What is held now, counted as MaxHeldBytes counts it.
    qsizetype HeldBytes() const;
    // Bytes that may still be fed before MaxHeldBytes is reached.
    qsizetype Room() const { return qMax<qsizetype>(MaxHeldBytes - HeldBytes(), 0); }
    void Clear();

private:
    struct Piece
    {
        QByteArray bytes;
        bool fragment;
    };
    // Storage and bookkeeping of one queued piece beside its bytes, so that
    // a flood of short replies counts for what it really costs.
    static constexpr qsizetype PieceOverhead = 64;

    void cut();
    void emitPiece(qsizetype length, bool fragment);

    QByteArray m_pending; // bytes not yet part of a complete reply
    qsizetype m_scanned = 0; // bytes of m_pending already split into whole lines
    QByteArray m_code; // code of an open multi-line reply, empty when none
    bool m_inReply = false; // a fragment of the reply in progress went out
    bool m_midLine = false; // m_pending starts inside a line cut by a fragment
    std::deque<Piece> m_ready;
    qsizetype m_readyBytes = 0;
};

} // namespace ferrow
