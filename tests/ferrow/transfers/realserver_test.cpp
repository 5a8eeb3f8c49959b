// SPDX-License-Identifier: Apache-2.0
// Transfers against pyftpdlib and vsftpd: round trips compared byte for
// byte, sizes, listings, remote file commands, long runs of mixed operations
// on one connection, and cancelling.
#include "transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <ctime>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using transfertest::DataSockets;
using transfertest::Placed;
using transfertest::ReadAll;
using transfertest::WriteAll;

// Runs real transfers between one engine and a live FTP server, once for each server kind the
// suite is instantiated with. A test starts the server, possibly with sample files, then connects,
// and only then uses put(), get() and size() or calls the engine directly. Results are checked
// from two sides: by what the engine reports, and by reading the server's own files through
// localPath(). An empty remote folder means the folder the connection is in, so an earlier call
// with a folder name affects later ones.
class RealTransfers : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    // Members are destroyed in reverse order, so the engine goes first, while the server it is
    // connected to still exists.
    RealFtpServer server {GetParam()};
    Placed engine;
    QTemporaryDir dir;

    // Host and port are read at the moment of the call, so the server has to be started first.
    bool connect()
    {
        return transfertest::ConnectTo(
            *engine, server.host(), server.port(), server.user(), server.password(), 40);
    }
    QString local(const QString &name) const { return dir.filePath(name); }
    // Streamed after an assertion, this is evaluated only when the assertion fails, and so after
    // the call being judged; it then shows that call's code and text.
    QString why() { return engine->GetLastErrorCode() + QChar(' ') + engine->GetLastErrorString(); }

    // The engine is handed local copies, so whatever it does to its arguments cannot reach the
    // caller's strings.
    bool put(const QString &remoteDir, const QString &remoteName, const QString &path,
        bool ascii = false)
    {
        QString d = remoteDir, n = remoteName, p = path;
        return engine->PutFile(d, n, p, ascii);
    }
    bool get(const QString &remoteDir, const QString &remoteName, const QString &path,
        bool ascii = false)
    {
        QString d = remoteDir, n = remoteName, p = path;
        return engine->GetFile(d, n, p, ascii);
    }
    // The result is 32 bits wide, so test files have to stay below 2 GiB for the comparisons to
    // hold.
    qint32 size(const QString &remoteDir, const QString &remoteName)
    {
        QString d = remoteDir, n = remoteName;
        return engine->GetRemoteFileSize(d, n);
    }
};

TEST_P(RealTransfers, BinaryRoundTripsAreExact)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    // Zero covers the empty file. 8195, 8196 and 8197 sit just below, on and just above one block
    // of 8196 bytes, 2 * 8196 ends exactly on a boundary, and adding 304 leaves a short tail. 1 <<
    // 20 is 127 blocks and 7684 bytes.
    const qint64 lengths[] = {0, 1, 999, 1196, 8195, 8196, 8197, 2 * 8196, 2 * 8196 + 304, 1 << 20};
    for (const qint64 length : lengths) {
        SCOPED_TRACE(length);
        const QString name = QStringLiteral("rt-%1.bin").arg(length);
        const QString source = local(name);
        ASSERT_TRUE(fixtures::WritePatternFile(source, length));
        ASSERT_TRUE(put(QString(), name, source)) << why().toStdString();
        // A result of -1 means no differing byte. The upload is checked on the server's disk
        // before it is fetched back, so errors in the two directions cannot cancel each other out.
        EXPECT_EQ(fixtures::FirstPatternMismatch(server.localPath(QChar('/') + name), length), -1);
        EXPECT_EQ(size(QString(), name), qint32(length));
        const QString back = local(name + QStringLiteral(".back"));
        ASSERT_TRUE(get(QString(), name, back)) << why().toStdString();
        EXPECT_EQ(fixtures::FirstPatternMismatch(back, length), -1);
        // Checked inside the loop, so a data socket left behind is pinned to the length that
        // caused it.
        EXPECT_EQ(DataSockets(*engine), 0);
    }
}

