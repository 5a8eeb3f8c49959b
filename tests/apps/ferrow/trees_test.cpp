// SPDX-License-Identifier: Apache-2.0
// Trees through the client against real servers: both ways, byte-exact with
// times kept; --newer, --delete, --exclude, --dry-run; -j 4 on a few hundred
// files; a connection cut in the middle of a tree; rm -r.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "treefiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using fixtures::RealFtpServer;

namespace {

using clirun::Result;
using namespace treefiles;

Result RunCli(const QStringList &args, const RealFtpServer &server, const QString &workDir)
{
    clirun::Run run;
    run.args = args;
    run.password = server.password();
    run.workDir = workDir;
    return clirun::RunCliProgram(run);
}

class TreeRoundTrip : public testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    bool serverSetsTimes() const { return GetParam() == RealFtpServer::Kind::Pyftpdlib; }
};

// put -r, then get -r of what the server holds: every folder (empty ones
// too) and byte on both sides, and each copy with its source's time (the
// server's copy where it has MFMT).
TEST_P(TreeRoundTrip, BothWaysByteExactWithTimes)
{
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    const QString src = work.filePath("src");
    makeTree(src);

    Result r
        = RunCli({"put", "-r", src, clirun::Url(server, "/upload/tree/")}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("5 sent, 0 skipped, 0 removed, 0 refused, 0 failed"))
        << r.err.toStdString();
    const QString onServer = server.localPath("/upload/tree");
    EXPECT_EQ(
        joined(describe(onServer, serverSetsTimes())), joined(describe(src, serverSetsTimes())));

    r = RunCli({"get", "-r", clirun::Url(server, "/upload/tree/")}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The default target: the URL's last name in the current folder.
    const QString back = work.filePath("tree");
    EXPECT_EQ(joined(describe(back, false)), joined(describe(src, false)));
    // Each file has the server's time, whatever that is.
    EXPECT_EQ(joined(describe(back, true)), joined(describe(onServer, true)));

    // rm -r: the whole remote tree, the folder too.
    r = RunCli({"rm", "-r", clirun::Url(server, "/upload/tree/")}, server, work.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(onServer));
}

// --newer after one file changed on either side sends that file only and
// leaves every other file (and its time) as it was.
TEST_P(TreeRoundTrip, NewerTouchesTheChangedFileOnly)
{
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    const QString src = work.filePath("src");
    makeTree(src);
    const QString url = clirun::Url(server, "/upload/t/");
    Result r = RunCli({"put", "-r", src, url}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = RunCli({"get", "-r", url, "-o", work.filePath("copy")}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // Up: one local file changed (another size, a later time; on a server
    // without MFMT the copies there are as new as their upload, so their
    // times alone would not tell).
    const QString onServer = server.localPath("/upload/t");
    const QStringList serverBefore = describe(onServer, true);
    writeFile(src + "/a/b/c/deep.txt", "DEEPER\n", QDateTime::currentSecsSinceEpoch() + 60);
    r = RunCli({"put", "-r", "--newer", src, url}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("1 sent, 4 skipped")) << r.err.toStdString();
    QStringList serverAfter = describe(onServer, true);
    for (qsizetype i = 0; i < serverAfter.size(); ++i) {
        if (serverAfter[i].startsWith("f a/b/c/deep.txt"))
            EXPECT_NE(serverAfter[i], serverBefore[i]);
        else
            EXPECT_EQ(serverAfter[i], serverBefore[i]);
    }

    // Down: one server file changed (another size).
    const QString copy = work.filePath("copy");
    const QStringList localBefore = describe(copy, true);
    ASSERT_TRUE(server.addFile("/upload/t/top.txt", "changed on the server\n"));
    r = RunCli({"get", "-r", "--newer", url, "-o", copy}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("2 received, 3 skipped")) << r.err.toStdString(); // top.txt, deep.txt
    const QStringList localAfter = describe(copy, true);
    ASSERT_EQ(localAfter.size(), localBefore.size());
    for (qsizetype i = 0; i < localAfter.size(); ++i) {
        const bool changed
            = localAfter[i].startsWith("f top.txt") || localAfter[i].startsWith("f a/b/c/deep.txt");
        if (!changed)
            EXPECT_EQ(localAfter[i], localBefore[i]);
    }
    EXPECT_EQ(joined(describe(copy, false)), joined(describe(onServer, false)));
}

INSTANTIATE_TEST_SUITE_P(Servers, TreeRoundTrip,
    testing::Values(RealFtpServer::Kind::Pyftpdlib, RealFtpServer::Kind::Vsftpd),
    [](const testing::TestParamInfo<RealFtpServer::Kind> &info) {
        return info.param == RealFtpServer::Kind::Pyftpdlib ? std::string("Pyftpdlib")
                                                            : std::string("Vsftpd");
    });

// --delete removes on the receiving side only what the sending side lacks,
// and only with it; --exclude leaves names out on both sides; --dry-run
// prints the steps and changes nothing.
TEST(TreeOptions, DeleteExcludeAndDryRun)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    const QString src = work.filePath("src");
    writeFile(src + "/keep.txt", "keep", kTime);
    writeFile(src + "/skip.tmp", "tmp", kTime);
    writeFile(src + "/sub/x", "x", kTime);
    const QString url = clirun::Url(server, "/upload/d/");
    ASSERT_EQ(RunCli({"put", "-r", src, url}, server, work.path()).exitCode, 0);
    const QString onServer = server.localPath("/upload/d");
    ASSERT_TRUE(server.addFile("/upload/d/extra.txt", "extra"));
    ASSERT_TRUE(server.addFile("/upload/d/old.tmp", "old"));
    ASSERT_TRUE(QDir().mkpath(onServer + "/gone/deeper"));
    const QStringList before = describe(onServer, true);

    // Without --delete nothing goes.
    Result r = RunCli({"put", "-r", "--newer", src, url}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(joined(describe(onServer, true)), joined(before));

    // --dry-run prints every step and changes nothing.
    r = RunCli({"put", "-r", "--delete", "--exclude", "*.tmp", "--dry-run", src, url}, server,
        work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.toStdString(),
        "rmdir gone/deeper\nrmdir gone\nremove extra.txt\n"
        "send keep.txt (4 bytes)\ntime keep.txt 2020-09-13 12:26:40 UTC\n"
        "send sub/x (1 bytes)\ntime sub/x 2020-09-13 12:26:40 UTC\n");
    EXPECT_EQ(joined(describe(onServer, true)), joined(before));

    r = RunCli({"put", "-r", "--delete", "--exclude", "*.tmp", src, url}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("2 sent, 0 skipped, 3 removed")) << r.err.toStdString();
    // The excluded names stay as they were on both sides.
    EXPECT_EQ(describe(onServer, false),
        (QStringList {"d sub", describe(src, false).filter("keep.txt").first(),
            describe(onServer, false).filter("old.tmp").first(),
            describe(onServer, false).filter("skip.tmp").first(),
            describe(src, false).filter("sub/x").first()}));

    // Down with --delete: a local file the server lacks goes; excluded stays.
    writeFile(work.filePath("down/local-only"), "l", kTime);
    writeFile(work.filePath("down/mine.tmp"), "m", kTime);
    r = RunCli({"get", "-r", "--delete", "--exclude", "*.tmp", url, "-o", work.filePath("down")},
        server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(work.filePath("down/local-only")));
    EXPECT_TRUE(QFileInfo::exists(work.filePath("down/mine.tmp")));
    EXPECT_FALSE(QFileInfo::exists(work.filePath("down/old.tmp")));
    EXPECT_TRUE(QFileInfo::exists(work.filePath("down/sub/x")));
}

// A few hundred files over four connections, both ways, exact.
TEST(TreeParallel, FourConnectionsOnAFewHundredFiles)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    const QString src = work.filePath("src");
    for (int i = 0; i < 300; ++i)
        writeFile(src + QStringLiteral("/f%1/file %2.bin").arg(i % 12).arg(i),
            fixtures::PatternBytes(i, 1000 + 37 * i), kTime + i);
    const QString url = clirun::Url(server, "/upload/many/");
    Result r = RunCli({"-j", "4", "put", "-r", src, url}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("300 sent")) << r.err.toStdString();
    r = RunCli({"-j", "4", "get", "-r", url, "-o", work.filePath("back")}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(joined(describe(work.filePath("back"), true)), joined(describe(src, true)));
}

struct CutCase
{
    const char *verb;
    const char *resumedBy; // what the fault log shows of a resumed try
};

class TreeCut : public testing::TestWithParam<CutCase>
{
};

// Connections cut in the middle of a tree's files, both ways: the tries
// resume where the bytes end and the tree ends exact.
TEST_P(TreeCut, ResumedAndExact)
{
    const bool get = QByteArray(GetParam().verb) == "get";
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    QTemporaryDir work;
    const QString log = work.filePath("faults.log");
    server.setFaults(
        QStringLiteral(R"({"cut_after": 1000000, "cuts": 2, "log": "%1"})").arg(log).toUtf8());
    FIXTURES_START_SERVER(server);
    const QByteArray big = fixtures::PatternBytes(0, 4 * 1024 * 1024);
    const QString local = work.filePath("cut");
    const QString remote = server.localPath("/cut");
    if (get) {
        ASSERT_TRUE(QDir().mkpath(remote + "/inner"));
        ASSERT_TRUE(server.addFile("/cut/small", "small"));
        ASSERT_TRUE(server.addFile("/cut/inner/big.bin", big));
        ASSERT_TRUE(server.addFile("/cut/inner/more.bin", big.left(3000000)));
    } else {
        writeFile(local + "/small", "small", kTime);
        writeFile(local + "/inner/big.bin", big, kTime);
        writeFile(local + "/inner/more.bin", big.left(3000000), kTime);
    }
    const QString url = clirun::Url(server, "/cut/");
    const Result r = RunCli(get ? QStringList {"--retry", "3", "get", "-r", url, "-o", local}
                                : QStringList {"--retry", "3", "put", "-r", local, url},
        server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("retrying")) << r.err.toStdString();
    EXPECT_EQ(joined(describe(local, false)), joined(describe(remote, false)));
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains(GetParam().resumedBy)) << "the retries resumed";
}

INSTANTIATE_TEST_SUITE_P(BothWays, TreeCut,
    testing::Values(CutCase {"get", "REST"}, CutCase {"put", "APPE"}),
    [](const testing::TestParamInfo<CutCase> &info) { return std::string(info.param.verb); });

} // namespace
