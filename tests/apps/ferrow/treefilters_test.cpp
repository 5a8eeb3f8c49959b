// SPDX-License-Identifier: Apache-2.0
// The tree filters from the command line against a real server: --include
// takes only the files it names, --size-only sends nothing of a tree whose
// sizes match however its times differ.
#include "clirun.h"
#include "treefiles.h"

#include "fixtures/realservers.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

class TreeFilters : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    QTemporaryDir work;
    clirun::Result ferrow(const QStringList &args)
    {
        clirun::Run run;
        run.args = args;
        run.password = server.password();
        run.workDir = work.path();
        return clirun::RunCliProgram(run);
    }
};

TEST_P(TreeFilters, IncludeAndSizeOnly)
{
    FIXTURES_START_SERVER(server);
    const QString src = work.filePath("src");
    treefiles::writeFile(src + "/a.log", "alpha", 1700000000);
    treefiles::writeFile(src + "/b.txt", "bravo", 1700000000);
    treefiles::writeFile(src + "/deep/c.log", "charlie", 1700000000);
    clirun::Result r = ferrow({"put", "-r", src, clirun::Url(server, "/upload/tree/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    r = ferrow(
        {"get", "-r", "--include", "*.log", clirun::Url(server, "/upload/tree/"), "-o", "logs"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList got = treefiles::describe(work.filePath("logs"), false);
    ASSERT_EQ(got.size(), 3) << got.join(" | ").toStdString();
    EXPECT_TRUE(got[0].startsWith("d deep") && got[1].startsWith("f a.log")
        && got[2].startsWith("f deep/c.log"))
        << got.join(" | ").toStdString();

    // The same sizes with other times: --newer sends them again, --size-only
    // sends nothing.
    treefiles::writeFile(src + "/a.log", "ALPHA", 1800000000);
    r = ferrow({"put", "-r", "--size-only", src, clirun::Url(server, "/upload/tree/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(" 0 sent, 3 skipped")) << r.err.toStdString();
    QFile there(server.localPath("/upload/tree/a.log"));
    ASSERT_TRUE(there.open(QIODevice::ReadOnly));
    EXPECT_EQ(there.readAll(), QByteArray("alpha"));
}

INSTANTIATE_TEST_SUITE_P(Servers, TreeFilters, ::testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

} // namespace
