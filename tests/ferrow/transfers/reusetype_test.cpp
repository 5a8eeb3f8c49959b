// SPDX-License-Identifier: Apache-2.0
// ReuseTransferType against the scripted server: which TYPE commands go out
// over one connection, and when the type in force is forgotten. Also the
// upload's progress with the socket layer gathering chunks into large writes.
#include "transfersession.h"

#include "ferrow/core/listingparse.h"
#include "fixtures/scriptedftpserver.h"

#include <QList>
#include <gtest/gtest.h>
#include <utility>

namespace {

using fixtures::ScriptedFtpServer;
using transfertest::DataSockets;
using transfertest::ReadAll;

const QString User = transfertest::ScriptUser;
const QString Password = transfertest::ScriptPassword;

struct Session : transfertest::ScriptedSession
{
    QStringList sent; // CommandSentToServer, in order

    explicit Session(bool reuse)
    {
        engine->SetReuseTransferType(reuse);
        QObject::connect(engine.e, &ferrow::engine::CommandSentToServer,
            [this](QString &command) { sent.append(command); });
    }
    bool connect() { return ScriptedSession::connect(12); }
    bool get(const char *name, bool ascii = false)
    {
        QString remoteDir, remote = QString::fromLatin1(name), local = path(name);
        return engine->GetFile(remoteDir, remote, local, ascii);
    }
};

// The steps of one download of `bytes` as name: TYPE I before the size
// query and before the transfer only where asked for.
ScriptedFtpServer &Download(ScriptedFtpServer &s, const QString &name, const QByteArray &bytes,
    bool typeBeforeSize, bool typeBeforeTransfer)
{
    if (typeBeforeSize)
        s.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    s.expect(QStringLiteral("SIZE ") + name).reply("213 " + QByteArray::number(bytes.size()));
    if (typeBeforeTransfer)
        s.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    return s.expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR ") + name)
        .reply("150 Opening")
        .dataConnect()
        .dataSend(bytes)
        .dataClose()
        .reply("226 Done");
}

TEST(ReuseTransferType, OffSendsTypeBeforeEverySizeAndTransfer)
{
    Session s(false);
    EXPECT_FALSE(s.engine->ReuseTransferType()) << "on by default";
    s.engine->SetReuseTransferType(false);
    Download(s.server, QStringLiteral("a.bin"), "aaaa", true, true);
    Download(s.server, QStringLiteral("b.bin"), "bb", true, true);
    ASSERT_TRUE(s.connect());
    EXPECT_TRUE(s.get("a.bin")) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.get("b.bin")) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
    // Both forms as they were: the size query's and the transfer's.
    EXPECT_EQ(s.sent.count(QStringLiteral("TYPE I")), 2) << s.sent.join('|').toStdString();
    EXPECT_EQ(s.sent.count(QStringLiteral("TYPE I ")), 2) << s.sent.join('|').toStdString();
}

TEST(ReuseTransferType, OnSendsTypeOnlyWhenTheTypeChanges)
{
    Session s(true);
    Download(s.server, QStringLiteral("a.bin"), "aaaa", true, false);
    Download(s.server, QStringLiteral("b.bin"), "bb", false, false);
    // ASCII: the size query needs no TYPE I, the transfer sends TYPE A ...
    s.server.expect(QStringLiteral("SIZE d.txt"))
        .reply("213 3")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR d.txt"))
        .reply("150 Opening")
        .dataConnect()
        .dataSend("ddd")
        .dataClose()
        .reply("226 Done");
    // ... after which binary needs TYPE I again, once.
    Download(s.server, QStringLiteral("e.bin"), "e", true, false);
    ASSERT_TRUE(s.connect());
    EXPECT_TRUE(s.get("a.bin")) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.get("b.bin")) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.get("d.txt", true)) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.get("e.bin")) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
    EXPECT_EQ(ReadAll(s.path("b.bin")), QByteArray("bb"));
    EXPECT_EQ(ReadAll(s.path("d.txt")), QByteArray("ddd"));
    EXPECT_EQ(ReadAll(s.path("e.bin")), QByteArray("e"));
    // A command that is not sent raises nothing.
    EXPECT_EQ(s.sent.count(QStringLiteral("TYPE I")), 2) << s.sent.join('|').toStdString();
    EXPECT_EQ(s.sent.count(QStringLiteral("TYPE A ")), 1) << s.sent.join('|').toStdString();
    EXPECT_EQ(s.server.transcript().filter(QStringLiteral("TYPE")).size(), 3);
}

