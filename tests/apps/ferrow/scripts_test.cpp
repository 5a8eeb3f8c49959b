// SPDX-License-Identifier: Apache-2.0
// The client in scripts and pipes: exit statuses by the kind of failure, the
// messages that carry the server's own words, standard output and input as
// files, the .netrc login, retries that outlast a restart, the bytes moved,
// and the --verbose transcript.
#include "answeringserver.h"
#include "clirun.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using clirun::Result;
using fixtures::RealFtpServer;

namespace {

QByteArray Sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ---- exit statuses and messages, by the kind of failure

// What a case sets up: the servers it needs stay alive in here for the run.
struct Scene
{
    QTemporaryDir work;
    std::unique_ptr<RealFtpServer> real;
    std::unique_ptr<fixtures::ScriptedFtpServer> scripted;
    std::unique_ptr<AnsweringServer> answering;
    std::unique_ptr<QTcpServer> silent;
    QString password = QStringLiteral("pw");
    QString skip; // why the case cannot run here
};

struct ExitCase
{
    const char *name;
    int exitCode;
    const char *said; // a pattern stderr must match
    // Starts what the case needs and gives the command line.
    std::function<QStringList(Scene &)> setUp;
    const char *notSaid = nullptr; // a pattern stderr must not match
};

QStringList RealUrlArgs(
    Scene &scene, RealFtpServer::Kind kind, const QStringList &before, const QString &path)
{
    scene.real = std::make_unique<RealFtpServer>(kind);
    if (!scene.real->start({1000})) {
        scene.skip = scene.real->error();
        return {};
    }
    scene.password = scene.real->password();
    return before + QStringList {clirun::Url(*scene.real, path)};
}

const ExitCase ExitCases[] = {
    {"UsageError", 2, "^ferrow: get: the URL names no file: ftp://bob@127\\.0\\.0\\.1:2121/docs/\n",
        [](Scene &) {
            return QStringList {"get", "ftp://bob@127.0.0.1:2121/docs/"};
        }},
    {"RefusedConnection", 4, "^ferrow: Connection refused by 127\\.0\\.0\\.1:\\d+\n$",
        [](Scene &) {
            return QStringList {"size",
                QStringLiteral("ftp://bob@127.0.0.1:%1/f").arg(fixtures::UnusedLoopbackPort())};
        }},
    // A tree's connection fails by kind as a file's does.
    {"TreeRefusedConnection", 4, "^ferrow: Connection refused by 127\\.0\\.0\\.1:\\d+\n$",
        [](Scene &s) {
            return QStringList {"get", "-r",
                QStringLiteral("ftp://bob@127.0.0.1:%1/tree/").arg(fixtures::UnusedLoopbackPort()),
                "-o", s.work.filePath("tree")};
        }},
    // Connected, never greeted: one try, then the hint to ftps://.
    {"NoGreeting", 4,
        "^ferrow: connected, but the server sent no greeting; an implicit-TLS port needs "
        "ftps://\n$",
        [](Scene &s) {
            s.silent = std::make_unique<QTcpServer>();
            s.silent->listen(QHostAddress::LocalHost);
            return QStringList {"--timeout", "1", "size",
                QStringLiteral("ftp://bob@127.0.0.1:%1/f").arg(s.silent->serverPort())};
        },
        "retrying"},
    {"UserRefused", 6, "^ferrow: login refused: 530 Anonymous sessions must use encryption\\.\n$",
        [](Scene &s) {
            s.scripted = std::make_unique<fixtures::ScriptedFtpServer>();
            s.scripted->reply("220 ready")
                .expect("USER bob")
                .reply("530 Anonymous sessions must use encryption.")
                .expectClientClose();
            return QStringList {
                "size", QStringLiteral("ftp://bob@127.0.0.1:%1/f").arg(s.scripted->port())};
        }},
    {"WrongPassword", 6, "^ferrow: login refused: 530 Login incorrect\\.\n$",
        [](Scene &s) {
            QStringList args
                = RealUrlArgs(s, RealFtpServer::Kind::Vsftpd, {"size"}, QStringLiteral("/x"));
            s.password = QStringLiteral("wrong-password");
            return args;
        }},
    {"ProtocolNonsense", 7, "^ferrow: ",
        [](Scene &s) {
            s.answering = std::make_unique<AnsweringServer>([](const QByteArray &line) {
                const QByteArray verb = line.split(' ').first().toUpper();
                if (verb == "SIZE")
                    return QByteArray("213 1000\r\n");
                if (verb == "EPSV")
                    return QByteArray("229 no port in here\r\n");
                if (verb == "PASV")
                    return QByteArray("227 nor here\r\n");
                if (verb == "CWD")
                    return QByteArray("250 ok\r\n");
                return QByteArray("200 ok\r\n");
            });
            return QStringList {"get",
                QStringLiteral("ftp://bob@127.0.0.1:%1/f.bin").arg(s.answering->port()), "-o",
                s.work.filePath("f.bin")};
        }},
    // The server's 550 once, with the file's name; not the engine's own words.
    {"MissingRemoteFile", 8, "^ferrow: nope\\.bin: 550 [^\n]+\n$",
        [](Scene &s) {
            return RealUrlArgs(s, RealFtpServer::Kind::Pyftpdlib, {"get"}, "/nope.bin")
                << "-o" << s.work.filePath("nope.bin");
        },
        "No Such File"},
    {"MissingLocalFolder", 3, "\\(local file [^\n]*/no-such-folder/x\\)\n$",
        [](Scene &s) {
            return RealUrlArgs(s, RealFtpServer::Kind::Pyftpdlib, {"get"},
                       "/" + RealFtpServer::SampleName(1000))
                << "-o" << s.work.filePath("no-such-folder/x");
        }},
    {"UntrustedCertificate", 5, "not trusted",
        [](Scene &s) {
            s.real = std::make_unique<RealFtpServer>(RealFtpServer::Kind::Vsftpd);
            RealFtpServer::TlsOptions tls;
            tls.enabled = true;
            tls.implicitTls = true;
            s.real->setTls(tls);
            if (!s.real->start({1000})) {
                s.skip = s.real->error();
                return QStringList {};
            }
            s.password = s.real->password();
            return QStringList {"size",
                QStringLiteral("ftps://%1@%2:%3/%4")
                    .arg(s.real->user(), s.real->host())
                    .arg(s.real->port())
                    .arg(RealFtpServer::SampleName(1000))};
        }},
};

class ExitStatusTable : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitStatusTable, TheKindOfFailureChoosesTheStatus)
{
    const ExitCase &c = GetParam();
    Scene scene;
    clirun::Run run;
    run.args = c.setUp(scene);
    if (!scene.skip.isEmpty()) {
        if (scene.real && scene.real->skipped())
            GTEST_SKIP() << scene.skip.toStdString();
        FAIL() << scene.skip.toStdString();
    }
    run.password = scene.password;
    run.workDir = scene.work.path();
    run.env.insert("NETRC", QString());
    run.timeoutMs = 90000;
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QRegularExpression(QLatin1String(c.said)))) << r.err.toStdString();
    if (c.notSaid)
        EXPECT_FALSE(r.err.contains(QRegularExpression(QLatin1String(c.notSaid))))
            << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    // A refused USER is the end of the login: no PASS after it.
    if (scene.scripted) {
        EXPECT_TRUE(scene.scripted->waitDone()) << scene.scripted->failure().toStdString();
        EXPECT_EQ(scene.scripted->transcript(), QStringList({"USER bob"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Client, ExitStatusTable, ::testing::ValuesIn(ExitCases),
    [](const auto &info) { return std::string(info.param.name); });

// A greeting that never ends is refused for its size, and said so: not taken
// for a missing greeting (and an implicit-TLS port).
TEST(GreetingFlood, AGreetingPastItsBoundIsSaidAsSuch)
{
    fixtures::ScriptedFtpServer server;
    server.sendRaw("220-" + QByteArray(3 << 20, 'g')).staySilent();
    QTemporaryDir work;
    clirun::Run run;
    run.args = QStringList {
        "--timeout", "12", "size", QStringLiteral("ftp://bob@127.0.0.1:%1/f").arg(server.port())};
    run.password = QStringLiteral("pw");
    run.workDir = work.path();
    run.env.insert("NETRC", QString());
    run.timeoutMs = 60000;
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, 7) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: The server's greeting was over 1048576 bytes; the session "
                               "is not begun on it."))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("no greeting")) << r.err.toStdString();
    EXPECT_FALSE(server.transcript().contains("USER bob"));
}

