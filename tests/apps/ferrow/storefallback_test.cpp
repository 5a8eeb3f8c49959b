// SPDX-License-Identifier: Apache-2.0
// The client with a settings store it cannot write: every operation works,
// and the user hears of it once.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using clirun::Result;
using clirun::Url;
using fixtures::RealFtpServer;

namespace {

struct StoreCase
{
    const char *name;
    QStringList args; // %URL% is the sample's URL, %MISSING% a missing file's
    int exitCode;
    const char *said; // on stderr
};

class UnwritableStore : public ::testing::TestWithParam<StoreCase>
{
};

// The store's folder cannot be made (a plain file is in its way, which holds
// for root too): every operation works as it would. The client keeps each
// failure with its job and never writes the store, so it has nothing to warn of.
TEST_P(UnwritableStore, FailsNoOperationAndSaysSoOnce)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {1000});
    QTemporaryDir work;
    QFile blocker(work.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    clirun::Run run;
    for (QString arg : GetParam().args) {
        arg.replace("%URL%", Url(server, "/" + RealFtpServer::SampleName(1000)));
        arg.replace("%MISSING%", Url(server, "/missing.bin"));
        run.args << arg;
    }
    run.password = server.password();
    run.workDir = work.path();
    run.env.insert("XDG_CONFIG_HOME", work.filePath("blocker/config"));
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(GetParam().said))) << r.err.toStdString();
    EXPECT_EQ(
        r.err.count("warning: the settings store " + work.filePath("blocker/config")
            + "/Ferrow/settings.ini cannot be written; the last error is kept in memory only"),
        0)
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("Path/File access error")) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Client, UnwritableStore,
    ::testing::Values(StoreCase {"Download", {"get", "%URL%", "-o", "copy.bin"}, 0, ""},
        StoreCase {"RefusedDeletes", {"-j", "2", "rm", "%MISSING%", "%MISSING%"}, 8,
            "ferrow: missing.bin: 550 No such file or directory."},
        StoreCase {"Size", {"size", "%URL%"}, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
