// SPDX-License-Identifier: Apache-2.0
// Two sessions, each made in a thread of its own, downloading different
// multi-MiB samples from one pyftpdlib at the same time: both byte for byte,
// their jobs' signals from their own threads, and progress received in the
// main thread through queued connections. And two sessions at once on one
// thread.
#include "sessiontest.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

// Paced so that each download lasts over a second and the two surely overlap.
constexpr qint64 kRate = 4 * 1024 * 1024;

// A thread whose run() makes a session, queues connect, get and disconnect,
// and runs its event loop until the last job has finished.
class Downloader : public QThread
{
public:
    Downloader(const RealFtpServer &server, qint64 size, const QString &localPath,
        const QElapsedTimer &clock, QObject *mainThreadReceiver)
        : m_host(server.host())
        , m_port(server.port())
        , m_user(server.user())
        , m_password(server.password())
        , m_size(size)
        , m_path(localPath)
        , m_clock(clock)
        , m_receiver(mainThreadReceiver)
    { }

    // Read once the thread has ended.
    ferrow::Result connectResult, getResult;
    qint64 getSize = -1;
    qint64 firstDataAt = -1; // ms on the shared clock
    qint64 getFinishedAt = -1;
    bool signalsInOwnThread = true;
    bool sessionInOwnThread = false;
    // Written in the main thread by queued progress.
    qint64 mainThreadDone = -1;
    qint64 mainThreadTotal = -1;
    bool progressInMainThread = true;

protected:
    void run() override
    {
        ferrow::Session session;
        sessionInOwnThread = session.thread() == QThread::currentThread();
        session.setHost(m_host);
        session.setPort(m_port);
        session.setUser(m_user);
        session.setPassword(m_password);
        session.setTimeout(10000);
        session.setRateLimit(kRate);
        QThread *self = QThread::currentThread();
        auto mine = [this, self] {
            if (QThread::currentThread() != self)
                signalsInOwnThread = false;
        };

        ferrow::Job *connect = session.connectToHost();
        ferrow::Job *get = session.get(QString(), RealFtpServer::SampleName(m_size), m_path);
        ferrow::Job *bye = session.disconnectFromHost();
        QObject::connect(connect, &ferrow::Job::finished, [this, mine](const ferrow::Result &r) {
            mine();
            connectResult = r;
        });
        QObject::connect(get, &ferrow::Job::progress, [this, mine](qint64 done, qint64) {
            mine();
            if (firstDataAt < 0 && done > 0)
                firstDataAt = m_clock.elapsed();
        });
        QObject::connect(get, &ferrow::Job::finished, [this, mine, get](const ferrow::Result &r) {
            mine();
            getFinishedAt = m_clock.elapsed();
            getResult = r;
            getSize = get->size();
        });
        // Across threads: queued to the receiver's (main) thread.
        QObject::connect(
            get, &ferrow::Job::progress, m_receiver, [this](qint64 done, qint64 total) {
                if (QThread::currentThread() == this)
                    progressInMainThread = false;
                mainThreadDone = done;
                mainThreadTotal = total;
            });
        QObject::connect(bye, &ferrow::Job::finished, [this] { quit(); });
        exec();
    }

private:
    QString m_host;
    quint16 m_port;
    QString m_user;
    QString m_password;
    qint64 m_size;
    QString m_path;
    const QElapsedTimer &m_clock;
    QObject *m_receiver;
};

