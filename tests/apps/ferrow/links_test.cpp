// SPDX-License-Identifier: Apache-2.0
// Links and special files that appear in a local tree after the client
// planned it: a file or a folder replaced by a link while the first file of a
// get -r moves, a source replaced by a link during a put -r, a copy turned
// into a link during a retry's pause, and FIFOs met in a tree. Nothing outside
// the folder the user chose is read or written, and every run ends.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "treefiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <sys/stat.h>

using fixtures::RealFtpServer;

namespace {

using clirun::Result;
using treefiles::kTime;
using treefiles::writeFile;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a file is now, without following a link: its kind, bytes and time to
// the nanosecond.
struct Snapshot
{
    mode_t type = 0;
    QByteArray bytes;
    qint64 seconds = 0;
    long nanoseconds = 0;
    bool operator==(const Snapshot &) const = default;
};

void PrintTo(const Snapshot &s, std::ostream *os)
{
    *os << "type " << std::oct << s.type << std::dec << ", " << s.bytes.size() << " bytes \""
        << s.bytes.left(40).toStdString() << "\", mtime " << s.seconds << "." << s.nanoseconds;
}

Snapshot snapshot(const QString &path)
{
    Snapshot s;
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return s;
    s.type = st.st_mode & S_IFMT;
    s.seconds = st.st_mtim.tv_sec;
    s.nanoseconds = st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode))
        s.bytes = readAll(path);
    return s;
}

QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

bool isFifo(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// Pumps until condition holds, looking again every few milliseconds: what
// it watches (files on disk) raises no event of its own.
bool pollUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QTimer tick;
    tick.start(5);
    return fixtures::PumpUntil(condition, timeoutMs);
}

clirun::Run runOf(const RealFtpServer &server, const QString &workDir, const QStringList &args)
{
    clirun::Run run;
    run.args = args;
    run.password = server.password();
    run.workDir = workDir;
    // A client blocked for good would otherwise hold the test for minutes.
    run.timeoutMs = 60000;
    return run;
}

constexpr qint64 kFirst = 1000000; // the first file, moved slowly under --limit-rate

// ---- get -r: a link planted while the first file downloads

enum class Plant {
    FileByLink, // out/sub/b.txt becomes a link to outside/victim2
    FolderByLink, // out/sub becomes a link to outside/
};

struct PlantCase
{
    const char *name;
    Plant plant;
};

class PlantedLinks : public testing::TestWithParam<RealFtpServer::Kind>
{
};

