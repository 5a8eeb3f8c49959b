// SPDX-License-Identifier: Apache-2.0
// ResumeTransfers against pyftpdlib and vsftpd: a half file completed byte
// for byte, an equal file left alone, a longer file and ASCII mode refused
// without touching anything; and REST refused by a scripted server.
#include "transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using transfertest::Placed;
using transfertest::ReadAll;
using transfertest::WriteAll;

// 3145745 bytes. The odd tail makes the cuts below round down: half is 1572872 and a third is
// 1048581, neither a round block size.
constexpr qint64 kSize = 3 * 1024 * 1024 + 17;

// Runs the engine with resuming switched on against each real server kind. The tests plant a
// partial, equal or longer file on the receiving side, transfer, and then look at that file
// directly: local for downloads, under the server's upload folder for uploads. The steps share one
// connection and one target file, so each starts from what the step before it left.
class ResumeAgainstServer : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    Placed engine;
    QTemporaryDir dir;

    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    bool connect()
    {
        // Part of connecting, so that no test here can transfer without it.
        engine->SetResumeTransfers(true);
        return transfertest::ConnectTo(
            *engine, server.host(), server.port(), server.user(), server.password(), 40);
    }
    QString why() { return engine->GetLastErrorCode() + QChar(' ') + engine->GetLastErrorString(); }
    bool get(const QString &name, const QString &path, bool ascii = false)
    {
        QString d, n = name, p = path;
        return engine->GetFile(d, n, p, ascii);
    }
    // Uploads name the upload folder, where the tests also plant their partial files; get() names
    // none and uses the folder the connection is in.
    bool put(const QString &name, const QString &path, bool ascii = false)
    {
        QString d = RealFtpServer::uploadFolder(), n = name, p = path;
        return engine->PutFile(d, n, p, ascii);
    }
};

TEST_P(ResumeAgainstServer, DownloadsContinueOrRefuse)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kSize});
    ASSERT_TRUE(connect()) << why().toStdString();
    const QString name = RealFtpServer::SampleName(kSize);
    const QString local = dir.filePath("copy.bin");
    const QByteArray whole = fixtures::PatternBytes(0, kSize);

    // Half there: the rest is appended, progress counts the whole file.
    ASSERT_TRUE(WriteAll(local, whole.left(kSize / 2)));
    qint32 firstGot = -1;
    auto c = QObject::connect(&*engine, &ferrow::engine::ReceiveProgress,
        [&](qint32, qint32 &got) { firstGot = firstGot < 0 ? got : firstGot; });
    ASSERT_TRUE(get(name, local)) << why().toStdString();
    QObject::disconnect(c);
    // Checks from byte 0, so bytes lost or repeated where the old half meets the new one would
    // show as a mismatch.
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, kSize), -1);
    // Counting from the resume point would start near zero; counting the whole file puts even the
    // first value above 1572872.
    EXPECT_GT(firstGot, qint32(kSize / 2));

    // As long as the remote file: True, nothing moves, the file stays.
    const QDateTime stamp = QFileInfo(local).lastModified();
    ASSERT_TRUE(get(name, local)) << why().toStdString();
    // The content would look right even after a full second download, so the timestamp is what
    // shows that nothing was written.
    EXPECT_EQ(QFileInfo(local).lastModified(), stamp);

    // Longer, and a partial file in ASCII mode: refused, never overwritten.
    const QByteArray longer = whole + "extra";
    ASSERT_TRUE(WriteAll(local, longer));
    EXPECT_FALSE(get(name, local));
    EXPECT_TRUE(engine->GetLastErrorString().contains("not overwritten")) << why().toStdString();
    // Compares the content as well as the length, so a rewritten start would show too.
    EXPECT_EQ(ReadAll(local), longer);
    ASSERT_TRUE(WriteAll(local, whole.left(100)));
    EXPECT_FALSE(get(name, local, true));
    EXPECT_TRUE(engine->GetLastErrorString().contains("ASCII")) << why().toStdString();
    EXPECT_EQ(ReadAll(local), whole.left(100));

    // The connection is still in step after the refusals.
    ASSERT_TRUE(get(name, local)) << why().toStdString();
    // The download began from the 100 bytes that the refused ASCII attempt left in place, so this
    // is a second resume, from a much smaller offset.
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, kSize), -1);
}

