// SPDX-License-Identifier: Apache-2.0
// An existing local file keeps its bytes until the server sends data: a
// refused RETR, a data connection that never comes, or a failure before RETR
// leave it exactly as it was; data, or an empty file ended well, replace it.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include <QDateTime>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>

namespace {

using fixtures::ScriptedFtpServer;

using Session = transfertest::ScriptedSession;

const QByteArray OldBytes = "19 bytes of my own!";

struct TargetCase
{
    const char *name;
    const char *size; // the SIZE reply
    // The server's part after the size look-up.
    std::function<void(ScriptedFtpServer &)> tail;
    bool succeeds;
    const char *code;
    QByteArray after; // what the local file holds then
};

void PrintTo(const TargetCase &c, std::ostream *os)
{
    *os << c.name;
}

ScriptedFtpServer &ToRetr(ScriptedFtpServer &s)
{
    return s.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR f.bin"));
}

const TargetCase TargetCases[] = {
    {"Retr550", "213 1000", [](ScriptedFtpServer &s) { ToRetr(s).reply("550 Permission denied"); },
        false, "550", OldBytes},
    {"NoDataConnection425", "213 1000",
        [](ScriptedFtpServer &s) {
            ToRetr(s).reply("150 Opening").dataNoConnect().reply("425 Can't open data connection");
        },
        false, "425", OldBytes},
    {"DataConnectionNeverComes", "213 1000",
        [](ScriptedFtpServer &s) {
            ToRetr(s).reply("150 Opening").delay(3000).reply("425 No data connection");
        },
        false, "500", OldBytes},
    {"NoByteThenRefused", "213 1000",
        [](ScriptedFtpServer &s) {
            ToRetr(s).reply("150 Opening").dataConnect().dataClose().reply("451 Local error");
        },
        false, "500", OldBytes}, // "ended early", the count having the last word
    {"TypeRefused", "213 1000",
        [](ScriptedFtpServer &s) { s.expect(QStringLiteral("TYPE I")).reply("504 No binary"); },
        false, "504", OldBytes},
    {"PortRefused", "213 1000",
        [](ScriptedFtpServer &s) {
            s.expect(QStringLiteral("TYPE I"))
                .reply("200 Type I")
                .expectPrefix(QStringLiteral("PORT "))
                .reply("500 PORT not allowed");
        },
        false, "500", OldBytes},
    // Data replaces the old bytes, a shorter file leaving none of them behind.
    {"ShorterFileReplaces", "213 5",
        [](ScriptedFtpServer &s) {
            ToRetr(s)
                .reply("150 Opening")
                .dataConnect()
                .dataSend("fresh")
                .dataClose()
                .reply("226 Done");
        },
        true, "", QByteArray("fresh")},
    {"EmptyFileReplaces", "213 0",
        [](ScriptedFtpServer &s) {
            ToRetr(s).reply("150 Opening").dataConnect().dataClose().reply("226 Done");
        },
        true, "", QByteArray()},
    // What came before the failure is on disk, in place of the old bytes.
    {"CutAfterData", "213 1000",
        [](ScriptedFtpServer &s) {
            ToRetr(s)
                .reply("150 Opening")
                .dataConnect()
                .dataSend("part")
                .dataClose()
                .reply("426 Aborted");
        },
        false, "500", QByteArray("part")},
};

class ExistingTarget : public ::testing::TestWithParam<TargetCase>
{
};

TEST_P(ExistingTarget, KeepsItsBytesUntilDataComes)
{
    const TargetCase &c = GetParam();
    Session s;
    s.server.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expect(QStringLiteral("SIZE f.bin"))
        .reply(c.size);
    c.tail(s.server);
    s.server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    ASSERT_TRUE(s.connect(8));
    QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
    ASSERT_TRUE(transfertest::WriteAll(local, OldBytes));
    {
        // An old time stamp, so that any write shows.
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.setFileTime(
            QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
    }
    const QDateTime modified = QFileInfo(local).lastModified();
    bool ascii = false;
    EXPECT_EQ(s.engine->GetFile(dir, name, local, ascii), c.succeeds) << s.text().toStdString();
    if (!c.succeeds)
        EXPECT_EQ(s.code(), QString::fromLatin1(c.code)) << s.text().toStdString();
    EXPECT_EQ(transfertest::ReadAll(local), c.after);
    // Left alone means not written at all: the host sees an untouched file.
    if (c.after == OldBytes)
        EXPECT_EQ(QFileInfo(local).lastModified(), modified);
    EXPECT_EQ(transfertest::DataSockets(*s.engine), 0);
    s.expectInStep();
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingTarget, ::testing::ValuesIn(TargetCases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