TEST_P(RealTransfers, RandomLargeFileRoundTrip)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    // The buffer starts uninitialized, but its size is a multiple of four, so the 16777216 words
    // written below cover every byte.
    QByteArray bytes(64 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator rng(QRandomGenerator::global()->generate());
    rng.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    const QString source = local(QStringLiteral("big.bin"));
    ASSERT_TRUE(WriteAll(source, bytes));
    ASSERT_TRUE(put(RealFtpServer::uploadFolder(), QStringLiteral("big.bin"), source))
        << why().toStdString();
    const QString back = local(QStringLiteral("big.back"));
    // No folder is named here: the upload left the connection in the upload folder, and the
    // download relies on that.
    ASSERT_TRUE(get(QString(), QStringLiteral("big.bin"), back)) << why().toStdString();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two buffers of 64 MiB, as
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(ReadAll(back) == bytes);
}

TEST_P(RealTransfers, AsciiRoundTripOfLfText)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    QByteArray text;
    // Gives 64890 bytes: 18 fixed characters in each of 3000 lines, plus 10890 digits.
    for (int i = 0; i < 3000; ++i)
        text += "line " + QByteArray::number(i) + " of the text\n";
    const QString source = local(QStringLiteral("t.txt"));
    ASSERT_TRUE(WriteAll(source, text));
    ASSERT_TRUE(put(QString(), QStringLiteral("t.txt"), source, true)) << why().toStdString();
    // Compared without any conversion, unlike the download below: the stored file must have
    // exactly the LF line ends of the source.
    EXPECT_TRUE(ReadAll(server.localPath(QStringLiteral("/t.txt"))) == text);
    const QString back = local(QStringLiteral("t.back"));
    ASSERT_TRUE(get(QString(), QStringLiteral("t.txt"), back, true)) << why().toStdString();
    // The server may send CR LF line ends in ASCII mode; they are kept as sent.
    QByteArray got = ReadAll(back);
    // The source holds no CR at all, so this can only undo line ends changed on the way; a stray
    // CR without LF stays and fails the comparison.
    got.replace("\r\n", "\n");
    EXPECT_TRUE(got == text);
}

TEST_P(RealTransfers, SizesAndListing)
{
    FIXTURES_START_SERVER(server, {1196, 5000});
    ASSERT_TRUE(connect()) << why().toStdString();
    EXPECT_EQ(size(QString(), RealFtpServer::SampleName(1196)), 1196);
    // A missing file gives 0, the same value as an empty one, so the size alone cannot tell the
    // two apart.
    EXPECT_EQ(size(QString(), QStringLiteral("missing.bin")), 0);

    const QString file = local(QStringLiteral("listing.txt"));
    QString path = file;
    ASSERT_TRUE(engine->DirListing(path)) << why().toStdString();
    const QByteArray listing = ReadAll(file);
    EXPECT_TRUE(listing.contains(RealFtpServer::SampleName(1196).toLatin1()));
    EXPECT_TRUE(listing.contains(RealFtpServer::SampleName(5000).toLatin1()));
    EXPECT_TRUE(listing.endsWith("\r\n"));
    // Saved as sent: the same listing again is the same bytes.
    ASSERT_TRUE(engine->DirListing(path)) << why().toStdString();
    // Also shows that the second call replaces the file; appending would have doubled it.
    EXPECT_EQ(ReadAll(file), listing);
    EXPECT_EQ(DataSockets(*engine), 0);
}

