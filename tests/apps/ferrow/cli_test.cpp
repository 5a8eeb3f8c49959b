// SPDX-License-Identifier: Apache-2.0
// The ferrow command-line client run as a process against real servers.
#include "clirun.h"
#include "fixtures/netlab.h"
#include "fixtures/rawpaths.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using fixtures::RealFtpServer;

namespace {

// Runs the ferrow client as a child process and judges it from outside, by exit code, output and
// the files left on either side. RunCli gives each run a controlled environment and collects the
// outcome in a Result. Suites with parameters repeat the same steps for each server kind, data
// connection mode or TLS version, while the single tests cover usage errors, dead servers and
// password handling. The tests expect 2 for usage, 3 for a local file, 4 for a connection, 5 for
// an untrusted certificate, 6 for a login and 8 for a server's refusal.
struct Result
{
    // Stays -1 when the client crashed or had to be killed, which matches no code the tests
    // expect.
    int exitCode = -1;
    QString out;
    QString err;
    // Decoding to QString can lose bytes that are not valid in the local encoding, so tests of raw
    // names look here.
    QByteArray outBytes; // stdout as it came
};

// A null password leaves FERROW_PASSWORD unset, while an empty one sets it to nothing. Without a
// home of its own, the run uses the work folder as HOME.
Result RunCli(const QStringList &args, const QString &password, const QString &workDir,
    const QString &home = QString())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The client picks its own platform and event dispatcher, as for a user.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Removed first, so a value from the tester's own shell cannot reach a run that is meant to
    // have no password.
    env.remove(QStringLiteral("FERROW_PASSWORD"));
    if (!password.isNull())
        env.insert(QStringLiteral("FERROW_PASSWORD"), password);
    // Points away from the tester's real home, whose .netrc could otherwise supply a login.
    env.insert(QStringLiteral("HOME"), home.isEmpty() ? workDir : home);
    env.remove(QStringLiteral("NETRC"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(workDir);
    // Gives the client an immediate end of input, so it cannot sit waiting for something to be
    // typed there.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(QStringLiteral(FERROW_CLI_PATH), args);
    // Two minutes is a limit against hanging, far above the time-outs the tests pass to the
    // client.
    if (!p.waitForFinished(120000)) {
        p.kill();
        // Waits again after the kill so that the process has ended before its exit status is read.
        p.waitForFinished();
    }
    Result r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.outBytes = p.readAllStandardOutput();
    r.out = QString::fromLocal8Bit(r.outBytes);
    r.err = clirun::ProgramErrors(p.readAllStandardError());
    return r;
}

using fixtures::RawExists;
using fixtures::RawRead;

// Gives an empty array for a file that cannot be opened. A real digest has 32 bytes, even for an
// empty file, so the two cannot be confused.
QByteArray Sha(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// How the client shows a name: UTF-8, or \xNN for a byte that is not.
QString ShownBytes(const QByteArray &bytes)
{
    const QString text = QString::fromUtf8(bytes);
    // Invalid bytes decode to a replacement character, so encoding the text again gives different
    // bytes. Only a name that survives the round trip is shown as text.
    if (text.toUtf8() == bytes)
        return text;
    QString shown;
    for (char c : bytes) {
        // Made unsigned first: where char is signed, a byte such as E9 would be negative and pass
        // the test for ASCII. The name E9 't' E9 comes out as \xE9t\xE9.
        const auto b = static_cast<unsigned char>(c);
        shown += b < 0x80 ? QString(QLatin1Char(char(b)))
                          : QStringLiteral("\\x") + QString::number(b, 16).toUpper();
    }
    return shown;
}

// Holds one server and one temporary folder per test. SetUp creates the server without starting
// it, so a test can still configure it and choose its sample files.
class CliAgainstServer : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    void SetUp() override
    {
        server = std::make_unique<RealFtpServer>(GetParam());
        ASSERT_TRUE(work.isValid());
    }
    QString url(const QString &path) const
    {
        // The path goes in last, because it may hold percent signs with digits, such as %41, which
        // a later arg call would take for a place marker. User and host go in together for the
        // same reason.
        return QStringLiteral("ftp://%1@%2:%3%4")
            .arg(server->user(), server->host())
            .arg(server->port())
            .arg(path);
    }
    Result run(const QStringList &args) { return RunCli(args, server->password(), work.path()); }

    std::unique_ptr<RealFtpServer> server;
    QTemporaryDir work;
};

// The steps form a chain: the downloaded copy is uploaded, the upload is listed, renamed and then
// removed. ASSERT on the exit codes ends the test early where a later step would have nothing to
// work on.
TEST_P(CliAgainstServer, EverySubcommandWorks)
{
    FIXTURES_START_SERVER(*server, QList<qint64> {100000, 3});
    const QString big = RealFtpServer::SampleName(100000);
    const QString small = RealFtpServer::SampleName(3);

    // get with -o, byte-exact
    Result r = run({"get", url("/" + big), "-o", "copy.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(work.filePath("copy.bin")), Sha(server->localPath("/" + big)));

    // put to a folder URL keeps the local name
    r = run({"put", work.filePath("copy.bin"), url("/upload/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(server->localPath("/upload/copy.bin")), Sha(work.filePath("copy.bin")));

    // size, one line per URL
    r = run({"size", url("/" + big), url("/" + small)});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Checks the order as well: sizes come out in the order of the URLs, without names.
    EXPECT_EQ(r.out, "100000\n3\n");

    // ls to stdout names the uploaded file
    r = run({"ls", url("/upload/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("copy.bin")) << r.out.toStdString();

    // mv then rm
    r = run({"mv", url("/upload/copy.bin"), "moved.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The new name was given without a folder, and the file stays in /upload, so mv takes it
    // relative to the old file's folder.
    EXPECT_TRUE(QFile::exists(server->localPath("/upload/moved.bin")));
    r = run({"rm", url("/upload/moved.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(server->localPath("/upload/moved.bin")));

    // A local file that cannot be written is a clear failure, not a crash.
    r = run({"get", url("/" + small), "-o", "/nonexistent-folder/x"});
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("(local file /nonexistent-folder/x)")) << r.err.toStdString();
    r = run({"ls", url("/"), "-o", "/nonexistent-folder/listing.txt"});
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("(local file /nonexistent-folder/listing.txt)"))
        << r.err.toStdString();

    // raw prints the reply
    r = run({"raw", url("/"), "NOOP"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("200")) << r.out.toStdString();
}

TEST_P(CliAgainstServer, SeveralUrlsShareOneConnection)
{
    FIXTURES_START_SERVER(*server, QList<qint64> {10, 20, 30});
    // The folder exists before the run, so -o names a place for several files and each keeps its
    // own name.
    QDir(work.path()).mkdir("out");
    QStringList args {"--verbose", "get"};
    for (qint64 n : {10, 20, 30})
        args << url("/" + RealFtpServer::SampleName(n));
    args << "-o" << work.filePath("out");
    const Result r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Each login sends one USER, so a count of one shows that the three downloads used a single
    // session.
    EXPECT_EQ(r.err.count("> USER"), 1) << r.err.toStdString();
    for (qint64 n : {10, 20, 30})
        EXPECT_EQ(QFileInfo(work.filePath("out/" + RealFtpServer::SampleName(n))).size(), n);
    // The password never shows, not even in verbose output.
    EXPECT_FALSE(r.err.contains(server->password()));
    EXPECT_EQ(r.err.count("PASS"), 1) << r.err.toStdString();
    // Read with the count above: PASS occurs once in all, and that one occurrence is the masked
    // form.
    EXPECT_EQ(r.err.count("> PASS ****\n"), 1) << r.err.toStdString();
}

TEST_P(CliAgainstServer, FailuresSayWhatWentWrong)
{
    FIXTURES_START_SERVER(*server);
    // A missing file: exit 8 with the server's reply.
    Result r = run({"get", url("/no-such-file"), "-o", "x"});
    EXPECT_EQ(r.exitCode, 8);
    // Fixes only the class of the reply, since the servers need not choose the same code or
    // wording.
    EXPECT_TRUE(r.err.contains(QRegularExpression("ferrow: no-such-file: 5\\d\\d ")))
        << r.err.toStdString();

    // A size of a missing file is a failure with the server's answer, not a 0.
    r = run({"size", url("/no-such-file")});
    EXPECT_EQ(r.exitCode, 8);
    // Scripts read sizes from stdout, so a failed query has to leave it empty and speak on stderr.
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QRegularExpression("ferrow: no-such-file: 5\\d\\d ")))
        << r.err.toStdString();

    // A download that fails before it starts leaves an existing local file
    // alone and does not call it incomplete.
    QFile keep(work.filePath("keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
    // Closed so that the content is on disk before the client runs.
    keep.close();
    r = run({"get", url("/no-such-file"), "-o", "keep.txt"});
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_FALSE(r.err.contains("incomplete")) << r.err.toStdString();
    // Opened afresh to read what the file holds after the run.
    QFile again(work.filePath("keep.txt"));
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), QByteArray("mine"));

    // A wrong password.
    r = RunCli({"size", url("/x")}, "wrong-password", work.path());
    // Here the server answers and refuses, which gives 6 and not the 8 of other refusals.
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_TRUE(r.err.contains("ferrow: login refused: 530 ")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("wrong-password"));
}

TEST_P(CliAgainstServer, PasswordComesFromNetrc)
{
    FIXTURES_START_SERVER(*server, QList<qint64> {5});
    // A home apart from the work folder shows that the file is found through HOME and not through
    // the current folder.
    QTemporaryDir home;
    QFile netrc(home.filePath(".netrc"));
    ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
    netrc.write(QStringLiteral("machine %1 login %2 password %3\n")
                    .arg(server->host(), server->user(), server->password())
                    .toUtf8());
    // Flushes the line to disk before the client looks for it.
    netrc.close();
    // A .netrc others can read is refused; this one is the user's alone.
    ASSERT_TRUE(netrc.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    // The null password keeps FERROW_PASSWORD unset, which leaves .netrc as the source of the
    // password.
    const Result r = RunCli(
        {"size", url("/" + RealFtpServer::SampleName(5))}, QString(), work.path(), home.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "5\n");
}

// The URL's percent-decoded bytes are the name on the server, whatever its
// encoding; local names and the terminal see the same bytes.
TEST_P(CliAgainstServer, NamesBeyondAsciiTravelAsTheirBytes)
{
    // Set before the server starts, as its configuration has to be complete by then.
    server->setUtf8Filesystem(true);
    FIXTURES_START_SERVER(*server);
    struct Name
    {
        QByteArray bytes;
        // False marks a name that is not valid UTF-8; such a name takes the -o path below.
        bool utf8;
    };
    QList<Name> names {
        {"\xC3\xA9t\xC3\xA9 r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", true},
        {"launch \xF0\x9F\x9A\x80.bin", true}};
    // pyftpdlib turns bytes that are not UTF-8 into U+FFFD itself.
    if (server->kind() == RealFtpServer::Kind::Vsftpd)
        names.append({"\xE9t\xE9.bin", false});
    // Goes into both the content and the name given to mv, so a file left from an earlier round
    // cannot satisfy a later check.
    int serial = 0;
    for (const Name &n : names) {
        SCOPED_TRACE(n.bytes.toHex().toStdString());
        const QByteArray content = "content of " + n.bytes + QByteArray::number(++serial);
        // Encodes the raw bytes and not a decoded text, so the byte E9 becomes %E9 and reaches the
        // server as that same byte.
        const QString encoded = QString::fromLatin1(n.bytes.toPercentEncoding());
        ASSERT_TRUE(server->addFileWithRawName(n.bytes, content));

        // get: the local name is made of the same bytes; one that cannot be
        // is a usage error asking for -o.
        Result r = run({"get", url("/" + encoded)});
        if (n.utf8) {
            ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_EQ(RawRead(QFile::encodeName(work.path()) + '/' + n.bytes), content);
        } else {
            // A usage error, because the user can cure it by naming the local file; the run with
            // -o below does so.
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_TRUE(r.err.contains("\\xE9t\\xE9.bin")) << r.err.toStdString();
            r = run({"get", url("/" + encoded), "-o", "copy"});
            ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_EQ(RawRead(QFile::encodeName(work.filePath("copy"))), content);
        }
        // verbose output shows the name in vsftpd's reply as UTF-8, or escaped
        if (server->kind() == RealFtpServer::Kind::Vsftpd) {
            r = run({"--verbose", "get", url("/" + encoded), "-o", "copy"});
            ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains("data connection for " + ShownBytes(n.bytes) + " ("))
                << r.err.toStdString();
        }

        // put to a URL naming the file, and to a folder URL (the local name's bytes)
        const QByteArray up = "/upload/" + n.bytes;
        // A name that is not UTF-8 has no local file of its own, so the file saved under -o is
        // uploaded in its place.
        const QString local = n.utf8 ? QFile::decodeName(n.bytes) : QStringLiteral("copy");
        r = run({"put", work.filePath(local), url("/upload/" + encoded)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(RawRead(server->rawLocalPath(up)), content);
        if (n.utf8) {
            // The first upload already left this file with the right content. Removing it makes
            // the check below depend on the second put.
            ASSERT_TRUE(QFile::remove(QFile::decodeName(server->rawLocalPath(up))));
            r = run({"put", work.filePath(local), url("/upload/")});
            ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
            EXPECT_EQ(RawRead(server->rawLocalPath(up)), content);
        }

        // size
        r = run({"size", url("/upload/" + encoded)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The length is in bytes, which is what the server counts; names with accents make it
        // larger than the number of characters.
        EXPECT_EQ(r.out, QString::number(content.size()) + "\n");

        // ls writes the listing's bytes unchanged
        r = run({"ls", url("/upload/")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Searches the undecoded output, where even a name that is not UTF-8 can be found.
        EXPECT_TRUE(r.outBytes.contains(n.bytes)) << r.outBytes.toHex().toStdString();

        // mv: the new name is typed on the terminal and goes out as UTF-8
        const QString newName = QString::fromUtf8("moved \u00fcber %1.py").arg(serial);
        r = run({"mv", url("/upload/" + encoded), newName});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Old name gone and new name present: together they tell a rename from a copy.
        EXPECT_FALSE(RawExists(server->rawLocalPath(up)));
        EXPECT_EQ(RawRead(server->rawLocalPath("/upload/" + newName.toUtf8())), content);

        // rm of the moved file, and of the original by its bytes
        const QString newEncoded = QString::fromLatin1(newName.toUtf8().toPercentEncoding());
        r = run({"rm", url("/upload/" + newEncoded)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(RawExists(server->rawLocalPath("/upload/" + newName.toUtf8())));
        // Removes the original through its encoded name, which was last used for reading.
        r = run({"rm", url("/" + encoded)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(RawExists(server->rawLocalPath("/" + n.bytes)));
    }
}

// A '%' that two hex digits do not follow is the name's own, through every
// sub-command: the server holds and loses exactly the typed bytes.
TEST_P(CliAgainstServer, ALonePercentIsALiteralPercent)
{
    FIXTURES_START_SERVER(*server);
    ASSERT_TRUE(fixtures::WritePatternFile(work.filePath("hi.txt"), 100));
    // An unreadable pattern file would give an empty text here, while the later checks compare
    // against the bytes read back.
    const QByteArray content = RawRead(QFile::encodeName(work.filePath("hi.txt"))).value_or("");
    struct Case
    {
        const char *typed; // the URL's last part
        QByteArray onServer;
    };
    // In "%%41" the first percent is followed by "%4", which is not two hex digits, so it stands
    // for itself. The rest, "%41", decodes to "A", and the server holds "%A". The other rows hold
    // no valid escape and pass unchanged.
    const Case cases[] = {
        {"50%off.html", "50%off.html"},
        {"%zz", "%zz"},
        {"%g1", "%g1"},
        {"%%41", "%A"},
        {"100%", "100%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        const QString typed = QString::fromLatin1(c.typed);
        const QByteArray there = "/upload/" + c.onServer;
        Result r = run({"put", work.filePath("hi.txt"), url("/upload/" + typed)});
        // Once the upload has succeeded, the remaining commands of this round address the same
        // file by the typed form.
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(RawRead(server->rawLocalPath(there)), content);

        r = run({"get", url("/upload/" + typed), "-o", "back.txt"});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(RawRead(QFile::encodeName(work.filePath("back.txt"))), content);

        r = run({"size", url("/upload/" + typed)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The pattern file was written with 100 bytes.
        EXPECT_EQ(r.out, "100\n");

        r = run({"mv", url("/upload/" + typed), QStringLiteral("moved%zz")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_FALSE(RawExists(server->rawLocalPath(there)));
        EXPECT_EQ(RawRead(server->rawLocalPath("/upload/moved%zz")), content);

        r = run({"rm", url("/upload/moved%zz")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        // Each round renames to this same target, so it has to be gone before the next one starts.
        EXPECT_FALSE(RawExists(server->rawLocalPath("/upload/moved%zz")));
    }
}

// Repeats every test of the fixture for each server kind and puts the kind into the test name.
INSTANTIATE_TEST_SUITE_P(Servers, CliAgainstServer,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

// Both data connection modes over both address families, each sub-command.
struct ModeCase
{
    RealFtpServer::Kind kind;
    bool active;
    bool ipv6;
};

// Builds the suffix from letters and underscores, as test names allow no spaces or punctuation.
// The parts cover all three fields, so no two cases share a name.
std::string ModeCaseName(const ::testing::TestParamInfo<ModeCase> &info)
{
    return fixtures::RealServerKindName(info.param.kind)
        + (info.param.active ? "_active" : "_passive") + (info.param.ipv6 ? "_ipv6" : "_ipv4");
}

class CliModes : public ::testing::TestWithParam<ModeCase>
{
};

// Repeats the basic commands with the connection mode and address family under control. Verbose
// output is on throughout, because the log is the evidence of which data command was sent.
TEST_P(CliModes, EverySubcommandWorks)
{
    const ModeCase c = GetParam();
    RealFtpServer server(c.kind);
    // Has to precede the start, when the server binds its address.
    if (c.ipv6)
        server.setListenAddress(QStringLiteral("::1"));
    FIXTURES_START_SERVER(server, QList<qint64> {70000});
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port.
    const QString host = c.ipv6 ? QStringLiteral("[::1]") : QStringLiteral("127.0.0.1");
    auto url = [&](const QString &path) {
        return QStringLiteral("ftp://%1@%2:%3%4")
            .arg(server.user(), host)
            .arg(server.port())
            .arg(path);
    };
    // Takes its arguments by value, since it puts the global options in front of the sub-command
    // and must not alter the caller's list.
    auto run = [&](QStringList args) {
        args.prepend(QStringLiteral("--verbose"));
        if (c.active)
            args.prepend(QStringLiteral("--active"));
        return RunCli(args, server.password(), work.path());
    };
    const QString sample = RealFtpServer::SampleName(70000);

    Result r = run({"get", url("/" + sample), "-o", "copy.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(work.filePath("copy.bin")), Sha(server.localPath("/" + sample)));
    // The data connection was asked for as the mode and family say.
    const char *expected = c.active ? (c.ipv6 ? "> EPRT |2|::1|" : "> PORT 127,0,0,1,") : "> EPSV";
    // EPRT names the family, 2 for IPv6, and the address. PORT writes an IPv4 address with commas,
    // and the two port numbers after it vary, so the text stops before them. EPSV carries no
    // address and serves both families.
    EXPECT_TRUE(r.err.contains(QLatin1String(expected))) << r.err.toStdString();

    r = run({"put", work.filePath("copy.bin"), url("/upload/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(server.localPath("/upload/copy.bin")), Sha(work.filePath("copy.bin")));

    r = run({"size", url("/" + sample)});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Size needs no data connection, so it should give the same answer in every mode.
    EXPECT_EQ(r.out, "70000\n");

    r = run({"ls", url("/upload/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("copy.bin")) << r.out.toStdString();

    r = run({"mv", url("/upload/copy.bin"), "moved.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = run({"rm", url("/upload/moved.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(server.localPath("/upload/moved.bin")));
    r = run({"raw", url("/"), "NOOP"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// Makes four cases for each server kind: passive and active, each over IPv4 and IPv6.
std::vector<ModeCase> AllModeCases()
{
    std::vector<ModeCase> cases;
    for (RealFtpServer::Kind kind : fixtures::AllRealServerKinds())
        for (bool active : {false, true})
            for (bool ipv6 : {false, true})
                cases.push_back({kind, active, ipv6});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Loopback, CliModes, ::testing::ValuesIn(AllModeCases()), ModeCaseName);

// Through the lab's address-translating router: passive mode works with no
// option, byte-exact; active mode cannot (the server cannot reach the
// client) and fails with exit 1 and a clear message, within the time-out.
class CliInLab : public ::testing::TestWithParam<RealFtpServer::Kind>
{
};

TEST_P(CliInLab, PassiveWorksAndActiveFailsClearly)
{
    fixtures::NetLab lab;
    FIXTURES_REQUIRE_LAB(lab);
    RealFtpServer server(GetParam());
    // Places the server behind the router, at an address the client side can reach. This has to be
    // settled before it starts.
    server.setNetworkNamespace(
        lab.serverNamespace(), QString::fromLatin1(fixtures::NetLab::ServerAddress));
    constexpr qint64 size = 1000000;
    FIXTURES_START_SERVER(server, {size});
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    ::chmod(work.path().toLocal8Bit().constData(), 0755);
    auto url = [&](const QString &path) {
        return QStringLiteral("ftp://%1@%2:%3%4")
            .arg(server.user(), server.host())
            .arg(server.port())
            .arg(path);
    };
    // Does the work of RunCli inside the client's side of the lab. The command goes through env,
    // which sets the password and HOME for the client alone.
    auto run = [&](const QStringList &args) {
        const QByteArray env = "FERROW_PASSWORD=" + server.password().toLatin1();
        QStringList argv {QStringLiteral("/usr/bin/env"), QString::fromLatin1(env),
            QStringLiteral("HOME=") + work.path(), QStringLiteral(FERROW_CLI_PATH), "--quiet"};
        argv += args;
        return lab.runInClient(argv, 60000);
    };
    const QString sample = RealFtpServer::SampleName(size);
    const QString local = work.filePath("copy.bin");

    fixtures::LabRun r = run({"get", url("/" + sample), "-o", local});
    ASSERT_TRUE(r.ok()) << r.describe().toStdString();
    // Compares against the server's own file, which the test can read directly although the client
    // reaches it only through the router.
    EXPECT_EQ(Sha(local), Sha(server.localPath("/" + sample)));

    r = run({"put", local, url("/upload/up.bin")});
    ASSERT_TRUE(r.ok()) << r.describe().toStdString();
    EXPECT_EQ(Sha(server.localPath("/upload/up.bin")), Sha(local));

    r = run({"ls", url("/upload/")});
    ASSERT_TRUE(r.ok()) << r.describe().toStdString();
    EXPECT_TRUE(r.out.contains("up.bin")) << r.out.toStdString();

    r = run({"size", url("/" + sample)});
    ASSERT_TRUE(r.ok()) << r.describe().toStdString();
    EXPECT_EQ(r.out, QByteArray("1000000\n"));

    // 20 ticks: 5 s for each wait.
    r = run(
        {"--active", "--timeout", "5", "get", url("/" + sample), "-o", work.filePath("no.bin")});
    // The client has to give up by itself; the lab's limit of 60 seconds is far above its own 5
    // seconds for a wait.
    EXPECT_FALSE(r.timedOut) << r.describe().toStdString();
    // The server refuses PORT (8), or the data connection is never made (4).
    EXPECT_TRUE(r.exitCode == 8 || r.exitCode == 4) << r.describe().toStdString();
    // Accepts either wording, because the failure may come at the PORT command or later, at the
    // data connection.
    EXPECT_TRUE(
        r.err.contains("ferrow:") && (r.err.contains("PORT") || r.err.contains("data connection")))
        << r.describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, CliInLab, ::testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

// A connection attempt the router drops: Connect ends by its time-out with a
// clear message.
TEST(CliInLabConnect, DroppedConnectTimesOut)
{
    fixtures::NetLab lab;
    FIXTURES_REQUIRE_LAB(lab);
    constexpr quint16 port = 2121;
    QString why;
    // The rule has to be in place before the client starts, or the connection could be refused at
    // once and no time-out be tested.
    ASSERT_TRUE(lab.dropNewConnectionsTo(port, &why)) << why.toStdString();
    // Any password will do, as no login is reached. Without one the client could stop earlier for
    // lack of a password and never try to connect.
    const fixtures::LabRun r = lab.runInClient(
        {QStringLiteral("/usr/bin/env"), QStringLiteral("FERROW_PASSWORD=x"),
            QStringLiteral(FERROW_CLI_PATH), "--timeout", "2", QStringLiteral("size"),
            QStringLiteral("ftp://u@198.18.0.2:%1/f").arg(port)},
        60000);
    EXPECT_FALSE(r.timedOut) << r.describe().toStdString();
    // The same code as for a refused connection; the message below tells the two apart.
    EXPECT_EQ(r.exitCode, 4) << r.describe().toStdString();
    EXPECT_TRUE(r.err.contains("Connection Request TimedOut")) << r.describe().toStdString();
}

TEST(Cli, UsageErrorsExitTwo)
{
    QTemporaryDir work;
    // In turn: no command, an unknown command, a command without its URL, a URL of another scheme,
    // and an unknown option.
    for (const QStringList &args : {QStringList {}, QStringList {"frobnicate"}, QStringList {"get"},
             QStringList {"get", "http://x/y"}, QStringList {"--nope"}}) {
        const Result r = RunCli(args, "x", work.path());
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("ferrow: ")) << r.err.toStdString();
    }
    const Result help = RunCli({"--help"}, "x", work.path());
    // Help that was asked for is a success and goes to stdout, unlike the usage errors above.
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("usage: ferrow"));
}

// Two downloads into one local file would overwrite each other and both
// report success: refused before anything is sent.
TEST(Cli, TwoUrlsForOneLocalFileAreRefused)
{
    QTemporaryDir work;
    // Tried one at a time and with -j 2, since the clash exists in both: files written in turn
    // overwrite each other just as well.
    for (const QStringList &extra : {QStringList {}, QStringList {"-j", "2"}}) {
        // The two paths differ only in their folder, so both would be saved as f.bin in the work
        // folder.
        const Result r = RunCli(QStringList {"get"} + extra
                + QStringList {"ftp://u@127.0.0.1:9/a/f.bin", "ftp://u@127.0.0.1:9/b/f.bin", "-o",
                    work.path()},
            "x", work.path());
        // Exit 2 and not 4 shows that the arguments were rejected before any connection was tried.
        EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("two URLs would write the same local file"))
            << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(work.filePath("f.bin")));
    }
}

// A server that never answers the connection: its retries are spent once,
// not again for each of its files.
TEST(Cli, AnUnansweredServerIsRetriedOncePerRun)
{
    QTemporaryDir work;
    const quint16 port = fixtures::UnansweredLoopbackPort();
    // With one retry allowed and three files, retries counted per file would appear three times.
    // Counted per server they appear once, which is what the check expects.
    QStringList args {"--timeout", "0.25", "--retry", "1", "get"};
    for (const char *name : {"a.bin", "b.bin", "c.bin"})
        args << QStringLiteral("ftp://u@127.0.0.1:%1/%2").arg(port).arg(QLatin1String(name));
    args << "-o" << work.path();
    const Result r = RunCli(args, "x", work.path());
    EXPECT_EQ(r.exitCode, 4) << r.err.toStdString();
    EXPECT_EQ(r.err.count(QStringLiteral("retrying")), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Connection Request TimedOut")) << r.err.toStdString();
}

TEST(Cli, AServerThatIsNotThereFails)
{
    QTemporaryDir work;
    // Nothing listens on this port, so the attempt is refused at once and does not run into the
    // time-out.
    const quint16 port = fixtures::UnusedLoopbackPort();
    const Result r
        = RunCli({"--timeout", "1", "size", QStringLiteral("ftp://127.0.0.1:%1/f").arg(port)}, "x",
            work.path());
    EXPECT_EQ(r.exitCode, 4);
    // The message has to name the address and port, so the user can see which server was meant.
    EXPECT_TRUE(
        r.err.contains(QStringLiteral("ferrow: Connection refused by 127.0.0.1:%1").arg(port)))
        << r.err.toStdString();
}

// While the client runs, neither its arguments nor its environment show the
// password (ps, ps e and /proc read both).
TEST(Cli, PasswordNeverShowsInTheProcessTable)
{
    // Keeps the client busy without ending it: the system completes the connection, but no
    // greeting follows, so there is time to inspect the process.
    QTcpServer silent; // accepts (through the backlog) and never greets
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QTemporaryDir work;
    const QString secret = QStringLiteral("s3cr3t-never-shown");
    // Started directly and not through RunCli, which returns only after the process has ended,
    // when its /proc entries are gone.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The client picks its own platform and event dispatcher, as for a user.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("FERROW_PASSWORD"), secret);
    env.insert(QStringLiteral("HOME"), work.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(FERROW_CLI_PATH),
        {"--timeout", "3", "size",
            QStringLiteral("ftp://bob@127.0.0.1:%1/f").arg(silent.serverPort())});
    ASSERT_TRUE(p.waitForStarted());
    // The client reads its password before it connects; once the connection
    // is here it sits in the greeting wait.
    ASSERT_TRUE(silent.waitForNewConnection(20000));
    // A client that had already ended would leave nothing to read, and the checks below would
    // prove nothing.
    ASSERT_EQ(p.state(), QProcess::Running);
    const QString proc = QStringLiteral("/proc/%1/").arg(p.processId());
    // On Linux, environ shows the memory the process was started with. Unsetting the variable does
    // not clear that block, so the bytes themselves have to be overwritten.
    for (const char *part : {"cmdline", "environ"}) {
        QFile f(proc + QLatin1String(part));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << part;
        EXPECT_FALSE(f.readAll().contains(secret.toUtf8())) << part;
    }
    p.waitForFinished(30000);
    // The 3 second wait for a greeting runs out, which counts as a connection failure.
    EXPECT_EQ(p.exitCode(), 4);
}

TEST(Cli, NoPasswordAndNoTerminalIsAClearError)
{
    QTemporaryDir work;
    // No source of a password is left: the variable is unset, HOME is an empty folder and stdin
    // gives nothing. Exit 6 and not 4 shows that the client stops before it tries the port.
    const Result r = RunCli({"size", "ftp://bob@127.0.0.1:1/f"}, QString(), work.path());
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_TRUE(r.err.contains("no password for bob@127.0.0.1")) << r.err.toStdString();
}

} // namespace

namespace {

// A batch of many small files from a healthy server never fails, however
// short the time-out: each wait has the whole of it.
TEST(CliBatch, AThousandFilesWithTheShortestTimeOuts)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QStringList urls;
    for (int i = 0; i < 1000; ++i) {
        // Padded to four digits, so the names run from f0000.bin to f0999.bin and sort in the
        // order of the URLs.
        const QString name = QStringLiteral("f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        // Each file is one letter repeated, chosen by the index modulo 26; file 27 is filled with
        // 'b', for example.
        ASSERT_TRUE(server.addFile(name, QByteArray(4096, char('a' + i % 26))));
        urls << QStringLiteral("ftp://%1@%2:%3/%4")
                    .arg(server.user(), server.host())
                    .arg(server.port())
                    .arg(name);
    }
    for (const char *seconds : {"0.25", "0.5"}) {
        // A folder for each time-out, so the count of 1000 cannot include files from the run
        // before.
        const QString out = work.filePath(QStringLiteral("out") + QLatin1String(seconds));
        ASSERT_TRUE(QDir().mkpath(out));
        const Result r
            = RunCli(QStringList {"--quiet", "--timeout", seconds, "get"} << urls << "-o" << out,
                server.password(), work.path());
        EXPECT_EQ(r.exitCode, 0) << "--timeout " << seconds << ": " << r.err.toStdString();
        EXPECT_EQ(QDir(out).entryList(QDir::Files).size(), 1000) << "--timeout " << seconds;
        // Looks at the last file requested, which has to be complete and not merely present.
        EXPECT_EQ(QFileInfo(out + QStringLiteral("/f0999.bin")).size(), 4096);
    }
}

// FTP over TLS from the command line against vsftpd, which demands TLS on
// both connections and the control connection's session on every data one.
struct CliTlsCase
{
    // True limits the server to TLS 1.2; false leaves the limit off, and the test then expects
    // 1.3.
    bool tls12;
    bool active;
};

class CliTls : public ::testing::TestWithParam<CliTlsCase>
{
};

TEST_P(CliTls, GetAndPutWithTheCertificateTrusted)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    // The server alone is limited. The client gets no option for it and has to settle on the right
    // version by itself.
    tls.tls12Only = GetParam().tls12;
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {300000});
    QTemporaryDir work;
    const QString url
        = QStringLiteral("ftp://%1@%2:%3/").arg(server.user(), server.host()).arg(server.port());
    const QString sample = RealFtpServer::SampleName(300000);
    // Names the authority that signed the server's certificate, so the connection is trusted
    // without --insecure.
    QStringList common {"--tls", "--cacert", server.caFile()};
    if (GetParam().active)
        common << "--active";

    Result r = RunCli(common + QStringList {"-v", "get", url + sample, "-o", "copy.bin"},
        server.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(work.filePath("copy.bin")), Sha(server.localPath("/" + sample)));
    // The protocol is read from the client's log, which shows what was really negotiated.
    const QString protocol = GetParam().tls12 ? "TLSv1.2" : "TLSv1.3";
    EXPECT_TRUE(r.err.contains("* TLS control connection: " + protocol + ", cipher "))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(server.certificateFingerprint())) << r.err.toStdString();
    // The login went out encrypted, after AUTH TLS.
    EXPECT_LT(r.err.indexOf("> AUTH TLS"), r.err.indexOf("> USER")) << r.err.toStdString();

    // Uploads the file just fetched, so encrypted data connections are tested in both directions.
    r = RunCli(common + QStringList {"put", work.filePath("copy.bin"), url + "upload/"},
        server.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Sha(server.localPath("/upload/copy.bin")), Sha(work.filePath("copy.bin")));
}

INSTANTIATE_TEST_SUITE_P(Vsftpd, CliTls,
    ::testing::Values(CliTlsCase {false, false}, CliTlsCase {true, false}, CliTlsCase {false, true},
        CliTlsCase {true, true}),
    [](const auto &info) {
        // Both fields go into the name, so the four cases stay distinct, such as TLS12_active.
        return std::string(info.param.tls12 ? "TLS12" : "TLS13")
            + (info.param.active ? "_active" : "_passive");
    });

// ftps:// (implicit TLS); an untrusted certificate; --insecure; a server
// without TLS.
TEST(CliTlsFailures, ImplicitUntrustedInsecureAndPlain)
{
    RealFtpServer implicitServer(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    // With implicit TLS the encryption starts before the greeting, so the URL below uses the ftps
    // scheme and no --tls option is given.
    tls.implicitTls = true;
    implicitServer.setTls(tls);
    FIXTURES_START_SERVER(implicitServer, QList<qint64> {1000});
    QTemporaryDir work;
    const QString url = QStringLiteral("ftps://%1@%2:%3/%4")
                            .arg(implicitServer.user(), implicitServer.host())
                            .arg(implicitServer.port())
                            .arg(RealFtpServer::SampleName(1000));
    Result r = RunCli({"--cacert", implicitServer.caFile(), "get", url, "-o", "a.bin"},
        implicitServer.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // This success is the baseline: server, URL and password work, so the next failure comes from
    // the missing --cacert.
    EXPECT_EQ(Sha(work.filePath("a.bin")),
        Sha(implicitServer.localPath("/" + RealFtpServer::SampleName(1000))));

    r = RunCli({"get", url, "-o", "b.bin"}, implicitServer.password(), work.path());
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_TRUE(r.err.contains("not trusted")) << r.err.toStdString();
    // The message has to include the fingerprint, so a user can compare it with one obtained
    // elsewhere.
    EXPECT_TRUE(r.err.contains(implicitServer.certificateFingerprint())) << r.err.toStdString();

    r = RunCli({"--insecure", "get", url, "-o", "c.bin"}, implicitServer.password(), work.path());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The override works, but the user is told so, once per run.
    EXPECT_EQ(r.err.count("warning: --insecure"), 1) << r.err.toStdString();

    // A second server, started without TLS settings, answers AUTH TLS with an error.
    RealFtpServer plain(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(plain, QList<qint64> {1000});
    r = RunCli(
        {"--tls", "get",
            QStringLiteral("ftp://%1@%2:%3/x").arg(plain.user(), plain.host()).arg(plain.port()),
            "-o", "d.bin"},
        plain.password(), work.path());
    // The refusal ends the run as a server error. The client does not go on to log in unencrypted,
    // although the password given is the right one.
    EXPECT_EQ(r.exitCode, 8);
    EXPECT_TRUE(r.err.contains("AUTH TLS refused: 500 ")) << r.err.toStdString();
}

} // namespace
