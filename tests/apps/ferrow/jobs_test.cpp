// SPDX-License-Identifier: Apache-2.0
// Large and unattended jobs through the client: resuming after cut
// connections, retries, parallel connections and a soak against a server
// that drops connections and delays replies.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using fixtures::RealFtpServer;

namespace {

using clirun::Result;

// Runs a program while the test's own event loop goes on (for the proxy).
Result RunCliProgram(const QString &program, const QStringList &args, const QString &password,
    const QString &workDir, const std::function<void(QProcess &)> &whileRunning = {})
{
    clirun::Run run;
    run.program = program;
    run.args = args;
    run.password = password.isNull() ? QStringLiteral("") : password;
    run.workDir = workDir;
    run.whileRunning = whileRunning;
    return clirun::RunCliProgram(run);
}

Result RunCli(const QStringList &args, const QString &password, const QString &workDir,
    const std::function<void(QProcess &)> &whileRunning = {})
{
    return RunCliProgram(QStringLiteral(FERROW_CLI_PATH), args, password, workDir, whileRunning);
}

QString Url(const RealFtpServer &s, const QString &path, quint16 port = 0)
{
    return QStringLiteral("ftp://%1@%2:%3%4")
        .arg(s.user(), s.host())
        .arg(port ? port : s.port())
        .arg(path);
}

using clirun::LogNumbers;

constexpr qint64 kBig = 64 * 1024 * 1024;

struct CutCase
{
    const char *mode;
    const char *verb;
};

class CutConnections : public ::testing::TestWithParam<CutCase>
{
};

// Cut three times, the client resumes where the bytes on disk (or on the
// server) end, and the file ends byte-exact.
TEST_P(CutConnections, ResumeWhereTheBytesEnd)
{
    const CutCase c = GetParam();
    const bool get = QByteArray(c.verb) == "get";
    QTemporaryDir work;
    const QString log = work.filePath("faults.log");
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(QStringLiteral(R"({"cut_after": %1, "cuts": 3, "mode": "%2", "log": "%3"})")
                         .arg(kBig / 5)
                         .arg(c.mode, log)
                         .toUtf8());
    FIXTURES_START_SERVER(server, get ? QList<qint64> {kBig} : QList<qint64> {});
    const QString name = RealFtpServer::SampleName(kBig);
    Result r;
    if (get) {
        r = RunCli({"get", "-c", "--retry", "3", Url(server, "/" + name), "-o", "big.bin"},
            server.password(), work.path());
        EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("big.bin"), kBig), -1);
    } else {
        ASSERT_TRUE(fixtures::WritePatternFile(work.filePath("big.bin"), kBig));
        r = RunCli({"put", "-c", "--retry", "3", work.filePath("big.bin"), Url(server, "/upload/")},
            server.password(), work.path());
        EXPECT_EQ(fixtures::FirstPatternMismatch(server.localPath("/upload/big.bin"), kBig), -1);
    }
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.err.count("ferrow: retrying "), 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QRegularExpression(" in [0-9.]+ s, [0-9.]+ [KMG]iB/s")))
        << r.err.toStdString();
    // Each resumed try starts where the cut ones left the file: never past
    // what the server had sent or taken, never back. (A download may keep
    // less than the server sent: bytes still unread when the 426 came go
    // with the data connection, and the next try asks for them again.)
    const QList<qint64> cuts = LogNumbers(log, "CUT");
    const QList<qint64> resumed = LogNumbers(log, get ? "REST" : "APPE");
    ASSERT_EQ(cuts.size(), 3);
    ASSERT_EQ(resumed.size(), 3);
    qint64 previous = 0; // where the try began
    for (int i = 0; i < 3; ++i) {
        // The server's file holds exactly what it took; a download keeps at
        // most what was sent, and never goes back.
        if (get) {
            EXPECT_LE(resumed[i], previous + cuts[i]) << i;
            EXPECT_GE(resumed[i], previous) << i;
        } else {
            EXPECT_EQ(resumed[i], previous + cuts[i]) << i;
        }
        previous = resumed[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutConnections,
    ::testing::Values(CutCase {"data", "get"}, CutCase {"control", "get"}, CutCase {"data", "put"},
        CutCase {"control", "put"}),
    [](const auto &info) { return std::string(info.param.mode) + "_" + info.param.verb; });

// A permanent refusal is never retried and carries the server's words; a
// server without REST starts again from 0 unless -c asked to resume.
TEST(Retries, PermanentRefusalsAndServersWithoutRest)
{
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume);
        QTemporaryDir work;
        RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
        server.setFaults(R"({"cut_after": 100000, "cuts": 1, "no_rest": true})");
        FIXTURES_START_SERVER(server, QList<qint64> {1000000});
        const QString name = RealFtpServer::SampleName(1000000);

        Result r = RunCli(
            {"--retry", "3", "rm", Url(server, "/missing.bin")}, server.password(), work.path());
        EXPECT_EQ(r.exitCode, 8);
        EXPECT_FALSE(r.err.contains("retrying")) << r.err.toStdString();
        // The server's own words, once; not the engine's.
        EXPECT_TRUE(r.err.contains(QRegularExpression("^ferrow: missing\\.bin: 550 [^\n]+\n$")))
            << r.err.toStdString();

        QStringList args {"get", Url(server, "/" + name), "-o", "a.bin"};
        if (resume)
            args.prepend("-c");
        r = RunCli(args, server.password(), work.path());
        if (!resume) {
            // Without -c the retry starts again from 0 and ends exact.
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("starts again from 0")) << r.err.toStdString();
            EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("a.bin"), 1000000), -1);
        } else {
            // With -c the cut file is kept, never overwritten, and said so.
            EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("REST refused")) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("a.bin is incomplete: 100,000 of 1,000,000 bytes kept"))
                << r.err.toStdString();
            EXPECT_EQ(QFileInfo(work.filePath("a.bin")).size(), 100000);
        }
    }
}