TEST_P(RealTransfers, KillAndRenameWithRefusals)
{
    FIXTURES_START_SERVER(server, {10});
    ASSERT_TRUE(connect()) << why().toStdString();
    QString none, upload = RealFtpServer::uploadFolder();
    QString sample = RealFtpServer::SampleName(10), renamed = QStringLiteral("renamed.bin");
    QString missing = QStringLiteral("missing.bin"), nowhere = QStringLiteral("/nowhere");

    EXPECT_TRUE(engine->Rename(none, sample, renamed)) << why().toStdString();
    EXPECT_TRUE(QFile::exists(server.localPath(QStringLiteral("/renamed.bin"))));
    // Fails at the first of the two rename commands, so renamed.bin, which exists by now, is not
    // replaced.
    EXPECT_FALSE(engine->Rename(none, missing, renamed));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("RNFR command failed."));
    EXPECT_FALSE(engine->Rename(nowhere, renamed, sample));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("CWD command failed."));

    // The folder is wrong but renamed.bin does exist in the folder the connection is in. A delete
    // sent despite the failed CWD would remove it, which the check on the disk below would show.
    EXPECT_FALSE(engine->KillFile(nowhere, renamed));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("CWD command failed."));
    EXPECT_TRUE(QFile::exists(server.localPath(QStringLiteral("/renamed.bin"))));
    EXPECT_TRUE(engine->KillFile(none, renamed)) << why().toStdString();
    EXPECT_FALSE(QFile::exists(server.localPath(QStringLiteral("/renamed.bin"))));
    // The file was deleted one step earlier, so this time the folder is fine and DELE itself is
    // refused.
    EXPECT_FALSE(engine->KillFile(none, renamed));
    EXPECT_EQ(engine->GetLastErrorCode(), QStringLiteral("550"));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("DELE command failed."));
    // Both calls above left the connection in "/" or "/upload"; go on from there.
    EXPECT_FALSE(engine->KillFile(upload, missing));
}

// Back to back on one connection, each operation judged on its own reply.
TEST_P(RealTransfers, TwoHundredMixedOperations)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    QString none;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        // Used by case 0 only, where i is a multiple of 5: 0 gives an empty file, 5 gives 4885
        // bytes, and 25 gives 24425 - 20000 = 4425.
        const qint64 length = (i * 977) % 20000;
        const QString name = QStringLiteral("m%1.bin").arg(i % 7);
        switch (i % 5) {
        case 0: {
            const QString source = local(name);
            ASSERT_TRUE(fixtures::WritePatternFile(source, length));
            ASSERT_TRUE(put(none, name, source)) << why().toStdString();
            EXPECT_EQ(size(none, name), qint32(length));
            const QString back = local(name + QStringLiteral(".back"));
            ASSERT_TRUE(get(none, name, back)) << why().toStdString();
            EXPECT_EQ(fixtures::FirstPatternMismatch(back, length), -1);
            break;
        }
        case 1: {
            QString missing = QStringLiteral("never-there.bin");
            EXPECT_FALSE(get(none, missing, local(QStringLiteral("x"))));
            EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("No Such File!"));
            break;
        }
        case 2: {
            QString file = local(QStringLiteral("list.txt"));
            EXPECT_TRUE(engine->DirListing(file)) << why().toStdString();
            break;
        }
        case 3: {
            // Names the file that case 0 uploaded three steps earlier in the same round: i = 8
            // gives 5 % 7, the m5.bin stored at i = 5. Changing the order of the cases or the name
            // formula breaks this link.
            QString from = QStringLiteral("m%1.bin").arg((i - 3) % 7), to = QStringLiteral("r.bin");
            EXPECT_TRUE(engine->Rename(none, from, to)) << why().toStdString();
            EXPECT_TRUE(engine->KillFile(none, to)) << why().toStdString();
            // The first delete succeeded, so a second one must fail. It also confirms that r.bin
            // is free for the next round's rename.
            EXPECT_FALSE(engine->KillFile(none, to));
            break;
        }
        case 4: {
            QString command = QStringLiteral("NOOP"), response;
            EXPECT_TRUE(engine->Execute(command, response));
            // A reply left unread by an earlier operation would turn up here in place of the 200.
            EXPECT_TRUE(response.startsWith(QStringLiteral("200"))) << response.toStdString();
            break;
        }
        }
        if (HasFatalFailure())
            return;
    }
}

