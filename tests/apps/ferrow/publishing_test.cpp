// SPDX-License-Identifier: Apache-2.0
// Publishing as users of other clients expect it, against pyftpdlib and
// vsftpd: put -r into a new nested path makes every missing folder, a tree
// folder that is not there fails as a missing file does (8), several files
// go into an -o folder made for them, a missing local file is a local-file
// failure (3), and a tree name that is not UTF-8 arrives as its bytes.
#include "clirun.h"
#include "treefiles.h"

#include "fixtures/rawpaths.h"
#include "fixtures/realservers.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

class Publishing : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    QTemporaryDir work;
    clirun::Result ferrow(const QStringList &args)
    {
        clirun::Run run;
        run.args = QStringList {"--quiet"} + args;
        run.password = server.password();
        run.workDir = work.path();
        return clirun::RunCliProgram(run);
    }
    QString url(const QString &path) const { return clirun::Url(server, path); }
};

TEST_P(Publishing, NestedTargetsMissingFoldersAndLocalFiles)
{
    FIXTURES_START_SERVER(server, QList<qint64> {1000, 2000});
    const QString site = work.filePath("site");
    treefiles::writeFile(site + "/index.html", "<p>hi</p>", 1700000000);
    treefiles::writeFile(site + "/css/a.css", "a{}", 1700000000);

    clirun::Result r = ferrow({"put", "-r", site, url("/upload/www/new/deep/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(treefiles::describe(server.localPath("/upload/www/new/deep"), false),
        treefiles::describe(site, false));

    for (const QStringList &args : {QStringList {"get", "-r", url("/upload/nothing/"), "-o", "x"},
             QStringList {"rm", "-r", url("/upload/nothing/")},
             QStringList {"get", url("/upload/nothing.bin")}}) {
        r = ferrow(args);
        EXPECT_EQ(r.exitCode, 8) << args.join(' ').toStdString() << ": " << r.err.toStdString();
    }

    r = ferrow({"get", url("/" + RealFtpServer::SampleName(1000)),
        url("/" + RealFtpServer::SampleName(2000)), "-o", "made/here"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QDir(work.filePath("made/here")).entryList(QDir::Files).size(), 2);

    r = ferrow({"put", work.filePath("absent.txt"), url("/upload/")});
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("no such local file")) << r.err.toStdString();
}

// vsftpd keeps a name's bytes as they are (pyftpdlib turns them into U+FFFD).
TEST(PublishingNames, ATreeNameThatIsNotUtf8ArrivesAsItsBytes)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(QDir().mkpath(server.localPath("/upload/t")));
    ASSERT_TRUE(server.addFileWithRawName("upload/t/caf\xE9.txt", "latin-1 name"));
    ASSERT_TRUE(server.addFile("upload/t/plain.txt", "plain"));
    QTemporaryDir work;
    clirun::Run run;
    run.args = QStringList {"get", "-r", clirun::Url(server, "/upload/t/"), "-o", "copy"};
    run.password = server.password();
    run.workDir = work.path();
    const clirun::Result r = clirun::RunCliProgram(run);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(
        fixtures::RawRead(QFile::encodeName(work.filePath("copy")) + "/caf\xE9.txt").value_or(""),
        QByteArray("latin-1 name"));
    EXPECT_TRUE(r.err.contains("2 received, 0 skipped, 0 removed, 0 refused, 0 failed"))
        << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, Publishing, ::testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

} // namespace
