// SPDX-License-Identifier: Apache-2.0
// Offsets past 4 GiB in a job, against the scripted server: a resume of a
// sparse local file that lacks its last 10 bytes of 5,000,000,000 asks REST
// at the exact offset and reports its progress and its size in 64 bits; so
// does a range of those 10 bytes. (A size past 4 GiB from a real server is in
// realserver_test.cpp.)
#include "sessiontest.h"

#include "fixtures/scriptedftpserver.h"

#include <QFile>
#include <QList>
#include <QPair>
#include <gtest/gtest.h>

namespace {

using sessiontest::Describe;
using sessiontest::EpsvReply;
using sessiontest::Finish;
using sessiontest::Scripted;

constexpr qint64 kRemoteSize = 5'000'000'000;
constexpr qint64 kHave = kRemoteSize - 10;

// The exchange that fetches the last 10 bytes of big.bin (5,000,000,000
// bytes) from REST 4999999990.
fixtures::ScriptedFtpServer &TailOfBigFile(
    fixtures::ScriptedFtpServer &server, const QByteArray &bytes)
{
    return server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE big.bin")
        .reply("213 5000000000")
        .expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV")
        .reply(EpsvReply(server.passivePort()))
        .expect("REST 4999999990")
        .reply("350 Restarting at 4999999990")
        .expect("RETR big.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend(bytes)
        .dataClose()
        .reply("226 Done");
}

TEST(SessionLargeFile, ResumePastFourGiBCountsInSixtyFourBits)
{
    Scripted s;
    const QString local = s.path(QStringLiteral("big.bin"));
    // Sparse: only its length matters, and its last bytes are checked.
    ASSERT_TRUE(QFile(local).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::resize(local, kHave));
    const QByteArray tail = fixtures::PatternBytes(kHave, 10);

    TailOfBigFile(s.server, tail).expect("NOOP").reply("200 NOOP ok");
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    ferrow::Job *job = s.session.resume(QString(), QStringLiteral("big.bin"), local);
    QList<QPair<qint64, qint64>> progress;
    QObject::connect(job, &ferrow::Job::progress, [&](qint64 done, qint64 total) {
        progress.append({done, total});
    });
    ASSERT_TRUE(Finish(job));
    ASSERT_TRUE(job->result().ok()) << Describe(job);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last().first, kRemoteSize);
    EXPECT_EQ(progress.last().second, kRemoteSize);
    for (const auto &p : progress) {
        // A resumed transfer counts the bytes that were there already.
        EXPECT_GE(p.first, kHave);
        EXPECT_EQ(p.second, kRemoteSize);
    }
    EXPECT_EQ(job->size(), kRemoteSize);

    QFile file(local);
    EXPECT_EQ(file.size(), kRemoteSize);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.seek(kHave));
    EXPECT_EQ(file.read(100), tail);

    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Finish(noop));
    EXPECT_EQ(noop->text().trimmed(), QStringLiteral("200 NOOP ok"));
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
}

// A range past 4 GiB: REST at its offset, its bytes written there, its
// progress counted from its start.
TEST(SessionLargeFile, RangePastFourGiB)
{
    Scripted s;
    const QString local = s.path(QStringLiteral("range.bin"));
    const QByteArray bytes = fixtures::PatternBytes(kHave, 10);
    TailOfBigFile(s.server, bytes);
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    ferrow::Job *job = s.session.getRange(QString(), QStringLiteral("big.bin"), local, kHave, 10);
    qint64 lastDone = -1, lastTotal = -1;
    QObject::connect(job, &ferrow::Job::progress, [&](qint64 done, qint64 total) {
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(Finish(job));
    ASSERT_TRUE(job->result().ok()) << Describe(job);
    EXPECT_EQ(lastDone, 10);
    EXPECT_EQ(lastTotal, 10);
    EXPECT_EQ(job->size(), 10);
    QFile file(local);
    EXPECT_EQ(file.size(), kRemoteSize);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(file.seek(kHave));
    EXPECT_EQ(file.read(100), bytes);
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
}

} // namespace