// The remote tree holds a.bin (slow, so that the plant falls within it) and
// sub/b.txt; the local target has sub/b.txt as a regular file when the run
// plans. A link put in place of the file is replaced by the server's copy,
// never written through; one put in place of the folder fails those files
// and nothing is made or changed outside the target.
TEST_P(PlantedLinks, GetTreeNeverWritesThroughALinkPlantedAfterThePlan)
{
    const PlantCase cases[] = {
        {"file", Plant::FileByLink},
        {"folder", Plant::FolderByLink},
    };
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(QDir().mkpath(server.localPath("/tree/sub")));
    ASSERT_TRUE(server.addFile("tree/a.bin", fixtures::PatternBytes(0, kFirst)));
    ASSERT_TRUE(server.addFile("tree/sub/b.txt", "the server's bytes\n"));
    for (const PlantCase &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QString out = work.filePath("out");
        const QString outside = work.filePath("outside");
        writeFile(out + "/sub/b.txt", "the old local copy\n", kTime);
        writeFile(outside + "/victim2", "the victim's bytes\n", kTime + 5);
        const Snapshot victim = snapshot(outside + "/victim2");
        clirun::Run run = runOf(server, work.path(),
            {"--limit-rate", "400K", "get", "-r", clirun::Url(server, "/tree/"), "-o", out});
        bool planted = false;
        run.whileRunning = [&](QProcess &) {
            // The first file's copy appears in out/ once its download began.
            pollUntil(
                [&] { return !QDir(out).entryList(QDir::Files | QDir::Hidden).isEmpty(); }, 30000);
            if (c.plant == Plant::FileByLink) {
                planted = QFile::remove(out + "/sub/b.txt")
                    && QFile::link(outside + "/victim2", out + "/sub/b.txt");
            } else {
                planted = QDir().rename(out + "/sub", out + "/sub.moved")
                    && QFile::link(outside, out + "/sub");
            }
        };
        const Result r = clirun::RunCliProgram(run);
        ASSERT_TRUE(planted);
        EXPECT_EQ(snapshot(outside + "/victim2"), victim) << r.err.toStdString();
        EXPECT_EQ(entriesOf(outside), QStringList {"victim2"}) << r.err.toStdString();
        EXPECT_EQ(fixtures::FirstPatternMismatch(out + "/a.bin", kFirst), -1);
        if (c.plant == Plant::FileByLink) {
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            const Snapshot copy = snapshot(out + "/sub/b.txt");
            EXPECT_EQ(copy.type, S_IFREG);
            EXPECT_EQ(copy.bytes, "the server's bytes\n");
            EXPECT_EQ(entriesOf(out + "/sub"), QStringList {"b.txt"}) << "no temporary left";
        } else {
            EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(out + "/sub is a symbolic link now")) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("1 received, 0 skipped, 0 removed, 0 refused, 1 failed"))
                << r.err.toStdString();
            EXPECT_EQ(readAll(out + "/sub.moved/b.txt"), "the old local copy\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PlantedLinks, testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

// ---- put -r: a source replaced by a link to a private file outside

// The link is planted once the local walk is done (when the tree's
// connection logs in); the script then serves the upload of s.txt as a
// server would. Whatever the client sends, the private file's bytes never
// reach the server.
TEST(PlantedSourceLinks, PutTreeNeverReadsThroughALinkPlantedAfterTheWalk)
{
    QTemporaryDir work;
    const QString src = work.filePath("src");
    const QString secret = work.filePath("outside/secret");
    writeFile(src + "/s.txt", "the source's bytes\n", kTime);
    writeFile(secret, "private bytes of another file\n", kTime);
    ASSERT_TRUE(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    bool planted = false;
    fixtures::ScriptedFtpServer server;
    server.setReportFailures(false);
    server.reply("220 ready")
        .expect("USER alice")
        .call(
            [&] { planted = QFile::remove(src + "/s.txt") && QFile::link(secret, src + "/s.txt"); })
        .reply("331 password please")
        .expect("PASS secret")
        .reply("230 logged in")
        .expect("PWD")
        .reply("257 \"/\" is the current directory")
        .expect("CWD /up/t")
        .reply("550 No such folder")
        .expect("MKD /up/t")
        .reply("257 \"/up/t\" created")
        .expect("FEAT")
        .reply("211 No features")
        .expect("QUIT")
        .reply("221 bye")
        .awaitNextConnection()
        .login(QStringLiteral("alice"), QStringLiteral("secret"))
        .expect("PWD")
        .reply("257 \"/\" is the current directory")
        .expect("CWD /up/t")
        .reply("250 ok")
        .expect("TYPE I")
        .reply("200 binary")
        .expect("EPSV")
        .reply(
            QStringLiteral("229 Entering Extended Passive Mode (|||%1|)").arg(server.passivePort()))
        .expect("STOR s.txt")
        .reply("150 go ahead")
        .dataAccept()
        .dataReceiveUntilClose()
        .reply("226 stored")
        .expectClientClose();
    clirun::Run run;
    run.args = QStringList {"--timeout", "20", "--retry", "0", "put", "-r", src,
        QStringLiteral("ftp://alice@%1:%2/up/t/").arg(server.host()).arg(server.port())};
    run.password = QStringLiteral("secret");
    run.workDir = work.path();
    run.timeoutMs = 60000;
    const Result r = clirun::RunCliProgram(run);
    ASSERT_TRUE(planted);
    EXPECT_FALSE(server.dataReceived().contains("private")) << r.err.toStdString();
    EXPECT_FALSE(server.transcript().contains("STOR s.txt"))
        << server.transcript().join(" | ").toStdString();
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(src + "/s.txt is a symbolic link now")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("0 sent, 0 skipped, 0 removed, 0 refused, 1 failed"))
        << r.err.toStdString();
}

// ---- a retry that resumes a copy turned into a link during its pause

// The first try is cut after some data; while the client waits to try again
// the partial copy is replaced by a link to a file outside. The resume fails
// that file and the file outside stays as it was. A link the user names
// with -o is still resumed through, as named.
TEST(ResumedLinks, ARetryNeverContinuesThroughALinkPlantedInItsPause)
{
    struct Case
    {
        const char *name;
        bool named; // the user names the link
    };
    for (const Case c : {Case {"planted", false}, Case {"named", true}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        const QString log = work.filePath("faults.log");
        RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
        server.setFaults(
            QStringLiteral(R"({"cut_after": 300000, "cuts": 1, "mode": "data", "log": "%1"})")
                .arg(log)
                .toUtf8());
        FIXTURES_START_SERVER(server, QList<qint64> {kFirst});
        const QString local = work.filePath("x.bin");
        const QString victim = work.filePath("outside/victim");
        writeFile(victim, "the victim's bytes\n", kTime);
        if (c.named)
            ASSERT_TRUE(QFile::link(victim, local));
        const Snapshot before = snapshot(victim);
        clirun::Run run = runOf(server, work.path(),
            {"--retry", "2", "get", "-c",
                clirun::Url(server, "/" + RealFtpServer::SampleName(kFirst)), "-o", local});
        bool planted = c.named;
        if (!c.named) {
            run.whileRunning = [&](QProcess &) {
                // The cut try's partial copy takes its name once the try has
                // ended: plant the link in its place then.
                pollUntil(
                    [&] {
                        return !clirun::LogNumbers(log, "CUT").isEmpty()
                            && QFileInfo(local).isFile() && !QFileInfo(local).isSymLink();
                    },
                    30000);
                planted = QFile::remove(local) && QFile::link(victim, local);
            };
        }
        const Result r = clirun::RunCliProgram(run);
        ASSERT_TRUE(planted);
        if (c.named) {
            // Resumed after the victim's own bytes, through the link, as asked.
            EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_EQ(QFileInfo(victim).size(), kFirst);
            continue;
        }
        EXPECT_EQ(snapshot(victim), before) << r.err.toStdString();
        EXPECT_EQ(snapshot(local).type, S_IFLNK);
        EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(local + " is a symbolic link now")) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("-c resumes it")) << r.err.toStdString();
    }
}

// ---- FIFOs in a tree

// A FIFO in the target where the server has a file, and one in a put -r
// source: each is skipped with a warning, never opened, and the run ends.
TEST(TreeFifos, AreSkippedWithAWarningAndTheRunEnds)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(QDir().mkpath(server.localPath("/tree/sub")));
    ASSERT_TRUE(server.addFile("tree/sub/p", "a file of the server\n"));
    ASSERT_TRUE(server.addFile("tree/ok.txt", "fine\n"));
    QTemporaryDir work;
    const QString out = work.filePath("out");
    ASSERT_TRUE(QDir().mkpath(out + "/sub"));
    ASSERT_TRUE(makeFifo(out + "/sub/p"));

    Result r = clirun::RunCliProgram(
        runOf(server, work.path(), {"get", "-r", clirun::Url(server, "/tree/"), "-o", out}));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: warning: " + out + "/sub/p is a FIFO: skipped"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("1 received, 1 skipped, 0 removed, 0 refused, 0 failed"))
        << r.err.toStdString();
    EXPECT_TRUE(isFifo(out + "/sub/p"));
    EXPECT_EQ(readAll(out + "/ok.txt"), "fine\n");

    const QString src = work.filePath("src");
    writeFile(src + "/ok.txt", "sent\n", kTime);
    ASSERT_TRUE(QDir().mkpath(src + "/sub"));
    ASSERT_TRUE(makeFifo(src + "/sub/p"));
    r = clirun::RunCliProgram(
        runOf(server, work.path(), {"put", "-r", src, clirun::Url(server, "/upload/t/")}));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: warning: " + src + "/sub/p is a FIFO: skipped"))
        << r.err.toStdString();
    EXPECT_TRUE(isFifo(src + "/sub/p"));
    EXPECT_EQ(readAll(server.localPath("/upload/t/ok.txt")), "sent\n");
    EXPECT_FALSE(QFileInfo::exists(server.localPath("/upload/t/sub/p")));
}

