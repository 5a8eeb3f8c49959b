// SPDX-License-Identifier: Apache-2.0
// cp between pyftpdlib and vsftpd: streamed both ways byte for byte while
// the download still runs; with --fxp where the target takes PORT to
// another address (and the note, and a streamed copy, where it does not),
// never to an address the source did not have; a tree; a source cut part
// way, with what the target holds said, and a target that refuses; and the
// pipe between the two sessions bounded when the target is the slower.
#include "clirun.h"
#include "copy.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "treefiles.h"

#include "ferrow/core/job.h"
#include "ferrow/core/session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using fixtures::RealFtpServer;

namespace {

using Kind = RealFtpServer::Kind;

// The source listens on another loopback address than the target: the
// client reaches both from 127.0.0.1, so a PORT from one server to the
// other names a foreign address, as between two hosts.
constexpr const char *kSourceAddress = "127.0.0.2";

QString kindName(Kind kind)
{
    return QString::fromStdString(fixtures::RealServerKindName(kind));
}

// Two servers and a .netrc that logs in to both (the client reads one
// FERROW_PASSWORD, and the two passwords differ).
struct Pair
{
    std::unique_ptr<RealFtpServer> source;
    std::unique_ptr<RealFtpServer> target;
    QTemporaryDir home;

    Pair(Kind from, Kind to)
        : source(std::make_unique<RealFtpServer>(from))
        , target(std::make_unique<RealFtpServer>(to))
    {
        source->setListenAddress(QString::fromLatin1(kSourceAddress));
    }
    void writeNetrc()
    {
        QFile netrc(QDir(home.path()).filePath(".netrc"));
        ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
        for (const RealFtpServer *s : {source.get(), target.get()})
            netrc.write(QStringLiteral("machine %1 login %2 password %3\n")
                            .arg(s->host(), s->user(), s->password())
                            .toUtf8());
        netrc.close();
        netrc.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    clirun::Result run(const QStringList &args)
    {
        clirun::Run r;
        r.args = args;
        r.workDir = home.path();
        return clirun::RunCliProgram(r);
    }
};

#define START_PAIR(pair, ...)                                                                      \
    do {                                                                                           \
        FIXTURES_START_SERVER(*(pair).source, __VA_ARGS__);                                        \
        FIXTURES_START_SERVER(*(pair).target);                                                     \
        (pair).writeNetrc();                                                                       \
    } while (0)

// The replies after the first STOR of a transcript that start with code.
int repliesAfterStor(const QString &err, const QString &code)
{
    const qsizetype stor = err.indexOf(QLatin1String("> STOR "));
    if (stor < 0)
        return -1;
    return int(err.mid(stor).count(QStringLiteral("< ") + code + QLatin1Char(' ')));
}

struct Direction
{
    Kind from;
    Kind to;
};

std::string directionName(const testing::TestParamInfo<Direction> &info)
{
    return fixtures::RealServerKindName(info.param.from) + "To"
        + fixtures::RealServerKindName(info.param.to);
}

class CopyBetweenServers : public testing::TestWithParam<Direction>
{
};

// Larger than the pipe and every socket buffer on the way together: the
// source cannot have sent it all before the target's upload has begun.
constexpr qint64 kStreamed = 24 * 1024 * 1024 + 13;

TEST_P(CopyBetweenServers, StreamsByteExactWhileTheDownloadRuns)
{
    Pair pair(GetParam().from, GetParam().to);
    START_PAIR(pair, QList<qint64> {kStreamed});
    const QString name = RealFtpServer::SampleName(kStreamed);
    const clirun::Result r = pair.run(
        {"cp", "-v", clirun::Url(*pair.source, "/" + name), clirun::Url(*pair.target, "/upload/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(
        fixtures::FirstPatternMismatch(pair.target->localPath("/upload/" + name), kStreamed), -1);
    // Both transfers' closing replies come after the upload began: the
    // download was still running, nothing was read to its end first.
    EXPECT_EQ(repliesAfterStor(r.err, "226"), 2) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("note:")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("> PORT")) << r.err.toStdString();
}

// A target URL naming a file takes that name, in a folder given relative
// to the login folder as well.
TEST_P(CopyBetweenServers, ATargetNameIsKept)
{
    Pair pair(GetParam().from, GetParam().to);
    START_PAIR(pair, QList<qint64> {70000, 0});
    for (const qint64 size : {qint64(70000), qint64(0)}) {
        const QString name = RealFtpServer::SampleName(size);
        const clirun::Result r = pair.run({"cp", clirun::Url(*pair.source, "/" + name),
            clirun::Url(*pair.target, "/upload/renamed-" + name)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(
            fixtures::FirstPatternMismatch(pair.target->localPath("/upload/renamed-" + name), size),
            -1);
    }
}

// A tree: every folder (an empty one too) and file, byte for byte, into a
// folder the copy makes.
TEST_P(CopyBetweenServers, TreesCopyWhole)
{
    Pair pair(GetParam().from, GetParam().to);
    START_PAIR(pair);
    const QString root = pair.source->localPath("/site");
    treefiles::writeFile(root + "/index.html", "<html>hi</html>\n", 1600000000);
    treefiles::writeFile(root + "/img/logo.bin", fixtures::PatternBytes(0, 300000), 1600000000);
    treefiles::writeFile(root + "/img/deep/er/x.txt", "x\n", 1600000000);
    treefiles::writeFile(root + "/empty.txt", QByteArray(), 1600000000);
    QDir().mkpath(root + "/nothing-here");

    const clirun::Result r = pair.run({"cp", "-r", clirun::Url(*pair.source, "/site/"),
        clirun::Url(*pair.target, "/upload/copy/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(treefiles::describe(pair.target->localPath("/upload/copy"), false),
        treefiles::describe(root, false))
        << r.err.toStdString();

    // With --fxp between servers that refuse it: the note once, every file
    // streamed.
    const clirun::Result fxp = pair.run({"cp", "-r", "--fxp", clirun::Url(*pair.source, "/site/"),
        clirun::Url(*pair.target, "/upload/copy2/")});
    ASSERT_EQ(fxp.exitCode, 0) << fxp.err.toStdString();
    EXPECT_EQ(fxp.err.count("ferrow: note: no FXP between these servers"), 1)
        << fxp.err.toStdString();
    EXPECT_EQ(treefiles::describe(pair.target->localPath("/upload/copy2"), false),
        treefiles::describe(root, false))
        << fxp.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, CopyBetweenServers,
    testing::Values(
        Direction {Kind::Pyftpdlib, Kind::Vsftpd}, Direction {Kind::Vsftpd, Kind::Pyftpdlib}),
    directionName);

// A source that ends part way: the copy fails with the source's failure,
// and says what the target holds.
TEST(CopyFailures, ACutSourceFailsAndSaysWhatTheTargetHolds)
{
    // The cut is pyftpdlib's fault injection.
    Pair pair(Kind::Pyftpdlib, Kind::Vsftpd);
    constexpr qint64 size = 4 * 1024 * 1024;
    pair.source->setFaults(R"({"cut_after": 1000000, "cuts": 1, "mode": "data"})");
    START_PAIR(pair, QList<qint64> {size});
    const QString name = RealFtpServer::SampleName(size);
    const clirun::Result r = pair.run(
        {"cp", clirun::Url(*pair.source, "/" + name), clirun::Url(*pair.target, "/upload/")});
    EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
    EXPECT_NE(r.exitCode, -1) << r.err.toStdString();
    const qint64 there = QFileInfo(pair.target->localPath("/upload/" + name)).size();
    EXPECT_LT(there, size);
    // The source's words, then what the target holds, in bytes.
    EXPECT_TRUE(r.err.contains(name + " from the source: ")) << r.err.toStdString();
    EXPECT_TRUE(
        r.err.contains(QStringLiteral("the target /upload/%1 is incomplete: %2 of 4,194,304 "
                                      "bytes there")
                           .arg(name, QLocale(QLocale::English).toString(there))))
        << r.err.toStdString();
}

// A target that refuses the upload ends the download too, and the
// failure is the target's.
TEST(CopyFailures, ARefusingTargetFailsTheCopy)
{
    Pair pair(Kind::Vsftpd, Kind::Pyftpdlib);
    constexpr qint64 size = 3 * 1024 * 1024;
    START_PAIR(pair, QList<qint64> {size});
    const QString name = RealFtpServer::SampleName(size);
    const clirun::Result r = pair.run({"cp", clirun::Url(*pair.source, "/" + name),
        clirun::Url(*pair.target, "/no-such-folder/x.bin")});
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(name + " to the target: 550")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("the target holds no file /no-such-folder/x.bin"))
        << r.err.toStdString();
}

// A source nobody listens at fails cp and cp -r alike with the network's
// exit status and the refusal's words.
TEST(CopyFailures, AnUnreachableSourceFailsWithTheNetworksStatus)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QTemporaryDir home;
    const QString from = QStringLiteral("ftp://u@127.0.0.1:%1/").arg(port);
    const QString to = QStringLiteral("ftp://u@127.0.0.1:%1/").arg(port);
    for (const QStringList &args : {QStringList {"cp", from + "f.bin", to},
             QStringList {"cp", "-r", from + "tree/", to + "tree/"}}) {
        clirun::Run run;
        run.args = args;
        run.password = QStringLiteral("pw");
        run.workDir = home.path();
        const clirun::Result r = clirun::RunCliProgram(run);
        EXPECT_EQ(r.exitCode, 4) << args.join(' ').toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("Connection refused")) << r.err.toStdString();
    }
}

// The same file as source and target: refused before a byte moves (STOR
// would empty the file RETR reads).
TEST(CopyFailures, AFileIsNotCopiedOntoItself)
{
    RealFtpServer server(Kind::Pyftpdlib);
    constexpr qint64 size = 300000;
    FIXTURES_START_SERVER(server, QList<qint64> {size});
    QTemporaryDir home;
    const QString name = RealFtpServer::SampleName(size);
    clirun::Run run;
    run.args = QStringList {"cp", clirun::Url(server, "/" + name), clirun::Url(server, "/")};
    run.password = server.password();
    run.workDir = home.path();
    const clirun::Result r = clirun::RunCliProgram(run);
    EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("the source and the target are the same file"))
        << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(server.localPath("/" + name), size), -1);
}

// --fxp: the servers move the bytes when the target takes PORT to the
// source's (foreign) address; otherwise a note, and the copy streams.
struct FxpCase
{
    Kind from;
    Kind to;
    bool targetTakesForeign;
};

std::string fxpName(const testing::TestParamInfo<FxpCase> &info)
{
    return fixtures::RealServerKindName(info.param.from) + "To"
        + fixtures::RealServerKindName(info.param.to)
        + (info.param.targetTakesForeign ? "Allowed" : "Refused");
}

class CopyWithFxp : public testing::TestWithParam<FxpCase>
{
};

TEST_P(CopyWithFxp, ServersMoveTheBytesOrTheCopyStreamsWithANote)
{
    const FxpCase c = GetParam();
    Pair pair(c.from, c.to);
    pair.target->setForeignDataAddresses(c.targetTakesForeign);
    // An empty file too: no data at all on the servers' connection.
    const QList<qint64> sizes {5 * 1024 * 1024 + 3, 0};
    START_PAIR(pair, sizes);
    for (const qint64 size : sizes) {
        const QString name = RealFtpServer::SampleName(size);
        const clirun::Result r = pair.run({"cp", "--fxp", "-v",
            clirun::Url(*pair.source, "/" + name), clirun::Url(*pair.target, "/upload/")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(
            fixtures::FirstPatternMismatch(pair.target->localPath("/upload/" + name), size), -1);
        EXPECT_TRUE(r.err.contains("> PORT 127,0,0,2,")) << r.err.toStdString();
        if (c.targetTakesForeign) {
            EXPECT_FALSE(r.err.contains("note:")) << r.err.toStdString();
            // No data connection of the client's own.
            EXPECT_FALSE(r.err.contains("> EPSV")) << r.err.toStdString();
        } else {
            EXPECT_TRUE(r.err.contains("ferrow: note: no FXP between these servers (the target "
                                       "refused PORT to the source: "))
                << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("copying through the client")) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("> EPSV")) << r.err.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CopyWithFxp,
    testing::Values(FxpCase {Kind::Pyftpdlib, Kind::Vsftpd, true},
        FxpCase {Kind::Pyftpdlib, Kind::Vsftpd, false},
        FxpCase {Kind::Vsftpd, Kind::Pyftpdlib, true},
        FxpCase {Kind::Vsftpd, Kind::Pyftpdlib, false}),
    fxpName);

// A source whose PASV names another host than itself: the target is never
// told to connect there (no PORT goes out); the copy streams instead.
TEST(CopyWithFxpFromAStranger, APassiveAddressOfAnotherHostIsNotPassedOn)
{
    RealFtpServer target(Kind::Vsftpd);
    FIXTURES_START_SERVER(target);
    fixtures::ScriptedFtpServer source;
    source.reply("220 ready")
        .expect("USER alice")
        .reply("331 password please")
        .expect("PASS secret")
        .reply("230 logged in")
        .expect("PWD")
        .reply("257 \"/\" is the current directory")
        .expect("TYPE I")
        .reply("200 binary")
        .expect("PASV")
        .reply("227 Entering Passive Mode (127,0,0,9,4,1)")
        .expectPrefix("CWD")
        .reply("550 not today")
        .expectPrefix("SIZE")
        .reply("550 not today");
    QTemporaryDir home;
    {
        QFile netrc(QDir(home.path()).filePath(".netrc"));
        ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
        netrc.write(QStringLiteral("machine %1 login alice password secret\n"
                                   "machine %2 login %3 password %4\n")
                        .arg(source.host(), target.host(), target.user(), target.password())
                        .toUtf8());
        netrc.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    clirun::Run run;
    run.args = QStringList {"cp", "--fxp", "-v",
        QStringLiteral("ftp://alice@%1:%2/a.bin").arg(source.host()).arg(source.port()),
        clirun::Url(target, "/upload/")};
    run.workDir = home.path();
    const clirun::Result r = clirun::RunCliProgram(run);
    EXPECT_TRUE(r.err.contains("ferrow: note: no FXP between these servers (the source's PASV "
                               "reply names 127.0.0.9, not the source's own address)"))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("> PORT")) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("a.bin from the source: 550 not today")) << r.err.toStdString();
}

// Usage errors, before any connection.
TEST(CopyUsage, RefusesWhatItCannotDo)
{
    QTemporaryDir home;
    const struct
    {
        QStringList args;
        const char *says;
    } cases[] = {
        {{"cp", "ftp://127.0.0.1:1/a"}, "cp: needs a source URL and a target URL"},
        {{"cp", "ftp://127.0.0.1:1/", "ftp://127.0.0.1:2/"}, "cp: the source URL names no file"},
        {{"cp", "--ascii", "ftp://127.0.0.1:1/a", "ftp://127.0.0.1:2/"}, "--ascii and -c"},
        {{"get", "--fxp", "ftp://127.0.0.1:1/a"}, "--fxp goes with cp only"},
    };
    for (const auto &c : cases) {
        clirun::Run run;
        run.args = c.args;
        run.workDir = home.path();
        const clirun::Result r = clirun::RunCliProgram(run);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
    }
}

// The pipe between a download and an upload, with the target three times
// slower than the source can send: the download is held back, so the pipe
// never holds more than the session gives a device (2 MiB), and every byte
// arrives in order.
TEST(CopyPipe, StaysBoundedWhenTheTargetIsSlower)
{
    RealFtpServer source(Kind::Pyftpdlib);
    RealFtpServer target(Kind::Vsftpd);
    constexpr qint64 size = 16 * 1024 * 1024;
    FIXTURES_START_SERVER(source, QList<qint64> {size});
    FIXTURES_START_SERVER(target);
    auto login = [](ferrow::Session &s, const RealFtpServer &server) {
        s.setHost(server.host());
        s.setPort(server.port());
        s.setUser(server.user());
        s.setPassword(server.password());
        s.setTimeout(20000);
        ferrow::Job *job = s.connectToHost();
        return fixtures::PumpUntil([job] { return job->isFinished(); }, 20000)
            && job->result().ok();
    };
    ferrow::Session from, to;
    ASSERT_TRUE(login(from, source));
    ASSERT_TRUE(login(to, target));
    to.setRateLimit(6 * 1024 * 1024);

    cli::CopyPipe pipe;
    ferrow::Job *upload = to.putStream("/upload", "slow.bin", &pipe);
    ferrow::Job *download = from.get("/", RealFtpServer::SampleName(size), &pipe);
    QObject::connect(download, &ferrow::Job::finished, [&](const ferrow::Result &result) {
        if (result.ok())
            pipe.finish();
        else
            pipe.fail(result.text);
    });
    ASSERT_TRUE(fixtures::PumpUntil([&] { return upload->isFinished(); }, 120000));
    ASSERT_TRUE(download->result().ok()) << download->result().text.toStdString();
    ASSERT_TRUE(upload->result().ok()) << upload->result().text.toStdString();
    EXPECT_EQ(upload->size(), size);
    EXPECT_EQ(fixtures::FirstPatternMismatch(target.localPath("/upload/slow.bin"), size), -1);
    EXPECT_LE(pipe.highWater(), 2 * 1024 * 1024);
    EXPECT_GT(pipe.highWater(), 0);
}

} // namespace
