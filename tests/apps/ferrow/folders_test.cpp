// SPDX-License-Identifier: Apache-2.0
// mkdir, rmdir, put --create-dirs and wildcards of get, rm and ls, the
// client run as a process against pyftpdlib (MLSD) and vsftpd (LIST), and
// against a scripted server whose listing names what no file may be named.
#include "clirun.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

// An unreadable file gives "<missing>" instead of an empty array, so a file that never arrived
// can't pass for one that arrived empty, and the failed comparison says which it was.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// GoogleTest builds a new fixture for each test and each server kind, so every case starts with
// its own server object and an empty local folder, and no test may count on what another one left
// behind.
class ClientFolders : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    QTemporaryDir work;

    // Runs the client once, in the work folder, so relative names such as "x.bin" or "-o all" mean
    // files there. The arguments follow --quiet; what the tests look for in r.err is therefore
    // what the client says even when quiet.
    clirun::Result ferrow(const QStringList &args)
    {
        clirun::Run run;
        run.args = QStringList {QStringLiteral("--quiet")} + args;
        run.password = server.password();
        run.workDir = work.path();
        return clirun::RunCliProgram(run);
    }
    // Takes the path as it is to stand in the URL, percent-encoded by the caller, while remote()
    // takes the plain name: url("/upload/with%20space/") and remote("/upload/with space") are the
    // same folder.
    QString url(const QString &path) const { return clirun::Url(server, path); }
    QString remote(const QString &path) const { return server.localPath(path); }
    // False when the file can't be opened or takes fewer bytes than given. The file is closed on
    // return, so its bytes are out of the buffer before a client is started to read them.
    bool local(const QString &name, const QByteArray &bytes)
    {
        QFile f(work.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
};

TEST_P(ClientFolders, MkdirAndRmdir)
{
    FIXTURES_START_SERVER(server);
    clirun::Result r = ferrow({QStringLiteral("mkdir"), url("/upload/with%20space/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo(remote("/upload/with space")).isDir());
    // The path is the URL's, not the login folder's: a relative one too.
    r = ferrow({QStringLiteral("mkdir"), url("/upload/with%20space/inner")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo(remote("/upload/with space/inner")).isDir());

    // A refusal exits 8 and shows the server's own reply under the folder's name.
    r = ferrow({QStringLiteral("mkdir"), url("/upload/with%20space/")});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_TRUE(r.err.contains(QStringLiteral("ferrow: upload/with space: 550 ")))
        << r.err.toStdString();
    // Without -p only the last level is asked for. The parent "none" is missing, so the server
    // refuses, and the check below shows that the parent was not made on the way.
    r = ferrow({QStringLiteral("mkdir"), url("/upload/none/deeper/")});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_FALSE(QFileInfo::exists(remote("/upload/none")));
    r = ferrow({QStringLiteral("rmdir"), url("/upload/with%20space/")});
    EXPECT_EQ(r.exitCode, 8) << "a folder that is not empty stays";
    EXPECT_TRUE(QFileInfo(remote("/upload/with space")).isDir());

    // The order matters: the inner folder goes first, as the outer one can be removed only once it
    // is empty. The second URL has no trailing slash, and names a folder all the same.
    r = ferrow(
        {QStringLiteral("rmdir"), url("/upload/with%20space/inner"), url("/upload/with%20space")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(remote("/upload/with space")));

    // The root leaves no name to make, which is a mistake in the command line: status 2, where a
    // refusal by the server gives 8.
    r = ferrow({QStringLiteral("mkdir"), url("/")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("the URL names no folder"))) << r.err.toStdString();
}

// mkdir -p makes every missing level, and is content with what is there.
TEST_P(ClientFolders, MkdirParents)
{
    FIXTURES_START_SERVER(server);
    clirun::Result r
        = ferrow({QStringLiteral("mkdir"), QStringLiteral("-p"), url("/upload/p1/p2%20x/p3/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo(remote("/upload/p1/p2 x/p3")).isDir());
    // The first URL is there in full and must not count as an error; the second needs only its
    // last level, beside p2 x.
    r = ferrow({QStringLiteral("mkdir"), QStringLiteral("-p"), url("/upload/p1/p2%20x"),
        url("/upload/p1/other")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(QFileInfo(remote("/upload/p1/other")).isDir());
    // Where a level cannot be made, the server's words.
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/plain"), "file"));
    r = ferrow({QStringLiteral("mkdir"), QStringLiteral("-p"), url("/upload/plain/sub/")});
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral(" 550 "))) << r.err.toStdString();
}

TEST_P(ClientFolders, PutCreatesMissingFolders)
{
    FIXTURES_START_SERVER(server);
    // The two files differ in content, so a mix-up of names in an upload of both would show.
    ASSERT_TRUE(local("x.bin", "x bytes"));
    ASSERT_TRUE(local("y.bin", "y bytes"));
    // The trailing slash makes the URL a folder, and the file keeps its local name in it: y.bin
    // would become new/deep/y.bin.
    clirun::Result r
        = ferrow({QStringLiteral("put"), QStringLiteral("y.bin"), url("/upload/new/deep/")});
    EXPECT_EQ(r.exitCode, 8) << "without --create-dirs nothing is made";
    EXPECT_FALSE(QFileInfo::exists(remote("/upload/new")));

    // Two levels are missing here, and the second file must cope with finding them already made
    // for the first.
    r = ferrow({QStringLiteral("put"), QStringLiteral("--create-dirs"), QStringLiteral("x.bin"),
        QStringLiteral("y.bin"), url("/upload/a/b%20c/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(ReadFile(remote("/upload/a/b c/x.bin")), QByteArray("x bytes"));
    EXPECT_EQ(ReadFile(remote("/upload/a/b c/y.bin")), QByteArray("y bytes"));
    // Folders that are there already: the levels above are refused and found.
    r = ferrow({QStringLiteral("put"), QStringLiteral("--create-dirs"), QStringLiteral("x.bin"),
        url("/upload/a/d/x2.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // No trailing slash this time: x2.bin is the name the file gets, and only a/d is made as
    // folders.
    EXPECT_EQ(ReadFile(remote("/upload/a/d/x2.bin")), QByteArray("x bytes"));
    r = ferrow({QStringLiteral("put"), QStringLiteral("--create-dirs"), QStringLiteral("y.bin"),
        url("/upload/a/b%20c/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // The file exists on the server, so status 2 comes from the option, which get does not take.
    r = ferrow({QStringLiteral("get"), QStringLiteral("--create-dirs"), url("/upload/a/d/x2.bin")});
    EXPECT_EQ(r.exitCode, 2);
}

TEST_P(ClientFolders, WildcardsMatchListedFiles)
{
    FIXTURES_START_SERVER(server);
    // Beside the two plain matches stand the names that test the edges of *.dat: one with a star
    // of its own, a hidden one that the pattern must not match, and a folder that matches by name
    // but is no file.
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/f1.dat"), "one"));
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/f2.dat"), "two"));
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/g.txt"), "gee"));
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/star*.dat"), "star"));
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/.h.dat"), "hidden"));
    ASSERT_TRUE(QDir(server.root()).mkpath(QStringLiteral("upload/sub.dat")));
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("all")));
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("one")));

    // The log of commands sent is needed below to see which listing was asked for; --verbose has
    // to bring it out although ferrow() puts --quiet in front.
    clirun::Result r = ferrow({QStringLiteral("--verbose"), QStringLiteral("get"),
        url("/upload/*.dat"), QStringLiteral("-o"), QStringLiteral("all")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The machine listing where the server has it, LIST where not.
    const bool machine = GetParam() == RealFtpServer::Kind::Pyftpdlib;
    EXPECT_EQ(r.err.contains(QStringLiteral("> MLSD /upload")), machine) << r.err.toStdString();
    EXPECT_EQ(r.err.contains(QStringLiteral("> LIST")), !machine) << r.err.toStdString();
    // Hidden entries and folders are listed too, otherwise a wrongly fetched .h.dat or sub.dat
    // would go unseen.
    EXPECT_EQ(QDir(work.filePath("all"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        (QStringList {"f1.dat", "f2.dat", "star*.dat"}));
    EXPECT_EQ(ReadFile(work.filePath("all/f2.dat")), QByteArray("two"));
    EXPECT_EQ(ReadFile(work.filePath("all/star*.dat")), QByteArray("star"));

    // Percent-encoded, the star is the name's own.
    r = ferrow({QStringLiteral("get"), url("/upload/star%2A.dat"), QStringLiteral("-o"),
        QStringLiteral("one")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QDir(work.filePath("one")).entryList(QDir::Files), (QStringList {"star*.dat"}));

    r = ferrow({QStringLiteral("ls"), url("/upload/*.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral(" g.txt"))) << r.out.toStdString();
    // One line break means one line of output: the .dat files and the folder are not listed.
    EXPECT_EQ(r.out.count(QLatin1Char('\n')), 1) << r.out.toStdString();

    // A pattern without a match is a failure, status 1, and not a quiet success. The message gives
    // the folder's URL and the pattern apart.
    r = ferrow({QStringLiteral("get"), url("/upload/*.none")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        r.err.contains(QStringLiteral("get: no file in ") + url("/upload/") + " matches *.none"))
        << r.err.toStdString();

    // The question mark stands for one character, so f1.dat and f2.dat go; the checks after it
    // make sure that nothing else went with them.
    r = ferrow({QStringLiteral("rm"), url("/upload/f?.dat")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(remote("/upload/f1.dat")));
    EXPECT_FALSE(QFileInfo::exists(remote("/upload/f2.dat")));
    EXPECT_TRUE(QFileInfo::exists(remote("/upload/star*.dat")));
    EXPECT_TRUE(QFileInfo::exists(remote("/upload/g.txt")));
    EXPECT_TRUE(QFileInfo(remote("/upload/sub.dat")).isDir());
}

// One match whose name is not valid UTF-8 (it cannot name a local file) is
// skipped with a warning that names it; the other matches are fetched, and
// the run ends with status 1. vsftpd lists the name's bytes as they are
// (pyftpdlib replaces them itself).
TEST_P(ClientFolders, AMatchThatCannotNameALocalFileIsSkippedAndTheRestFetched)
{
    if (GetParam() == RealFtpServer::Kind::Pyftpdlib)
        GTEST_SKIP() << "pyftpdlib replaces bytes that are not UTF-8 itself";
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/f1.dat"), "one"));
    // 0xE9 opens a three-byte sequence in UTF-8, but the next byte is a plain "t", so the name
    // can't be decoded.
    ASSERT_TRUE(server.addFileWithRawName("upload/\xE9t\xE9.dat", "latin"));
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/f2.dat"), "two"));
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("all")));
    clirun::Result r = ferrow(
        {QStringLiteral("get"), url("/upload/*.dat"), QStringLiteral("-o"), QStringLiteral("all")});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // The warning writes each undecodable byte as a visible \xE9, hence the doubled backslashes in
    // the literal.
    EXPECT_TRUE(r.err.contains(QStringLiteral("ferrow: warning: get: skipped \\xE9t\\xE9.dat in ")
        + url("/upload/")
        + ": the name is not valid UTF-8 and cannot name a local file; fetch it alone with -o"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("ferrow: get: 1 matching file(s) skipped")))
        << r.err.toStdString();
    EXPECT_EQ(
        QDir(work.filePath("all")).entryList(QDir::Files), (QStringList {"f1.dat", "f2.dat"}));
    EXPECT_EQ(ReadFile(work.filePath("all/f2.dat")), QByteArray("two"));

    // Alone, it is fetched under the name -o gives it.
    r = ferrow({QStringLiteral("get"), url("/upload/%E9t%E9.dat"), QStringLiteral("-o"),
        QStringLiteral("latin.dat")});
    // Each %E9 in the URL is one raw byte, so the name asked for is the one stored on the server.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(ReadFile(work.filePath("latin.dat")), QByteArray("latin"));

    // When every match is such a name, nothing is fetched and the run says so.
    r = ferrow({QStringLiteral("get"), url("/upload/*t*.dat")});
    // Only the undecodable name matches *t*.dat: the pattern wants a "t" before the ending, and
    // f1.dat and f2.dat have theirs only inside ".dat".
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("ferrow: get: no file in ") + url("/upload/")
        + " that matches *t*.dat can name a local file"))
        << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientFolders,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

// A listing that names paths, dot names, a folder and a link: only the plain
// file is removed, every unusable name is said, and nothing else is sent.
TEST(ClientWildcards, UnusableListedNamesArePassedOver)
{
    fixtures::ScriptedFtpServer server;
    const QByteArray listing = "-rw-r--r-- 1 o g 5 Mar 01 10:00 ok.txt\r\n"
                               "-rw-r--r-- 1 o g 5 Mar 01 10:00 ../up.txt\r\n"
                               "-rw-r--r-- 1 o g 5 Mar 01 10:00 /etc/passwd\r\n"
                               "drwxr-xr-x 2 o g 5 Mar 01 10:00 ..\r\n"
                               "drwxr-xr-x 2 o g 5 Mar 01 10:00 sub\r\n"
                               "lrwxrwxrwx 1 o g 5 Mar 01 10:00 ln -> /etc\r\n";
    // The script covers two connections, one for the listing and one for the deletion. The FEAT
    // reply offers no MLSD, which leads the client to LIST. The data goes between the 150 and 226
    // replies, as FTP has it, and the EPSV reply must carry the port on which this server takes
    // the data connection.
    server.login(QStringLiteral("alice"), QStringLiteral("secret"))
        .expect("PWD")
        .reply("257 \"/\" is the folder")
        .expect("FEAT")
        .sendRaw("211-Features:\r\n MDTM\r\n211 End\r\n")
        .expect("CWD /dir")
        .reply("250 ok")
        .expect("TYPE A")
        .reply("200 ok")
        .expect("EPSV")
        .reply(
            QStringLiteral("229 Entering Extended Passive Mode (|||%1|)").arg(server.passivePort()))
        .expect("LIST")
        .reply("150 here")
        .dataAccept()
        .dataSend(listing)
        .dataClose()
        .reply("226 done")
        .expectClientClose()
        .awaitNextConnection()
        .login(QStringLiteral("alice"), QStringLiteral("secret"))
        .expect("PWD")
        .reply("257 \"/\" is the folder")
        .expect("CWD /dir")
        .reply("250 ok")
        .expect("DELE ok.txt")
        .reply("250 deleted");
    QTemporaryDir work;
    clirun::Run run;
    run.args = QStringList {QStringLiteral("--quiet"), QStringLiteral("rm"),
        QStringLiteral("ftp://alice@127.0.0.1:%1/dir/*").arg(server.port())};
    run.password = QStringLiteral("secret");
    run.workDir = work.path();
    const clirun::Result r = clirun::RunCliProgram(run);
    // Names passed over don't fail rm, unlike a match that get has to skip, which ends the run
    // with status 1.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(server.done()) << server.failure().toStdString();
    EXPECT_TRUE(
        r.err.contains(QStringLiteral("the listing of /dir names ../up.txt, which cannot be "
                                      "one entry of it; passed over")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("names /etc/passwd"))) << r.err.toStdString();
    // Every DELE in the transcript is compared, not just the expected one looked for, so an extra
    // deletion of sub, ln or a path would fail here.
    EXPECT_EQ(server.transcript().filter(QStringLiteral("DELE")), (QStringList {"DELE ok.txt"}));
}

} // namespace