// SIGINT and SIGTERM end a tree run that holds a FIFO in its target (which
// sorts before the file that moves) promptly, with 130, the FIFO untouched.
TEST(TreeFifos, ASignalEndsTheRunPromptly)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(QDir().mkpath(server.localPath("/tree")));
    ASSERT_TRUE(server.addFile("tree/0fifo", "a file of the server\n"));
    ASSERT_TRUE(server.addFile("tree/big.bin", fixtures::PatternBytes(0, kFirst)));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        QTemporaryDir work;
        const QString out = work.filePath("out");
        ASSERT_TRUE(QDir().mkpath(out));
        ASSERT_TRUE(makeFifo(out + "/0fifo"));
        clirun::Run run = runOf(server, work.path(),
            {"--limit-rate", "100K", "get", "-r", clirun::Url(server, "/tree/"), "-o", out});
        QElapsedTimer clock;
        qint64 signalledAt = -1;
        run.whileRunning = [&](QProcess &p) {
            // The slow file's download begins once the FIFO is passed over.
            pollUntil([&] { return entriesOf(out).size() > 1; }, 20000);
            clock.start();
            signalledAt = 0;
            ::kill(pid_t(p.processId()), signal);
        };
        const Result r = clirun::RunCliProgram(run);
        ASSERT_GE(signalledAt, 0);
        EXPECT_LT(clock.elapsed(), 5000);
        EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
        EXPECT_TRUE(isFifo(out + "/0fifo"));
    }
}