// What makes the engine forget the type the server accepted: after each,
// the next download sends TYPE I again.
struct ForgetCase
{
    const char *name;
    void (*between)(Session &s); // adds its script steps, then acts
};

std::ostream &operator<<(std::ostream &os, const ForgetCase &c)
{
    return os << c.name;
}

void RefusedType(Session &s)
{
    s.server.expect(QStringLiteral("SIZE r.txt"))
        .reply("213 3")
        .expect(QStringLiteral("TYPE A"))
        .reply("504 Type not implemented");
    EXPECT_FALSE(s.get("r.txt", true));
    EXPECT_EQ(s.engine->GetLastErrorCode(), QStringLiteral("504"));
}

void RawType(Session &s)
{
    s.server.expect(QStringLiteral("type i")).reply("200 Type I");
    QString command = QStringLiteral("type i"), response;
    EXPECT_TRUE(s.engine->Execute(command, response));
    EXPECT_TRUE(response.startsWith(QStringLiteral("200"))) << response.toStdString();
}

void Reconnect(Session &s)
{
    s.server.expectClientClose().awaitNextConnection().login(User, Password);
    EXPECT_TRUE(s.engine->Disconnect());
    EXPECT_TRUE(s.connect()) << s.engine->GetLastErrorString().toStdString();
}

class ReuseTransferTypeForgets : public ::testing::TestWithParam<ForgetCase>
{
};

TEST_P(ReuseTransferTypeForgets, NextDownloadSendsTypeAgain)
{
    Session s(true);
    Download(s.server, QStringLiteral("a.bin"), "aaaa", true, false);
    ASSERT_TRUE(s.connect());
    EXPECT_TRUE(s.get("a.bin")) << s.engine->GetLastErrorString().toStdString();
    GetParam().between(s);
    Download(s.server, QStringLiteral("b.bin"), "bb", true, false);
    EXPECT_TRUE(s.get("b.bin")) << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
    EXPECT_EQ(ReadAll(s.path("b.bin")), QByteArray("bb"));
    EXPECT_EQ(DataSockets(*s.engine), 0);
}

const ForgetCase ForgetCases[] = {
    {"RefusedType", &RefusedType},
    {"RawTypeThroughExecute", &RawType},
    {"Reconnect", &Reconnect},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReuseTransferTypeForgets, ::testing::ValuesIn(ForgetCases),
    [](const auto &info) { return std::string(info.param.name); });

// The upload's progress with the socket layer gathering the chunks: the
// values and their order follow the chunk plan exactly, also past the
// socket's gathering block and high-water mark, and the server gets every
// byte.
class GatheredUpload : public ::testing::TestWithParam<qint64>
{
};

TEST_P(GatheredUpload, ProgressFollowsTheChunkPlan)
{
    const qint64 length = GetParam();
    Session s(true);
    const QByteArray bytes = fixtures::PatternBytes(3, length);
    const QString local = s.path("up.bin");
    ASSERT_TRUE(transfertest::WriteAll(local, bytes));
    s.server.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("STOR up.bin"))
        .reply("150 Ok to send data")
        .dataConnect()
        .dataReceiveUntilClose()
        .reply("226 Done")
        .expect(QStringLiteral("PWD"))
        .reply("257 \"/\"");
    ASSERT_TRUE(s.connect());
    QList<std::pair<qint32, qint32>> progress;
    QObject::connect(s.engine.e, &ferrow::engine::SendProgress, [&](qint32 &sent, qint32 &total) {
        progress.append({sent, total});
    });
    QString dir, name = QStringLiteral("up.bin"), path = local;
    bool ascii = false;
    EXPECT_TRUE(s.engine->PutFile(dir, name, path, ascii))
        << s.engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();

    const ferrow::ChunkPlan plan = ferrow::MakeChunkPlan(length);
    QList<std::pair<qint32, qint32>> expected;
    for (qint64 i = 1; i <= plan.chunkCount; ++i)
        expected.append({qint32(i * plan.chunkSize), qint32(length)});
    if (length != plan.chunkSize)
        expected.append({qint32(length), qint32(length)});
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(s.server.dataReceivedCount(), length);
    EXPECT_TRUE(s.server.dataReceived() == bytes);
}

INSTANTIATE_TEST_SUITE_P(Lengths, GatheredUpload,
    ::testing::Values(qint64(0), qint64(999), qint64(8195), qint64(8196), qint64(8197),
        qint64(2 * 8196), qint64(12 * 8196 + 500), qint64(1048576), qint64(3 * 1048576 + 5)));

} // namespace
