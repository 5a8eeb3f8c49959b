// SPDX-License-Identifier: Apache-2.0
// Jobs on a caller's QIODevice against the scripted server: a target is
// written where it stands, a source that cannot seek is read to its end and
// sent whole, and a device that is not open the right way is refused before
// anything goes on the wire.
#include "sessiontest.h"

#include "fixtures/scriptedftpserver.h"

#include <QBuffer>
#include <QIODevice>
#include <QProcess>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using sessiontest::Describe;
using sessiontest::EpsvReply;
using sessiontest::Finish;
using sessiontest::Scripted;
using sessiontest::Succeeds;

// A source that cannot seek, as a pipe: it hands out its bytes in small
// reads, once.
class Pipe : public QIODevice
{
public:
    explicit Pipe(const QByteArray &bytes)
        : m_bytes(bytes)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return m_bytes.size() - m_at + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = std::min<qint64>({max, 1000, m_bytes.size() - m_at});
        memcpy(data, m_bytes.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_at = 0;
};

TEST(SessionDevices, GetWritesWhereTheTargetStands)
{
    Scripted s;
    s.server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .reply("213 10")
        .expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV")
        .reply(EpsvReply(s.server.passivePort()))
        .expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend("01234")
        .delay(50)
        .dataSend("56789")
        .dataClose()
        .reply("226 Done");
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::ReadWrite));
    target.write("HEAD");
    ferrow::Job *job = s.session.get(QString(), QStringLiteral("f.bin"), &target);
    ASSERT_TRUE(Succeeds(job)) << Describe(job);
    EXPECT_EQ(target.data(), QByteArray("HEAD0123456789"));
    EXPECT_EQ(job->size(), 10);
    // The caller's device stays open and the caller's.
    EXPECT_TRUE(target.isOpen());
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
}

TEST(SessionDevices, PutSendsASourceThatCannotSeekWhole)
{
    const QByteArray bytes = fixtures::PatternBytes(0, 100 * 1000 + 7);
    Scripted s;
    s.server.expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV")
        .reply(EpsvReply(s.server.passivePort()))
        .expect("STOR up.bin")
        .reply("150 Go ahead")
        .dataAccept()
        .dataReceiveUntilClose()
        .reply("226 Stored");
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    Pipe source(bytes);
    ferrow::Job *job = s.session.put(QString(), QStringLiteral("up.bin"), &source);
    qint64 lastDone = -1, lastTotal = -1;
    QObject::connect(job, &ferrow::Job::progress, [&](qint64 done, qint64 total) {
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(Succeeds(job)) << Describe(job);
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
    EXPECT_EQ(s.server.dataReceivedCount(), bytes.size());
    EXPECT_TRUE(s.server.dataReceived() == bytes);
    EXPECT_EQ(lastDone, bytes.size());
    EXPECT_EQ(lastTotal, bytes.size());
    EXPECT_EQ(job->size(), bytes.size());
}

TEST(SessionDevices, DevicesNotOpenTheRightWayAreRefusedUnsent)
{
    Scripted s;
    s.server.expect("NOOP").reply("200 NOOP ok");
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    QBuffer closed;
    QByteArray storage("abc");
    QBuffer readOnly(&storage);
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    QBuffer writeOnly;
    ASSERT_TRUE(writeOnly.open(QIODevice::WriteOnly));
    ferrow::Job *intoClosed = s.session.get(QString(), QStringLiteral("f.bin"), &closed);
    ferrow::Job *intoReadOnly = s.session.get(QString(), QStringLiteral("f.bin"), &readOnly);
    ferrow::Job *fromWriteOnly = s.session.put(QString(), QStringLiteral("f.bin"), &writeOnly);
    ferrow::Job *fromNothing = s.session.put(QString(), QStringLiteral("f.bin"), nullptr);
    for (ferrow::Job *job : {intoClosed, intoReadOnly, fromWriteOnly, fromNothing}) {
        ASSERT_TRUE(Finish(job));
        EXPECT_EQ(job->result().kind, ferrow::FailureKind::LocalFile) << Describe(job);
        EXPECT_FALSE(job->result().text.isEmpty());
    }
    EXPECT_EQ(storage, QByteArray("abc"));

    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Finish(noop));
    EXPECT_EQ(noop->text().trimmed(), QStringLiteral("200 NOOP ok"));
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
    EXPECT_EQ(s.server.transcript().size(), 3)
        << s.server.transcript().join(QStringLiteral(" | ")).toStdString();
}

} // namespace

namespace {

// A process as the source, pausing between its pieces: a pause shorter than
// the time-out is waited out and every byte is sent; a producer that sends
// nothing for a whole time-out fails the job before anything is sent, never
// giving a short file on the server.
TEST(SessionDevices, AProcessSourceIsReadToItsEndOrFailsWhenItStalls)
{
    Scripted s(true, 1500);
    s.server.expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV")
        .reply(EpsvReply(s.server.passivePort()))
        .expect("STOR up.bin")
        .reply("150 Go ahead")
        .dataAccept()
        .dataReceiveUntilClose()
        .reply("226 Stored")
        .expect("NOOP")
        .reply("200 NOOP ok");
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    QProcess paused;
    paused.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("printf abc; sleep 0.5; printf def")});
    ASSERT_TRUE(paused.waitForStarted());
    ferrow::Job *whole = s.session.put(QString(), QStringLiteral("up.bin"), &paused);
    ASSERT_TRUE(Succeeds(whole)) << Describe(whole);
    EXPECT_EQ(s.server.dataReceived(), QByteArray("abcdef"));

    QProcess stalled;
    stalled.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("printf abc; sleep 5; printf def")});
    ASSERT_TRUE(stalled.waitForStarted());
    ferrow::Job *cut = s.session.put(QString(), QStringLiteral("up.bin"), &stalled);
    ASSERT_TRUE(Finish(cut));
    EXPECT_EQ(cut->result().kind, ferrow::FailureKind::TimedOut) << Describe(cut);
    EXPECT_TRUE(cut->result().text.startsWith(
        QStringLiteral("PUT not started: the source device sent nothing for")))
        << Describe(cut);
    stalled.kill();
    stalled.waitForFinished();
    // Nothing more reached the server: the next command is the NOOP.
    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
}

} // namespace
