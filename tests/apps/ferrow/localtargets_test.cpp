// SPDX-License-Identifier: Apache-2.0
// Local targets that would block or kill the client: a FIFO, a file size
// limit.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

using clirun::Result;
using clirun::Url;
using fixtures::RealFtpServer;

namespace {

struct TargetCase
{
    const char *name;
    const char *output; // -o; %FIFO% a FIFO, %DIR% a folder holding a FIFO of the file's name
    int exitCode;
    const char *said;
    const char *verb = "get";
};

class LocalTargets : public ::testing::TestWithParam<TargetCase>
{
};

// A FIFO as the target would block the client in open() for good: refused
// before anything is sent. A device the user names under /dev is taken.
TEST_P(LocalTargets, OnlyRegularFilesOrNamedDevices)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {1000});
    QTemporaryDir work;
    const QString sample = RealFtpServer::SampleName(1000);
    ASSERT_EQ(::mkfifo(QFile::encodeName(work.filePath("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(work.path()).mkdir("dir"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(work.filePath("dir/" + sample)).constData(), 0600), 0);
    QString output = QLatin1String(GetParam().output);
    output.replace("%FIFO%", work.filePath("fifo"));
    output.replace("%DIR%", work.filePath("dir"));
    clirun::Run run;
    const QString verb = QLatin1String(GetParam().verb);
    run.args = QStringList {verb, Url(server, verb == "ls" ? "/" : "/" + sample), "-o", output};
    run.password = server.password();
    run.workDir = work.path();
    run.timeoutMs = 30000;
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString(GetParam().said).replace("%FIFO%", work.filePath("fifo"))))
        << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Client, LocalTargets,
    ::testing::Values(
        TargetCase {"Fifo", "%FIFO%", 2, "the local target %FIFO% is a FIFO; a download writes"},
        TargetCase {"FifoInTheFolder", "%DIR%", 2, "is a FIFO"},
        TargetCase {"DevNull", "/dev/null", 0, ""},
        TargetCase {"ListingIntoAFifo", "%FIFO%", 2,
            "ls: the local target %FIFO% is a FIFO; a listing writes", "ls"}),
    [](const auto &info) { return std::string(info.param.name); });

// Past the file size limit (ulimit -f) a write fails with EFBIG: the client
// says so and exits, instead of dying by SIGXFSZ without a word.
TEST(LocalTargetLimits, AFileSizeLimitIsAClearFailure)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {300000});
    QTemporaryDir work;
    clirun::Run run;
    run.args = QStringList {"--retry", "0", "get",
        Url(server, "/" + RealFtpServer::SampleName(300000)), "-o", "big.bin"};
    run.password = server.password();
    run.workDir = work.path();
    run.timeoutMs = 60000;
    run.inChild = [] {
        const rlimit limit {100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("the local file could not be written")) << r.err.toStdString();
    EXPECT_LE(QFileInfo(work.filePath("big.bin")).size(), 100000);
}

} // namespace
