// SPDX-License-Identifier: Apache-2.0
// Session::putStream against pyftpdlib and vsftpd: a sequential source whose
// second half exists only once the first half has been sent (so a copy
// that read the source to its end first would store half a file), and a
// source that fails part way.
#include "sessiontest.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QIODevice>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using sessiontest::Describe;
using sessiontest::Finish;
using sessiontest::Succeeds;

// Drives stream uploads from a source whose supply the test controls, and checks what reaches the
// server's disk. The signals of the job close a loop: progress, or the CWD line going out, calls
// back into the source, which then adds data, ends or fails and wakes the upload again. For that
// loop to turn, the handlers are connected before the test pumps events to wait for the job. The
// source and the counters are locals captured by reference, so they must stay alive while the job
// can still signal.
constexpr qint64 kStreamSize = 3 * 1024 * 1024 + 7;

// A producer of its own: the first part readable at once, the rest given
// when release() is called, then its end; or fail() instead.
class GatedSource : public QIODevice
{
public:
    GatedSource(QByteArray first, QByteArray rest)
        : m_ready(std::move(first))
        , m_rest(std::move(rest))
    {
        // Unbuffered keeps QIODevice from reading ahead into a buffer of its own, which
        // bytesAvailable() below would not count.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_ready.size() - m_pos; }
    // The flag is set before any signal, because a slot may read at once, cause more progress and
    // come back here; without it the rest would be appended twice. The end is marked only after
    // readyRead, so a reader that drains the source inside that signal gets 0, and -1 from then
    // on.
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        m_ready += m_rest;
        emit readyRead();
        m_ended = true;
        emit readChannelFinished();
    }
    // The reason is in place before readyRead wakes the reader. Bytes already made ready are still
    // handed out first; only then does a read return -1.
    void fail(const QString &why)
    {
        m_failed = true;
        setErrorString(why);
        emit readyRead();
    }
    bool released() const { return m_released; }

protected:
    // With nothing left to hand out, 0 means "nothing yet" and -1 means the end or a failure. The
    // two -1 cases differ only in the error string that fail() sets.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(m_ready.size()) - m_pos);
        if (n <= 0)
            return m_failed || m_ended ? -1 : 0;
        memcpy(data, m_ready.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_ready;
    QByteArray m_rest;
    qint64 m_pos = 0;
    bool m_released = false;
    bool m_ended = false;
    bool m_failed = false;
};

class StreamUpload : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    // Only constructed here: each test starts it before calling connect(), which asks it for host
    // and port.
    RealFtpServer server {GetParam()};
    ferrow::Session session;

    bool connect()
    {
        session.setHost(server.host());
        session.setPort(server.port());
        session.setUser(server.user());
        session.setPassword(server.password());
        session.setTimeout(10000);
        return Succeeds(session.connectToHost());
    }
};

TEST_P(StreamUpload, SendsWhileTheSourceIsStillProducing)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect());
    const QByteArray bytes = fixtures::PatternBytes(0, kStreamSize);
    const qint64 half = kStreamSize / 2;
    // 3145735 bytes split into 1572867 ready at once and 1572868 held back.
    GatedSource source(bytes.left(half), bytes.mid(half));

    ferrow::Job *job
        = session.putStream(RealFtpServer::uploadFolder(), QStringLiteral("stream.bin"), &source);
    qint64 lastDone = 0;
    int knownTotals = 0;
    QObject::connect(job, &ferrow::Job::progress, [&](qint64 done, qint64 total) {
        lastDone = done;
        if (total != -1)
            ++knownTotals;
        // The rest exists only once the first half has gone to the server.
        if (done >= half)
            source.release();
    });
    ASSERT_TRUE(Succeeds(job, 60000)) << Describe(job);
    EXPECT_TRUE(source.released());
    EXPECT_EQ(knownTotals, 0) << "a stream has no total";
    EXPECT_EQ(lastDone, kStreamSize);
    // Both counts cover the two parts together, so stopping at the first 0 from a read would show
    // here.
    EXPECT_EQ(job->size(), kStreamSize);
    EXPECT_EQ(fixtures::FirstPatternMismatch(
                  server.localPath(QStringLiteral("/upload/stream.bin")), kStreamSize),
        -1);
}

TEST_P(StreamUpload, ASourceThatFailsFailsTheUploadWithItsReason)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect());
    const QByteArray bytes = fixtures::PatternBytes(0, kStreamSize);
    const qint64 half = kStreamSize / 2;
    GatedSource source(bytes.left(half), QByteArray());

    ferrow::Job *job
        = session.putStream(RealFtpServer::uploadFolder(), QStringLiteral("cut.bin"), &source);
    QObject::connect(job, &ferrow::Job::progress, [&](qint64 done, qint64) {
        if (done >= half)
            source.fail(QStringLiteral("the producer broke"));
    });
    ASSERT_TRUE(Finish(job, 60000));
    EXPECT_FALSE(job->result().ok());
    EXPECT_EQ(job->result().kind, ferrow::FailureKind::LocalFile) << Describe(job);
    EXPECT_TRUE(job->result().text.contains(QStringLiteral("the producer broke"))) << Describe(job);
    // The session goes on.
    ferrow::Job *size = session.size(RealFtpServer::uploadFolder(), QStringLiteral("cut.bin"));
    EXPECT_TRUE(Succeeds(size)) << Describe(size);
    // The held-back part is empty, so the source never had more than 1572867 bytes to give; fewer
    // may have been stored when the upload failed.
    EXPECT_LE(size->size(), half);
}

TEST_P(StreamUpload, AnEmptyStreamStoresAnEmptyFile)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect());
    // Until release() a read gives 0 even though no byte will ever come, so the upload has to wait
    // for the end and not take silence for it.
    GatedSource source {QByteArray(), QByteArray()};
    ferrow::Job *job
        = session.putStream(RealFtpServer::uploadFolder(), QStringLiteral("empty.bin"), &source);
    // Ended while the server is still being asked for the upload.
    QObject::connect(job, &ferrow::Job::wireLine, [&](const QString &line, bool sent) {
        // The end is signalled early here, so the upload must also find it by reading, where -1
        // persists.
        if (sent && line.startsWith(QLatin1String("CWD")))
            source.release();
    });
    ASSERT_TRUE(Succeeds(job)) << Describe(job);
    EXPECT_EQ(job->size(), 0);
    EXPECT_EQ(
        fixtures::FirstPatternMismatch(server.localPath(QStringLiteral("/upload/empty.bin")), 0),
        -1);
}

INSTANTIATE_TEST_SUITE_P(RealServers, StreamUpload,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

} // namespace
