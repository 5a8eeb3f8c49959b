// SPDX-License-Identifier: Apache-2.0
// netlab_hold, the program through which scripts hold the network lab: it
// tells where the lab is, keeps it while it waits, and leaves no namespace
// behind however its wait ends.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString HoldPath = QStringLiteral(NETLAB_HOLD_PATH);

bool NamespaceExists(const QString &ns)
{
    return QFile::exists(QStringLiteral("/run/netns/") + ns);
}

bool NamespacesGone(const QStringList &names, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        bool any = false;
        for (const QString &ns : names)
            any = any || NamespaceExists(ns);
        if (!any)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

// What the holder said once the lab was up.
struct Told
{
    QStringList namespaces; // client, router, server
    QStringList addresses; // client, router's two, server
    double roundTripMs = -1;
};

// Reads the holder's four lines; empty namespaces when it did not give them.
Told ReadTold(QProcess &p, QString *all)
{
    Told told;
    QDeadlineTimer deadline(60000);
    while (all->count(QLatin1Char('\n')) < 4) {
        if (p.canReadLine()) {
            *all += QString::fromLocal8Bit(p.readLine());
            continue;
        }
        if (p.state() != QProcess::Running || deadline.hasExpired())
            return told;
        p.waitForReadyRead(200);
    }
    static const QRegularExpression lines(QStringLiteral(
        "^client (\\S+) (\\S+)\\nrouter (\\S+) (\\S+) (\\S+)\\nserver (\\S+) (\\S+)\\n"
        "round-trip-ms (\\d+\\.\\d\\d)\\n$"));
    const auto m = lines.match(*all);
    if (!m.hasMatch())
        return told;
    told.namespaces = {m.captured(1), m.captured(3), m.captured(6)};
    told.addresses = {m.captured(2), m.captured(4), m.captured(5), m.captured(7)};
    told.roundTripMs = m.captured(8).toDouble();
    return told;
}

#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "needs root to create network namespaces";                             \
    } while (0)

// How the wait ends.
struct Ending
{
    const char *name;
    int signal; // 0: stdin is closed instead
};

class HoldEnds : public ::testing::TestWithParam<Ending>
{
};

TEST_P(HoldEnds, RemovesTheLabItTold)
{
    REQUIRE_ROOT();
    QProcess p;
    p.start(HoldPath, {});
    ASSERT_TRUE(p.waitForStarted(10000)) << p.errorString().toStdString();
    QString all;
    const Told told = ReadTold(p, &all);
    ASSERT_EQ(told.namespaces.size(), 3)
        << all.toStdString() << p.readAllStandardError().toStdString();
    EXPECT_EQ(
        told.addresses, QStringList({"198.19.0.2", "198.19.0.1", "198.18.0.1", "198.18.0.2"}));
    const QString prefix = QStringLiteral("fwlab-%1-").arg(p.processId());
    EXPECT_EQ(told.namespaces, QStringList({prefix + "0-c", prefix + "0-r", prefix + "0-s"}));
    for (const QString &ns : told.namespaces)
        EXPECT_TRUE(NamespaceExists(ns)) << ns.toStdString();
    EXPECT_GE(told.roundTripMs, 0.0);

    // It keeps the lab while nothing happens.
    EXPECT_FALSE(p.waitForFinished(500));
    if (GetParam().signal == 0)
        p.closeWriteChannel();
    else
        ::kill(pid_t(p.processId()), GetParam().signal);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    for (const QString &ns : told.namespaces)
        EXPECT_FALSE(NamespaceExists(ns)) << ns.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Holder, HoldEnds,
    ::testing::Values(Ending {"stdin_end", 0}, Ending {"sigterm", SIGTERM},
        Ending {"sigint", SIGINT}, Ending {"sighup", SIGHUP}),
    [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

TEST(Holder, ParentsDeathRemovesTheLab)
{
    REQUIRE_ROOT();
    // A shell starts the holder on a fifo that this test keeps open, and is
    // then killed outright: neither stdin nor a signal tells the holder.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("stdin")));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const int keep = ::open(fifo.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("\"$0\" <\"$1\" & wait"), HoldPath,
            QFile::decodeName(fifo)});
    ASSERT_TRUE(shell.waitForStarted(10000));
    QString all;
    const Told told = ReadTold(shell, &all);
    ::kill(pid_t(shell.processId()), SIGKILL);
    ASSERT_TRUE(shell.waitForFinished(10000));
    ASSERT_EQ(told.namespaces.size(), 3) << all.toStdString();
    EXPECT_TRUE(NamespacesGone(told.namespaces, 20000)) << told.namespaces.join(' ').toStdString();
    // A holder that missed its parent's death is ended here, by its pid.
    static const QRegularExpression owner(QStringLiteral("^fwlab-(\\d+)-"));
    const pid_t holder = pid_t(owner.match(told.namespaces.first()).captured(1).toInt());
    if (holder > 0 && ::kill(holder, SIGTERM) == 0)
        NamespacesGone(told.namespaces, 20000);
    ::close(keep);
}

TEST(Holder, DelaysTheClientLinkByTheRoundTripAsked)
{
    REQUIRE_ROOT();
    QProcess p;
    p.start(HoldPath, {QStringLiteral("--round-trip-ms"), QStringLiteral("40")});
    ASSERT_TRUE(p.waitForStarted(10000));
    QString all;
    const Told told = ReadTold(p, &all);
    ASSERT_EQ(told.namespaces.size(), 3)
        << all.toStdString() << p.readAllStandardError().toStdString();
    // wirefilter adds the delay on top of a link that takes well under 1 ms.
    EXPECT_GE(told.roundTripMs, 38.0);
    EXPECT_LT(told.roundTripMs, 80.0);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(NamespacesGone(told.namespaces, 0));
}

TEST(Holder, RefusesARoundTripThatIsNoWholeNumber)
{
    for (const char *bad : {"x", "-5", "1.5"}) {
        QProcess p;
        p.start(HoldPath, {QStringLiteral("--round-trip-ms"), QString::fromLatin1(bad)});
        ASSERT_TRUE(p.waitForFinished(10000)) << bad;
        EXPECT_EQ(p.exitCode(), 2) << bad;
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty()) << bad;
        EXPECT_TRUE(p.readAllStandardError().contains("--round-trip-ms")) << bad;
    }
}

} // namespace
