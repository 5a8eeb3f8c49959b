// SPDX-License-Identifier: Apache-2.0
#include "ferrow/core/replyassembler.h"

namespace ferrow {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool startsWithCode(const QByteArray &line)
{
    return line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
}

} // namespace

void ReplyAssembler::Feed(const QByteArray &bytes)
{
    m_pending.append(bytes);
    cut();
}

QByteArray ReplyAssembler::TakeReply(bool *Fragment)
{
    if (Fragment)
        *Fragment = false;
    if (m_ready.empty())
        return QByteArray();
    Piece piece = std::move(m_ready.front());
    m_ready.pop_front();
    m_readyBytes -= piece.bytes.size();
    if (Fragment)
        *Fragment = piece.fragment;
    return std::move(piece.bytes);
}

qsizetype ReplyAssembler::HeldBytes() const
{
    return m_pending.size() + m_readyBytes + qsizetype(m_ready.size()) * PieceOverhead;
}

void ReplyAssembler::Clear()
{
    m_pending.clear();
    m_scanned = 0;
    m_code.clear();
    m_inReply = false;
    m_midLine = false;
    m_ready.clear();
    m_readyBytes = 0;
}

void ReplyAssembler::emitPiece(qsizetype length, bool fragment)
{
    m_ready.push_back(Piece {m_pending.left(length), fragment});
    m_readyBytes += length;
    m_pending.remove(0, length);
    m_scanned -= qMin(m_scanned, length);
    m_inReply = fragment;
    if (!fragment) {
        m_code.clear();
        m_midLine = false;
    }
}

void ReplyAssembler::cut()
{
    for (;;) {
        const qsizetype lf = m_pending.indexOf('\n', m_scanned);
        if (lf < 0) {
            if (m_pending.size() > MaxReplyBytes) {
                // The whole lines first, so that a line's start (which may
                // end the reply) is never cut off from it when it can be
                // helped; then a line that alone is too long.
                if (m_scanned > 0)
                    emitPiece(m_scanned, true);
                if (m_pending.size() > MaxReplyBytes) {
                    emitPiece(m_pending.size(), true);
                    m_midLine = true;
                }
            }
            return;
        }
        const qsizetype lineStart = m_scanned;
        const QByteArray line = m_pending.mid(lineStart, lf + 1 - lineStart);
        m_scanned = lf + 1;
        // The rest of a line whose start went out in a fragment is no line
        // start: it neither opens nor ends a multi-line reply.
        const bool wholeLine = !m_midLine;
        m_midLine = false;

        if (m_code.isEmpty()) {
            if (wholeLine && !m_inReply && startsWithCode(line) && line.size() > 3
                && line[3] == '-') {
                m_code = line.left(3);
                continue;
            }
            emitPiece(m_scanned, false);
            continue;
        }

        // Inside a multi-line reply: only "ddd " (or a bare "ddd") with the
        // opening code ends it; other lines, "ddd-" included, belong to it.
        if (wholeLine && line.startsWith(m_code)) {
            const char next = line.size() > 3 ? line[3] : '\n';
            if (next == ' ' || next == '\r' || next == '\n') {
                emitPiece(m_scanned, false);
                continue;
            }
        }
        if (m_scanned > MaxReplyBytes)
            emitPiece(m_scanned, true);
    }
}

} // namespace ferrow
