// SPDX-License-Identifier: Apache-2.0
#include "ferrow/core/replyassembler.h"

#include <QByteArray>
#include <QList>
#include <gtest/gtest.h>
#include <random>

using ferrow::ReplyAssembler;

namespace {

QList<QByteArray> FeedAll(ReplyAssembler &a, const QList<QByteArray> &pieces)
{
    QList<QByteArray> out;
    for (const QByteArray &piece : pieces) {
        a.Feed(piece);
        while (a.HasReply())
            out.append(a.TakeReply());
    }
    return out;
}

struct AssemblyCase
{
    const char *name;
    QList<QByteArray> pieces;
    QList<QByteArray> replies;
    qsizetype pendingAfter;
};

class AssemblyTable : public ::testing::TestWithParam<AssemblyCase>
{
};

TEST_P(AssemblyTable, CutsReplies)
{
    const AssemblyCase &c = GetParam();
    ReplyAssembler a;
    const QList<QByteArray> got = FeedAll(a, c.pieces);
    ASSERT_EQ(got.size(), c.replies.size());
    for (qsizetype i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].toStdString(), c.replies[i].toStdString()) << "reply " << i;
    EXPECT_EQ(a.PendingBytes(), c.pendingAfter);
}

INSTANTIATE_TEST_SUITE_P(Replies, AssemblyTable,
    ::testing::Values(AssemblyCase {"single", {"220 ready\r\n"}, {"220 ready\r\n"}, 0},
        AssemblyCase {"split_in_three", {"22", "0 rea", "dy\r\n"}, {"220 ready\r\n"}, 0},
        AssemblyCase {"split_between_cr_and_lf", {"331 pw\r", "\n"}, {"331 pw\r\n"}, 0},
        AssemblyCase {
            "two_in_one_chunk", {"331 pw\r\n230 ok\r\n"}, {"331 pw\r\n", "230 ok\r\n"}, 0},
        AssemblyCase {"one_and_a_half", {"200 a\r\n250 b"}, {"200 a\r\n"}, 5},
        AssemblyCase {"multi_line", {"230-Welcome\r\n", "  more text\r\n230 done\r\n"},
            {"230-Welcome\r\n  more text\r\n230 done\r\n"}, 0},
        // Inner lines that look like other replies belong to the open one.
        AssemblyCase {"multi_line_inner_codes",
            {"211-Features:\r\n 200 not an end\r\n211-still\r\n212 other\r\n211 End\r\n"},
            {"211-Features:\r\n 200 not an end\r\n211-still\r\n212 other\r\n211 End\r\n"}, 0},
        AssemblyCase {"multi_line_then_single", {"220-a\r\n220 b\r\n331 c\r\n"},
            {"220-a\r\n220 b\r\n", "331 c\r\n"}, 0},
        AssemblyCase {
            "bare_code_ends_multi_line", {"214-help\r\n214\r\n"}, {"214-help\r\n214\r\n"}, 0},
        AssemblyCase {"lf_only", {"220 a\n331 b\n"}, {"220 a\n", "331 b\n"}, 0},
        AssemblyCase {"line_without_code", {"hello\r\n"}, {"hello\r\n"}, 0},
        AssemblyCase {"incomplete_multi_line", {"230-a\r\n230-b\r\n"}, {}, 14},
        AssemblyCase {"empty_line", {"\r\n"}, {"\r\n"}, 0},
        AssemblyCase {"code_with_dash_later", {"2a0-x\r\n"}, {"2a0-x\r\n"}, 0}),
    [](const ::testing::TestParamInfo<AssemblyCase> &info) {
        return std::string(info.param.name);
    });

TEST(ReplyAssembler, HugeReplyWithoutLineEndIsHandedOutBounded)
{
    ReplyAssembler a;
    const QByteArray block(64 * 1024, 'x');
    qsizetype total = 0;
    for (int i = 0; i < 40; ++i) {
        a.Feed(block);
        while (a.HasReply())
            total += a.TakeReply().size();
        EXPECT_LE(a.PendingBytes(), ReplyAssembler::MaxReplyBytes);
    }
    EXPECT_EQ(total + a.PendingBytes(), 40 * block.size());
}