TEST_P(RealTransfers, CancelDownloadThenAgain)
{
    const qint64 big = 32 * 1024 * 1024;
    FIXTURES_START_SERVER(server, {big, 1000});
    ASSERT_TRUE(connect()) << why().toStdString();
    int events = 0;
    // Cancel() is called from inside the progress signal, while GetFile is still running. The
    // exact comparison makes it fire once, however many signals follow.
    QObject::connect(engine.e, &ferrow::engine::ReceiveProgress, [&](qint32, qint32 &) {
        if (++events == 3)
            engine->Cancel();
    });
    const QString back = local(QStringLiteral("big.back"));
    EXPECT_FALSE(get(QString(), RealFtpServer::SampleName(big), back));
    EXPECT_EQ(DataSockets(*engine), 0);
    const qint64 kept = QFileInfo(back).size();
    // A cancelled download keeps what had arrived: more than nothing, and less than the full 32
    // MiB.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, big);
    // The handler stays connected, so the counter is kept beyond 3 and cannot cancel the next
    // download.
    events = 100;
    const QString small = local(QStringLiteral("small.back"));
    ASSERT_TRUE(get(QString(), RealFtpServer::SampleName(1000), small)) << why().toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(small, 1000), -1);
    // A size query after the transfer shows that commands and replies still match up following the
    // cancel.
    EXPECT_EQ(size(QString(), RealFtpServer::SampleName(1000)), 1000);
}

TEST_P(RealTransfers, CancelUploadThenAgain)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    const qint64 big = 8 * 1024 * 1024;
    const QString source = local(QStringLiteral("big.bin"));
    ASSERT_TRUE(fixtures::WritePatternFile(source, big));
    int events = 0;
    QObject::connect(engine.e, &ferrow::engine::SendProgress, [&](qint32 &, qint32 &) {
        if (++events == 5)
            engine->Cancel();
    });
    EXPECT_FALSE(put(QString(), QStringLiteral("big.bin"), source));
    EXPECT_EQ(DataSockets(*engine), 0);
    events = 100;
    const QString small = local(QStringLiteral("small.bin"));
    ASSERT_TRUE(fixtures::WritePatternFile(small, 5000));
    ASSERT_TRUE(put(QString(), QStringLiteral("small.bin"), small)) << why().toStdString();
    // Read from the server's disk, so the upload after the cancel is judged by its content and not
    // just by the engine's result.
    EXPECT_EQ(
        fixtures::FirstPatternMismatch(server.localPath(QStringLiteral("/small.bin")), 5000), -1);
    EXPECT_EQ(size(QString(), QStringLiteral("small.bin")), 5000);
}

// RateLimit paces both directions: a transfer takes at least the time its
// bytes are due in (less the first burst), comes out byte-exact, and waits on
// timers, not in a spin (the process's CPU time stays a small part of it).
TEST_P(RealTransfers, RateLimitPacesBothWaysWithoutSpinning)
{
    const qint64 length = 1 << 20;
    const qint64 rate = 400 * 1024;
    FIXTURES_START_SERVER(server, {length});
    ASSERT_TRUE(connect()) << why().toStdString();
    // Set once on the open connection; both passes of the loop run under it.
    engine->SetRateLimit(rate);
    // Due in 2.56 s; the burst allowed at the start is 50 KiB.
    const qint64 leastMs = (length - rate / 8 - 16 * 1024) * 1000 / rate;
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // For the upload this is the source, written below before the clock starts; for the
        // download it is the target.
        const QString back = local(upload ? QStringLiteral("up.bin") : QStringLiteral("down.bin"));
        if (upload)
            ASSERT_TRUE(fixtures::WritePatternFile(back, length));
        QElapsedTimer wall;
        wall.start();
        // On POSIX systems std::clock counts the processor time of the whole process, so sleeping
        // on a timer adds nothing while a busy loop adds its full length.
        const std::clock_t cpuBefore = std::clock();
        const bool ok = upload ? put(QString(), QStringLiteral("up.bin"), back)
                               : get(QString(), RealFtpServer::SampleName(length), back);
        const double cpuMs = double(std::clock() - cpuBefore) * 1000.0 / CLOCKS_PER_SEC;
        const qint64 wallMs = wall.elapsed();
        ASSERT_TRUE(ok) << why().toStdString();
        EXPECT_EQ(fixtures::FirstPatternMismatch(
                      upload ? server.localPath(QStringLiteral("/up.bin")) : back, length),
            -1);
        // 1048576 - 51200 - 16384 leaves 980992 bytes, which take 2395 ms at 409600 bytes per
        // second. Only a faster run fails; a slow machine does not.
        EXPECT_GE(wallMs, leastMs);
        EXPECT_LT(cpuMs, 0.5 * double(wallMs)) << "wall " << wallMs << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RealTransfers,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

} // namespace
