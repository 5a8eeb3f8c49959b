// SPDX-License-Identifier: Apache-2.0
// Trees against pure-ftpd (MLSD with unique facts, MFMT): both ways byte-exact
// with every time kept on both sides, and --newer touching one changed file.
#include "clirun.h"
#include "pureftpd.h"
#include "treefiles.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace treefiles;

// The password goes in through the Run, apart from the URL in args; work becomes the client's
// working folder, so a relative "-o back" lands in it.
clirun::Result run(const QStringList &args, const pureftpd::Server &server, const QString &work)
{
    clirun::Run r;
    r.args = args;
    r.password = server.password();
    r.workDir = work;
    return clirun::RunCliProgram(r);
}

TEST(PureFtpdTree, BothWaysWithTimesAndNewer)
{
    pureftpd::Server server;
    const QString why = server.start();
    // start() gives a reason for a skip as well as for a failure, so skipped() has to be asked
    // first: otherwise a run without root would fail at the assertion below.
    if (server.skipped())
        GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    QTemporaryDir work;
    const QString src = work.filePath("src");
    makeTree(src);
    clirun::Result r
        = run({"--verbose", "put", "-r", src, server.url("/tree/")}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("> MFMT ")) << "times set where the server has MFMT";
    // The user's chroot is root(), so /tree/ in the URL is root()/tree on disk and can be read
    // without going through FTP.
    const QString onServer = server.root() + "/tree";
    EXPECT_EQ(joined(describe(onServer, true)), joined(describe(src, true)));

    r = run({"--verbose", "get", "-r", server.url("/tree/"), "-o", "back"}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("> MLSD /tree/a/b")) << "listed with MLSD";
    EXPECT_FALSE(r.err.contains("> MDTM")) << "MLSD gives the times";
    EXPECT_EQ(joined(describe(work.filePath("back"), true)), joined(describe(src, true)));

    // The time is an hour past kTime, so --newer has a later time to act on, not just other bytes.
    writeFile(src + "/with space/n\xc3\xa4me \xe2\x82\xac.dat", QByteArray(777, 'y'), kTime + 3600);
    r = run({"put", "-r", "--newer", src, server.url("/tree/")}, server, work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // One sent and four skipped account for five files; the comparison after it shows that the
    // resent file's new time reached the server too.
    EXPECT_TRUE(r.err.contains("1 sent, 4 skipped")) << r.err.toStdString();
    EXPECT_EQ(joined(describe(onServer, true)), joined(describe(src, true)));
}

} // namespace