TEST_P(ResumeAgainstServer, UploadsContinueWithAppeOrRefuse)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    const QString local = dir.filePath("up.bin");
    ASSERT_TRUE(fixtures::WritePatternFile(local, kSize));
    // The server's file as seen on the local disk, so the checks need no download.
    const QString remote = server.localPath("/upload/up.bin");
    const QByteArray whole = fixtures::PatternBytes(0, kSize);

    // Plants the first 1048581 bytes directly on the server, as if an earlier upload had stopped
    // there.
    ASSERT_TRUE(server.addFile("upload/up.bin", whole.left(kSize / 3)));
    ASSERT_TRUE(put("up.bin", local)) << why().toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(remote, kSize), -1);

    const QDateTime stamp = QFileInfo(remote).lastModified();
    ASSERT_TRUE(put("up.bin", local)) << why().toStdString();
    // Sending the same bytes again would leave equal content, so only the timestamp can show that
    // the file was left alone.
    EXPECT_EQ(QFileInfo(remote).lastModified(), stamp);

    ASSERT_TRUE(server.addFile("upload/up.bin", whole + "extra"));
    EXPECT_FALSE(put("up.bin", local));
    EXPECT_TRUE(engine->GetLastErrorString().contains("not overwritten")) << why().toStdString();
    // The five bytes of "extra" must survive: 3145750 in all, neither cut back nor added to.
    EXPECT_EQ(QFileInfo(remote).size(), kSize + 5);
    ASSERT_TRUE(server.addFile("upload/up.bin", whole.left(10)));
    EXPECT_FALSE(put("up.bin", local, true));
    EXPECT_TRUE(engine->GetLastErrorString().contains("ASCII")) << why().toStdString();
    // The ten planted bytes are unchanged, so the refusal came before anything was appended.
    EXPECT_EQ(ReadAll(remote), whole.left(10));

    // A file the server does not have yet goes up whole.
    ASSERT_TRUE(put("fresh.bin", local)) << why().toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(server.localPath("/upload/fresh.bin"), kSize), -1);
}

INSTANTIATE_TEST_SUITE_P(Servers, ResumeAgainstServer,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

// REST goes right before RETR with the local length; a server that refuses it
// leaves the local file as it was.
TEST(ResumeScripted, RestCarriesTheLocalLengthAndARefusalKeepsTheFile)
{
    QTemporaryDir dir;
    const QString local = dir.filePath("part.bin");
    const QByteArray whole = fixtures::PatternBytes(0, 5000);
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        ASSERT_TRUE(WriteAll(local, whole.left(1200)));
        // A new server for each pass, as the two scripts differ from the reply to REST onwards.
        fixtures::ScriptedFtpServer server;
        server.login("u", "p")
            .expect("TYPE I")
            .reply("200 ok")
            .expect("SIZE f.bin")
            .reply("213 5000")
            .expect("TYPE I")
            .reply("200 ok")
            .expectPrefix("PORT ")
            .reply("200 ok")
            .expect("REST 1200");
        if (refuse) {
            // The script ends here: after the refusal no RETR is expected and no data is sent.
            server.reply("502 REST not implemented.");
        } else {
            server.reply("350 Restarting at 1200.")
                .expect("RETR f.bin")
                .reply("150 opening")
                .dataConnect()
                .dataSend(whole.mid(1200))
                .dataClose()
                .reply("226 done");
        }
        Placed engine;
        engine->SetResumeTransfers(true);
        ASSERT_TRUE(transfertest::ConnectTo(*engine, server.host(), server.port(), "u", "p", 20));
        QString d, n = "f.bin", p = local;
        bool ascii = false;
        EXPECT_EQ(engine->GetFile(d, n, p, ascii), !refuse);
        // The result of GetFile alone does not prove the order of commands; this checks that the
        // script was played to its end.
        EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
        if (refuse) {
            EXPECT_EQ(engine->GetLastErrorCode(), "502");
            EXPECT_TRUE(engine->GetLastErrorString().startsWith("REST refused"));
            EXPECT_EQ(ReadAll(local), whole.left(1200));
        } else {
            EXPECT_EQ(ReadAll(local), whole);
        }
    }
}

} // namespace
