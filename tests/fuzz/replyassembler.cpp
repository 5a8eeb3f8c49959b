// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the reply assembler: whatever the server sends, every byte
// ends up in exactly one reply or in the pending rest, in order, and cutting
// the same bytes into other segments gives the same replies.
#include "fuzzcheck.h"

#include "ferrow/core/replyassembler.h"

#include <QByteArray>
#include <QList>

namespace {

struct Cut
{
    QList<QByteArray> replies;
    qsizetype pending = 0;
};

Cut Collect(ferrow::ReplyAssembler &assembler)
{
    Cut out;
    while (assembler.HasReply())
        out.replies.append(assembler.TakeReply());
    out.pending = assembler.PendingBytes();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the segment length of the second feeding.
    const qsizetype segment = 1 + data[0] % 16;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    ferrow::ReplyAssembler whole;
    whole.Feed(bytes);
    const Cut once = Collect(whole);

    ferrow::ReplyAssembler pieces;
    Cut split;
    for (qsizetype at = 0; at < bytes.size(); at += segment) {
        pieces.Feed(bytes.mid(at, segment));
        // Taking replies between segments must not change what follows.
        split.replies.append(Collect(pieces).replies);
    }
    split.pending = pieces.PendingBytes();

    FUZZ_CHECK(once.replies == split.replies);
    FUZZ_CHECK(once.pending == split.pending);

    QByteArray joined;
    for (const QByteArray &reply : once.replies) {
        FUZZ_CHECK(!reply.isEmpty());
        // Below the size bound every reply is whole lines.
        FUZZ_CHECK(reply.endsWith('\n'));
        joined += reply;
    }
    FUZZ_CHECK(joined.size() + once.pending == bytes.size());
    FUZZ_CHECK(bytes.startsWith(joined));

    whole.Clear();
    FUZZ_CHECK(!whole.HasReply() && whole.PendingBytes() == 0);
    return 0;
}