// A signal that comes while the walk waits for a listing the server never
// sends ends the run at once with 130, saying so, instead of killing it.
TEST(TreeSignals, ASignalEndsAWalkThatWaitsForAListing)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        QTemporaryDir work;
        fixtures::ScriptedFtpServer server;
        server.login(QStringLiteral("alice"), QStringLiteral("secret"))
            .expect("PWD")
            .reply("257 \"/\" is the current directory")
            .expect("FEAT")
            .reply("211 No features")
            .expectAnyLine()
            .staySilent();
        clirun::Run run;
        run.args = QStringList {"get", "-r",
            QStringLiteral("ftp://alice@%1:%2/tree/").arg(server.host()).arg(server.port()), "-o",
            work.filePath("out")};
        run.password = QStringLiteral("secret");
        run.workDir = work.path();
        run.timeoutMs = 60000;
        QElapsedTimer clock;
        bool signalled = false;
        run.whileRunning = [&](QProcess &p) {
            pollUntil([&] { return server.transcript().size() >= 5; }, 20000);
            clock.start();
            signalled = ::kill(pid_t(p.processId()), signal) == 0;
        };
        const Result r = clirun::RunCliProgram(run);
        ASSERT_TRUE(signalled);
        EXPECT_LT(clock.elapsed(), 5000);
        EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
        EXPECT_TRUE(
            r.err.contains("get -r: interrupted during the walk of the tree; nothing written"))
            << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(work.filePath("out")));
    }
}

} // namespace
