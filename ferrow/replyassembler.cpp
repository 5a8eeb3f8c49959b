#include "ferrow/replyassembler.h"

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

QByteArray ReplyAssembler::TakeReply()
{
    if (m_ready.empty())
        return QByteArray();
    QByteArray reply = std::move(m_ready.front());
    m_ready.pop_front();
    return reply;
}

void ReplyAssembler::Clear()
{
    m_pending.clear();
    m_scanned = 0;
    m_code.clear();
    m_ready.clear();
}

void ReplyAssembler::cut()
{
    auto emitReply = [this](qsizetype length) {
        m_ready.push_back(m_pending.left(length));
        m_pending.remove(0, length);
        m_scanned = 0;
        m_code.clear();
    };

    for (;;) {
        const qsizetype lf = m_pending.indexOf('\n', m_scanned);
        if (lf < 0) {
            if (m_pending.size() > MaxReplyBytes)
                emitReply(m_pending.size());
            return;
        }
        const qsizetype lineStart = m_scanned;
        const QByteArray line = m_pending.mid(lineStart, lf + 1 - lineStart);
        m_scanned = lf + 1;

        if (m_code.isEmpty()) {
            if (startsWithCode(line) && line.size() > 3 && line[3] == '-') {
                m_code = line.left(3);
                continue;
            }
            emitReply(m_scanned);
            continue;
        }

        // Inside a multi-line reply: only "ddd " (or a bare "ddd") with the
        // opening code ends it; other lines, "ddd-" included, belong to it.
        if (line.startsWith(m_code)) {
            const char next = line.size() > 3 ? line[3] : '\n';
            if (next == ' ' || next == '\r' || next == '\n') {
                emitReply(m_scanned);
                continue;
            }
        }
        if (m_scanned > MaxReplyBytes)
            emitReply(m_scanned);
    }
}

} // namespace ferrow