// Failures on several connections at once each name their own file.
TEST(Retries, FailuresOnParallelConnectionsNameTheirFiles)
{
    QTemporaryDir work;
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    FIXTURES_START_SERVER(server, QList<qint64> {10});
    QStringList args {"-j", "4", "rm"};
    for (int i = 0; i < 8; ++i)
        args << Url(server, QStringLiteral("/gone-%1.bin").arg(i));
    const Result r = RunCli(args, server.password(), work.path());
    EXPECT_EQ(r.exitCode, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(r.err.contains(
            QStringLiteral("ferrow: gone-%1.bin: 550 Delete operation failed.\n").arg(i)))
            << r.err.toStdString();
}

// Control connections relayed to the server, counted as they come and go.
class CountingRelay : public QObject
{
public:
    explicit CountingRelay(quint16 target)
        : m_target(target)
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = m_server.nextPendingConnection()) {
                auto *out = new QTcpSocket(in);
                out->connectToHost(QHostAddress::LocalHost, m_target);
                m_max = qMax(m_max, ++m_open);
                ++m_total;
                QObject::connect(
                    in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
                QObject::connect(
                    out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                QObject::connect(
                    out, &QTcpSocket::connected, out, [in, out] { out->write(in->readAll()); });
                QObject::connect(
                    out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
                QObject::connect(in, &QTcpSocket::disconnected, this, [this, in] {
                    --m_open;
                    in->deleteLater();
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int maxOpen() const { return m_max; }
    int total() const { return m_total; }

private:
    QTcpServer m_server;
    quint16 m_target;
    int m_open = 0;
    int m_max = 0;
    int m_total = 0;
};

TEST(Parallel, TwoHundredFilesOverFourConnections)
{
    QTemporaryDir work;
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    FIXTURES_START_SERVER(server);
    QStringList args {"--quiet", "-j", "4", "get"};
    for (int i = 0; i < 200; ++i) {
        const qint64 size = 1000 + 997 * i;
        ASSERT_TRUE(
            server.addFile(QStringLiteral("f%1.bin").arg(i), fixtures::PatternBytes(0, size)));
        args << QStringLiteral("/f%1.bin").arg(i);
    }
    CountingRelay relay(server.port());
    for (int i = 4; i < args.size(); ++i)
        args[i] = Url(server, args[i], relay.port());
    QDir(work.path()).mkdir("out");
    args << "-o" << work.filePath("out");
    const Result r = RunCli(args, server.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(fixtures::FirstPatternMismatch(
                      work.filePath(QStringLiteral("out/f%1.bin").arg(i)), 1000 + 997 * i),
            -1)
            << i;
    EXPECT_LE(relay.maxOpen(), 4);
    EXPECT_GE(relay.maxOpen(), 2);
    EXPECT_EQ(relay.total(), 4);
}

// 2,000 operations over four connections against a server that drops a
// connection every few hundred and delays its replies.
TEST(Parallel, SoakOfTwoThousandOperations)
{
    QTemporaryDir work;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(R"({"delay_ms": 3, "drop_every": 230})");
    FIXTURES_START_SERVER(server);
    QDir(work.path()).mkdir("src");
    QDir(work.path()).mkdir("back");
    // A dropped connection the client only learns of by its silence costs a
    // time-out: a short one keeps the soak's time bounded.
    QStringList put {"--quiet", "--retry", "3", "-j", "4", "--timeout", "4", "put"};
    QStringList get {"--quiet", "--retry", "3", "-j", "4", "--timeout", "4", "get"};
    auto size = [](int i) { return qint64(2048 + 389 * i); };
    for (int i = 0; i < 1000; ++i) {
        const QString path = work.filePath(QStringLiteral("src/s%1.bin").arg(i));
        ASSERT_TRUE(fixtures::WritePatternFile(path, size(i)));
        put << path;
        get << Url(server, QStringLiteral("/upload/s%1.bin").arg(i));
    }
    put << Url(server, "/upload/");
    get << "-o" << work.filePath("back");
    Result r = RunCli(put, server.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const int putRetries = int(r.err.count("ferrow: retrying "));
    r = RunCli(get, server.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_GE(putRetries + r.err.count("ferrow: retrying "), 4) << r.err.toStdString();
    for (int i = 0; i < 1000; ++i) {
        const QString name = QStringLiteral("s%1.bin").arg(i);
        ASSERT_EQ(fixtures::FirstPatternMismatch(server.localPath("/upload/" + name), size(i)), -1)
            << name.toStdString();
        ASSERT_EQ(fixtures::FirstPatternMismatch(work.filePath("back/" + name), size(i)), -1)
            << name.toStdString();
    }
}

// Ctrl-C cancels, says what is on disk, and exits with 130.
TEST(Interrupt, SigintSaysWhatIsKeptAndExits130)
{
    QTemporaryDir work;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(R"({"stall_after": 300000})");
    FIXTURES_START_SERVER(server, QList<qint64> {1000000});
    const QString local = work.filePath("x.bin");
    const Result r = RunCli({"--timeout", "100", "get",
                                Url(server, "/" + RealFtpServer::SampleName(1000000)), "-o", local},
        server.password(), work.path(), [&](QProcess &p) {
            // The server stops at 300,000 bytes almost at once; what the
            // client wrote may sit in buffers until the file closes.
            fixtures::PumpUntil([] { return false; }, 2000);
            ::kill(pid_t(p.processId()), SIGINT);
        });
    EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
    EXPECT_TRUE(
        r.err.contains("x.bin is incomplete: 300,000 of 1,000,000 bytes kept; -c resumes it"))
        << r.err.toStdString();
}

// -c takes no ASCII transfer: what an interrupted --ascii download keeps is
// said without advice a resume could not follow.
TEST(Interrupt, AnAsciiDownloadIsNotAdvisedToResume)
{
    QTemporaryDir work;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(R"({"stall_after": 300000})");
    FIXTURES_START_SERVER(server, QList<qint64> {1000000});
    const QString local = work.filePath("x.txt");
    const Result r = RunCli({"--timeout", "400", "--ascii", "get",
                                Url(server, "/" + RealFtpServer::SampleName(1000000)), "-o", local},
        server.password(), work.path(), [&](QProcess &p) {
            fixtures::PumpUntil([] { return false; }, 2000);
            ::kill(pid_t(p.processId()), SIGINT);
        });
    EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("x.txt is incomplete: ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(" bytes kept")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("-c resumes it")) << r.err.toStdString();
}

// Ctrl-C reaches a command that waits for its reply as it reaches a
// transfer: the client ends at once, long before the time-out.
TEST(Interrupt, SigintEndsAWaitForAReply)
{
    QTemporaryDir work;
    fixtures::ScriptedFtpServer server;
    server.login(QStringLiteral("alice"), QStringLiteral("secret"))
        .expect("PWD")
        .reply("257 \"/\" is the current directory")
        .expectAnyLine()
        .staySilent();
    QElapsedTimer clock;
    clock.start();
    qint64 interruptedAt = 0;
    const Result r = RunCli(
        {"--timeout", "100", "raw",
            QStringLiteral("ftp://alice@%1:%2/").arg(server.host()).arg(server.port()), "NOOP"},
        QStringLiteral("secret"), work.path(), [&](QProcess &p) {
            fixtures::PumpUntil([&] { return server.transcript().size() >= 4; }, 10000);
            interruptedAt = clock.elapsed();
            ::kill(pid_t(p.processId()), SIGINT);
        });
    EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
    EXPECT_LT(clock.elapsed() - interruptedAt, 5000) << r.err.toStdString();
    // The raw command was sent and never answered; QUIT may follow it.
    EXPECT_TRUE(server.transcript().contains(QStringLiteral("NOOP")))
        << server.transcript().join(' ').toStdString();
}

// On a terminal, -j draws one line with the totals of every connection.
TEST(ParallelProgress, OneLineShowsTheTotals)
{
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        GTEST_SKIP() << "no script(1) to give the client a terminal";
    QTemporaryDir work;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(R"({"delay_ms": 150})"); // slow enough for several ticks
    QList<qint64> sizes;
    for (int i = 0; i < 6; ++i)
        sizes << 1000 + i;
    FIXTURES_START_SERVER(server, sizes);
    QDir(work.path()).mkdir(QStringLiteral("out"));
    QString command
        = QStringLiteral("'") + QStringLiteral(FERROW_CLI_PATH) + QStringLiteral("' -j 2 get");
    for (qint64 n : sizes)
        command += QStringLiteral(" '") + Url(server, "/" + RealFtpServer::SampleName(n))
            + QStringLiteral("'");
    command += QStringLiteral(" -o '") + work.filePath("out") + QStringLiteral("'");
    // script(1) runs the client on a terminal of its own and copies what it draws.
    const Result r = RunCliProgram(QStringLiteral("script"),
        {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")}, server.password(),
        work.path());
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(
        r.out.contains(QRegularExpression(QStringLiteral("\\d of 6 files, [0-9.]+ (B|KiB), "))))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("ferrow: 6 files, "))) << r.out.toStdString();
}

} // namespace