// A multi-line reply longer than the bound comes out in fragments, then its
// end line as the last piece; none of its inner lines is taken as a reply of
// its own, and no byte is lost.
TEST(ReplyAssembler, LongMultiLineReplyComesInFragmentsThenItsEnd)
{
    ReplyAssembler a;
    QByteArray stream = "213-Status follows\r\n";
    while (stream.size() < 3 * ReplyAssembler::MaxReplyBytes)
        stream += "213-a line that looks like a reply\r\n 200 and one that is inside\r\n";
    stream += "213 End of status\r\n";
    stream += "200 next\r\n";
    QByteArray joined;
    QList<bool> fragments;
    for (qsizetype at = 0; at < stream.size(); at += 4096) {
        a.Feed(stream.mid(at, 4096));
        EXPECT_LE(a.HeldBytes(), ReplyAssembler::MaxHeldBytes);
        while (a.HasReply()) {
            bool fragment = false;
            joined += a.TakeReply(&fragment);
            fragments.append(fragment);
        }
    }
    EXPECT_EQ(joined, stream);
    ASSERT_GE(fragments.size(), 4);
    // Two replies: the long one (fragments, then its end) and "200 next".
    EXPECT_EQ(fragments.count(false), 2);
    EXPECT_FALSE(fragments[fragments.size() - 2]);
    EXPECT_FALSE(fragments.last());
}

// A multi-line reply that never ends is never complete, however much comes,
// and what the assembler holds stays bounded.
TEST(ReplyAssembler, EndlessMultiLineReplyNeverCompletes)
{
    ReplyAssembler a;
    a.Feed("250-Deleting\r\n");
    QByteArray block;
    while (block.size() < 64 * 1024)
        block += "250-still going\r\n";
    for (int i = 0; i < 320; ++i) { // 20 MiB
        a.Feed(block);
        while (a.HasReply()) {
            bool fragment = false;
            a.TakeReply(&fragment);
            ASSERT_TRUE(fragment) << "block " << i;
        }
        EXPECT_LE(a.PendingBytes(), ReplyAssembler::MaxReplyBytes);
    }
    // A line without end is a fragment too, and so is the rest of it
    // until its line end, which ends the reply.
    ReplyAssembler line;
    line.Feed("220 " + QByteArray(ReplyAssembler::MaxReplyBytes + 10, 'x'));
    bool fragment = false;
    ASSERT_TRUE(line.HasReply());
    line.TakeReply(&fragment);
    EXPECT_TRUE(fragment);
    line.Feed("220-not an opening\r\n");
    ASSERT_TRUE(line.HasReply());
    EXPECT_EQ(line.TakeReply(&fragment), QByteArray("220-not an opening\r\n"));
    EXPECT_FALSE(fragment);
}

TEST(ReplyAssembler, ClearDropsPartialReply)
{
    ReplyAssembler a;
    a.Feed("230-half\r\n22");
    a.Clear();
    a.Feed("220 new\r\n");
    ASSERT_TRUE(a.HasReply());
    EXPECT_EQ(a.TakeReply(), QByteArray("220 new\r\n"));
}

// However the same bytes are cut into pieces, the same replies come out, and
// no byte is lost or added.
TEST(ReplyAssembler, RandomPiecesGiveSameReplies)
{
    std::mt19937 rng(12345);
    const char alphabet[] = "0123 -\r\n2a";
    for (int round = 0; round < 300; ++round) {
        QByteArray stream;
        const int length = std::uniform_int_distribution<int>(0, 400)(rng);
        for (int i = 0; i < length; ++i)
            stream.append(alphabet[std::uniform_int_distribution<int>(0, 9)(rng)]);

        ReplyAssembler whole;
        const QList<QByteArray> expected = FeedAll(whole, {stream});

        QList<QByteArray> pieces;
        for (qsizetype at = 0; at < stream.size();) {
            const int n = std::uniform_int_distribution<int>(1, 7)(rng);
            pieces.append(stream.mid(at, n));
            at += n;
        }
        ReplyAssembler cut;
        const QList<QByteArray> got = FeedAll(cut, pieces);
        ASSERT_EQ(got, expected) << "round " << round;

        QByteArray joined;
        for (const QByteArray &r : got)
            joined += r;
        EXPECT_EQ(joined.size() + cut.PendingBytes(), stream.size());
        for (const QByteArray &r : got)
            EXPECT_TRUE(r.endsWith('\n'));
    }
}

} // namespace