TEST(SessionThreads, TwoSessionsDownloadAtOnceByteForByte)
{
    constexpr qint64 kSizeA = 5 * 1024 * 1024 + 3;
    constexpr qint64 kSizeB = 6 * 1024 * 1024 + 11;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {kSizeA, kSizeB});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QObject receiver; // lives in the main thread
    QElapsedTimer clock;
    clock.start();

    Downloader a(server, kSizeA, dir.filePath(QStringLiteral("a.bin")), clock, &receiver);
    Downloader b(server, kSizeB, dir.filePath(QStringLiteral("b.bin")), clock, &receiver);
    // Each end posts to the main thread, so that its pump wakes for it.
    int ended = 0;
    QObject::connect(&a, &QThread::finished, &receiver, [&] { ++ended; });
    QObject::connect(&b, &QThread::finished, &receiver, [&] { ++ended; });
    a.start();
    b.start();
    // The main thread runs its loop meanwhile, for the queued progress.
    EXPECT_TRUE(fixtures::PumpUntil([&] { return ended == 2; }, 30000));
    if (!a.wait(10000) || !b.wait(10000)) {
        // A thread that hangs would crash the test at its destruction.
        a.terminate();
        b.terminate();
        a.wait();
        b.wait();
        FAIL() << "a download thread did not end";
    }
    // Queued progress posted before the threads ended.
    QCoreApplication::processEvents();

    for (Downloader *d : {&a, &b}) {
        const bool first = d == &a;
        SCOPED_TRACE(first ? "first session" : "second session");
        const qint64 size = first ? kSizeA : kSizeB;
        EXPECT_TRUE(d->sessionInOwnThread);
        EXPECT_TRUE(d->connectResult.ok()) << sessiontest::Describe(d->connectResult);
        EXPECT_TRUE(d->getResult.ok()) << sessiontest::Describe(d->getResult);
        EXPECT_EQ(
            fixtures::FirstPatternMismatch(
                dir.filePath(first ? QStringLiteral("a.bin") : QStringLiteral("b.bin")), size),
            -1);
        EXPECT_EQ(d->getSize, size);
        EXPECT_TRUE(d->signalsInOwnThread);
        EXPECT_TRUE(d->progressInMainThread);
        EXPECT_EQ(d->mainThreadDone, size);
        EXPECT_EQ(d->mainThreadTotal, size);
    }
    // At once: each had data before the other was done.
    EXPECT_GE(a.firstDataAt, 0);
    EXPECT_GE(b.firstDataAt, 0);
    EXPECT_LT(a.firstDataAt, b.getFinishedAt);
    EXPECT_LT(b.firstDataAt, a.getFinishedAt);
}

// Two sessions on one thread: their jobs' tasks take turns at every wait,
// and each download keeps to its own data connection and local file.
TEST(SessionThreads, TwoSessionsOnOneThreadAtOnce)
{
    constexpr qint64 kSizeA = 3 * 1024 * 1024 + 1;
    constexpr qint64 kSizeB = 4 * 1024 * 1024 + 9;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {kSizeA, kSizeB});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QElapsedTimer clock;
    clock.start();

    struct One
    {
        ferrow::Session session;
        ferrow::Job *get = nullptr;
        qint64 firstDataAt = -1;
        qint64 finishedAt = -1;
    };
    One a, b;
    for (One *one : {&a, &b}) {
        const qint64 size = one == &a ? kSizeA : kSizeB;
        one->session.setHost(server.host());
        one->session.setPort(server.port());
        one->session.setUser(server.user());
        one->session.setPassword(server.password());
        one->session.setTimeout(10000);
        one->session.setRateLimit(kRate);
        one->session.connectToHost();
        one->get = one->session.get(
            QString(), RealFtpServer::SampleName(size), dir.filePath(QString::number(size)));
        QObject::connect(one->get, &ferrow::Job::progress, [one, &clock](qint64 done, qint64) {
            if (one->firstDataAt < 0 && done > 0)
                one->firstDataAt = clock.elapsed();
        });
        QObject::connect(one->get, &ferrow::Job::finished,
            [one, &clock](const ferrow::Result &) { one->finishedAt = clock.elapsed(); });
    }
    ASSERT_TRUE(
        fixtures::PumpUntil([&] { return a.get->isFinished() && b.get->isFinished(); }, 20000));
    for (One *one : {&a, &b}) {
        const qint64 size = one == &a ? kSizeA : kSizeB;
        SCOPED_TRACE(size);
        EXPECT_TRUE(one->get->result().ok()) << sessiontest::Describe(one->get);
        EXPECT_EQ(fixtures::FirstPatternMismatch(dir.filePath(QString::number(size)), size), -1);
        EXPECT_EQ(one->get->size(), size);
    }
    EXPECT_LT(a.firstDataAt, b.finishedAt);
    EXPECT_LT(b.firstDataAt, a.finishedAt);
}

} // namespace
