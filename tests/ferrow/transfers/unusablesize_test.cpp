// SPDX-License-Identifier: Apache-2.0
// Sizes a server tells unusably (beyond any file, or not a number): the
// download reads to the end and the closing reply judges it, never a stall
// and never "more than the file size" for a good file.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

using ferrow::FailureKind;
using fixtures::ScriptedFtpServer;

using Session = transfertest::ScriptedSession;

const QByteArray Payload = fixtures::PatternBytes(0, 1000);

// How the size of f.bin is told: a SIZE reply, or a listing record after a
// SIZE the server lacks.
ScriptedFtpServer &SizeAnswered(ScriptedFtpServer &s, const QByteArray &reply)
{
    return s.expect(QStringLiteral("TYPE I")).reply("200 Type I").expect("SIZE f.bin").reply(reply);
}

ScriptedFtpServer &SizeListed(ScriptedFtpServer &s, const QByteArray &size)
{
    return SizeAnswered(s, "502 No SIZE here")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here comes the listing")
        .dataConnect()
        .dataSend("-rw-r--r-- 1 owner group " + size + " Jan 9 14:05 f.bin\r\n")
        .dataClose()
        .reply("226 Listing sent");
}

struct UnusableSize
{
    const char *name;
    const char *told; // the SIZE reply, or with listed the listing's size field
    bool listed;
    qint64 sent; // bytes on the data connection
    const char *closing; // the closing reply
    bool succeeds;
    const char *code; // of a failure
};

void PrintTo(const UnusableSize &c, std::ostream *os)
{
    *os << c.name;
}

const UnusableSize UnusableSizes[] = {
    {"TwentyDigits", "213 99999999999999999999", false, 1000, "226 Done", true, ""},
    {"TwoToThe64", "213 18446744073709551616", false, 1000, "226 Done", true, ""},
    // Below 2^63, above what the data path carries exactly.
    {"NineteenDigits", "213 9223372036854775000", false, 1000, "226 Done", true, ""},
    {"Negative", "213 -5", false, 1000, "226 Done", true, ""},
    {"Letters", "213 abc", false, 1000, "226 Done", true, ""},
    {"Hexadecimal", "213 0x10", false, 1000, "226 Done", true, ""},
    {"Empty", "213", false, 1000, "226 Done", true, ""},
    {"Blank", "213 ", false, 1000, "226 Done", true, ""},
    {"ListedBeyondAnyFile", "99999999999999999999", true, 1000, "226 Done", true, ""},
    // Read to the end, the closing reply has the last word.
    {"CutShortAndSaidSo", "213 abc", false, 400, "426 Connection closed; transfer aborted", false,
        "426"},
    {"EmptyFileSaidWell", "213 -5", false, 0, "226 Done", true, ""},
};

class UnusableSizeDownload : public ::testing::TestWithParam<UnusableSize>
{
};

TEST_P(UnusableSizeDownload, ReadsToTheEndAndTheClosingReplyJudges)
{
    const UnusableSize &c = GetParam();
    Session s;
    (c.listed ? SizeListed(s.server, c.told) : SizeAnswered(s.server, c.told))
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR f.bin"))
        .reply("150 Opening")
        .dataConnect()
        .dataSend(Payload.left(c.sent))
        .dataClose()
        .reply(c.closing)
        .expect(QStringLiteral("NOOP"))
        .reply("200 NOOP ok");
    ASSERT_TRUE(s.connect(8));
    QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
    bool ascii = false;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(s.engine->GetFile(dir, name, local, ascii), c.succeeds) << s.text().toStdString();
    EXPECT_LT(clock.elapsed(), 1500); // no wait ran out
    EXPECT_EQ(transfertest::ReadAll(local), Payload.left(c.sent));
    if (c.succeeds) {
        EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::None));
    } else {
        EXPECT_EQ(s.code(), QString::fromLatin1(c.code));
        EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
    }
    s.expectInStep();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableSizeDownload, ::testing::ValuesIn(UnusableSizes),
    [](const auto &info) { return std::string(info.param.name); });

// A size that is not known cannot show where a partial file stands: resuming
// is refused and the file left alone; GetRemoteFileSize reports no size.
TEST(UnusableSize, ResumeRefusedAndNoSizeReported)
{
    {
        Session s;
        SizeAnswered(s.server, "213 abc").expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
        ASSERT_TRUE(s.connect(8));
        s.engine->SetResumeTransfers(true);
        QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
        ASSERT_TRUE(transfertest::WriteAll(local, "0123"));
        bool ascii = false;
        EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
        EXPECT_TRUE(s.text().startsWith(
            QStringLiteral("GET refused: the server does not tell a usable size of f.bin")))
            << s.text().toStdString();
        EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::Protocol));
        EXPECT_EQ(s.engine->GetLastErrorCommand(), QStringLiteral("SIZE"));
        EXPECT_EQ(transfertest::ReadAll(local), QByteArray("0123"));
        s.expectInStep();
    }
    for (const char *reply : {"213 18446744073709551616", "213 -5"}) {
        Session s;
        SizeAnswered(s.server, reply).expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
        ASSERT_TRUE(s.connect(8));
        QString dir, name = QStringLiteral("f.bin");
        EXPECT_EQ(s.engine->GetRemoteFileSize(dir, name), 0) << reply;
        EXPECT_EQ(s.text(), QStringLiteral("SIZE answered without a usable size."));
        EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::Protocol));
        s.expectInStep();
    }
}

} // namespace