// ---- streams, .netrc, the bytes moved, the transcript (pyftpdlib)

class ClientScripts : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(work.isValid()); }
    Result run(const QStringList &args, const QString &stdinFile = QString())
    {
        clirun::Run r;
        r.args = args;
        r.password = server.password();
        r.workDir = work.path();
        r.env.insert("NETRC", QString());
        r.stdinFile = stdinFile;
        r.timeoutMs = 120000;
        return clirun::RunCliProgram(r);
    }

    RealFtpServer server {RealFtpServer::Kind::Pyftpdlib};
    QTemporaryDir work;
};

// -o - puts the file, and nothing else, on standard output; put - sends
// standard input.
TEST_F(ClientScripts, StandardOutputAndInputAreFilesOfAPipe)
{
    const qint64 length = 3 * 1024 * 1024 + 17;
    FIXTURES_START_SERVER(server, {length});
    const QString sample = "/" + RealFtpServer::SampleName(length);
    Result r = run({"get", clirun::Url(server, sample), "-o", "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.outBytes.size(), length);
    EXPECT_EQ(Sha(r.outBytes), Sha(ReadFile(server.localPath(sample))));
    EXPECT_FALSE(QFile::exists(work.filePath("-")));
    // The summary counts what came through the pipe.
    EXPECT_TRUE(r.err.contains("ferrow: 3.0 MiB in ")) << r.err.toStdString();

    const QString in = work.filePath("in.bin");
    QFile f(in);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ReadFile(server.localPath(sample)));
    f.close();
    r = run({"-c", "put", "-", clirun::Url(server, "/upload/piped.bin")}, in);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(ReadFile(server.localPath("/upload/piped.bin"))), Sha(ReadFile(in)));
    EXPECT_TRUE(r.err.contains("neither resumed (-c) nor retried")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}

// A device keeps no length: the summary counts the bytes that came.
TEST_F(ClientScripts, ADownloadToDevNullCountsWhatCame)
{
    FIXTURES_START_SERVER(server, {1 << 20});
    const Result r = run(
        {"get", clirun::Url(server, "/" + RealFtpServer::SampleName(1 << 20)), "-o", "/dev/null"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: 1.0 MiB in ")) << r.err.toStdString();
}

// A URL without a user logs in as the host's .netrc entry says (the server
// takes no anonymous login).
TEST_F(ClientScripts, AUrlWithoutAUserTakesTheNetrcLogin)
{
    FIXTURES_START_SERVER(server, {1000});
    QFile netrc(work.filePath(".netrc"));
    ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
    netrc.write(QStringLiteral("machine other.example login x password y\n"
                               "machine %1 login %2 password %3\n")
                    .arg(server.host(), server.user(), server.password())
                    .toUtf8());
    netrc.close();
    ASSERT_TRUE(netrc.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    clirun::Run r;
    r.args = QStringList {"size",
        QStringLiteral("ftp://%1:%2/%3")
            .arg(server.host())
            .arg(server.port())
            .arg(RealFtpServer::SampleName(1000))};
    r.workDir = work.path();
    r.env.insert("NETRC", QString());
    r.timeoutMs = 60000;
    const Result got = clirun::RunCliProgram(r);
    ASSERT_EQ(got.exitCode, 0) << got.err.toStdString();
    EXPECT_EQ(got.out, QStringLiteral("1000\n"));
}

// --verbose is the wire in order: each command before its reply, the
// commands the engine sends of itself too, the password masked.
TEST_F(ClientScripts, VerboseIsTheTranscriptInWireOrder)
{
    FIXTURES_START_SERVER(server, {1000});
    const Result r = run({"-v", "get", clirun::Url(server, "/" + RealFtpServer::SampleName(1000)),
        "-o", work.filePath("a.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(server.password()));
    // The preliminary reply to RETR is 125 or 150, as the data connection
    // happened to be up or not when RETR came.
    const QStringList order
        = {"< 220", "> USER ", "< 331", "> PASS ****", "< 230", "> PWD", "< 257", "> TYPE I",
            "< 200", "> SIZE ", "< 213", "> EPSV", "< 229", "> RETR ", "< 1", "< 226"};
    const QString transcript = QStringLiteral("\n") + r.err;
    qsizetype at = 0;
    for (const QString &line : order) {
        const qsizetype found = transcript.indexOf(QStringLiteral("\n") + line, at);
        ASSERT_GE(found, 0) << line.toStdString() << " after " << at << " in\n"
                            << r.err.toStdString();
        at = found + line.size();
    }
}

// ---- retries outlast a restart

// pyftpdlib on a port of our choosing, so that it can come back on it.
class RestartableServer
{
public:
    RestartableServer(const QString &root, quint16 port)
        : m_root(root)
        , m_port(port)
    { }
    ~RestartableServer() { stop(); }

    bool start(QString *why)
    {
        m_proc = std::make_unique<QProcess>();
        m_proc->setStandardErrorFile(QProcess::nullDevice());
        m_proc->start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QLatin1String(kScript), m_root, QString::number(m_port)});
        if (!m_proc->waitForStarted(10000)) {
            *why = m_proc->errorString();
            return false;
        }
        m_proc->write(password().toLatin1() + '\n');
        const bool up = fixtures::PumpUntil(
            [&] { return m_proc->canReadLine() || m_proc->state() != QProcess::Running; }, 20000);
        if (!up || m_proc->readLine().trimmed() != "up") {
            *why = QStringLiteral("pyftpdlib did not come up on port %1").arg(m_port);
            return false;
        }
        return true;
    }
    void stop()
    {
        if (m_proc && m_proc->state() != QProcess::NotRunning) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
    }
    static QString password() { return QStringLiteral("restart-pw"); }

private:
    static constexpr const char *kScript = R"(
import sys, time
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
root, port = sys.argv[1], int(sys.argv[2])
password = sys.stdin.readline().strip()
authorizer = DummyAuthorizer()
authorizer.add_user("u", password, root, perm="elr")
FTPHandler.authorizer = authorizer
# Sent no faster than the client takes it: little is in flight when it dies.
ThrottledDTPHandler.write_limit = 1024 * 1024
FTPHandler.dtp_handler = ThrottledDTPHandler
for _ in range(100):
    try:
        server = FTPServer(("127.0.0.1", port), FTPHandler)
        break
    except OSError:
        time.sleep(0.1)
print("up", flush=True)
server.serve_forever()
)";
    QString m_root;
    quint16 m_port;
    std::unique_ptr<QProcess> m_proc;
};

// Waits for a condition that no event of this process announces (a file
// another process writes): looked at every 20 ms.
void PollUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QTimer poll;
    poll.start(20);
    fixtures::PumpUntil(condition, timeoutMs);
}

quint16 FreeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// The server goes away in the middle of a paced download and comes back on
// the same port seconds later: the retries wait it out, say what they kept,
// and the file ends byte-exact.
TEST(ClientRetries, OutlastAServerRestart)
{
    QTemporaryDir root;
    QTemporaryDir work;
    const qint64 length = 4 * 1024 * 1024;
    ASSERT_TRUE(fixtures::WritePatternFile(root.filePath("big.bin"), length));
    const quint16 port = FreeLoopbackPort();
    RestartableServer server(root.path(), port);
    QString why;
    ASSERT_TRUE(server.start(&why)) << why.toStdString();

    const QString local = work.filePath("big.bin");
    clirun::Run run;
    run.args = QStringList {"--retry", "6", "--limit-rate", "1M", "get",
        QStringLiteral("ftp://u@127.0.0.1:%1/big.bin").arg(port), "-o", local};
    run.password = RestartableServer::password();
    run.workDir = work.path();
    run.env.insert("NETRC", QString());
    run.timeoutMs = 120000;
    bool restarted = false;
    run.whileRunning = [&](QProcess &client) {
        // A quarter in, the server is killed; three seconds later it is back.
        PollUntil(
            [&] {
                return QFileInfo(local).size() >= length / 4
                    || client.state() == QProcess::NotRunning;
            },
            60000);
        server.stop();
        fixtures::PumpUntil([] { return false; }, 3000);
        restarted = server.start(&why);
    };
    const Result r = clirun::RunCliProgram(run);
    ASSERT_TRUE(restarted) << why.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, length), -1) << r.err.toStdString();
    EXPECT_TRUE(
        r.err.contains(QRegularExpression("retrying big\\.bin \\(1 of 6\\) in [^\n]* after: "
                                          "[^\n]* \\([0-9,]+ bytes kept\\)\n")))
        << r.err.toStdString();
}

} // namespace
