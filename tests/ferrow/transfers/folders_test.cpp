// SPDX-License-Identifier: Apache-2.0
// Folders, the machine listing, features and modification times: each member
// against the scripted server (the exact lines sent, the answer or the
// failure's code, text and kind), and against pyftpdlib and vsftpd.
#include "transfersession.h"

#include "ferrow/core/listingformats.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <functional>
#include <gtest/gtest.h>

namespace {

using ferrow::FailureKind;
using fixtures::RealFtpServer;
using fixtures::ScriptedFtpServer;
using transfertest::ReadAll;
using transfertest::ScriptedSession;

// FeatTwice asks for the features two times on one connection, to show whether the first answer is
// kept.
enum class Op { Mkd, Rmd, Mlsd, Mlst, Feat, FeatTwice, Mdtm, Mfmt };

// Rows fill this by position, so a row that needs a late member must spell out the ones before it:
// the closing "0, 2" of MkdNotAnswered is utf8Names 0 and timeOut 2.
struct MemberCase
{
    const char *name;
    Op op;
    const char *path; // the folder or file argument
    // Checked before anything is sent. 20230229000000 has the right form, yet it is refused
    // because 2023 has no 29 February.
    const char *time; // MFMT's time
    std::function<void(ScriptedFtpServer &)> script; // after the login
    // Compared as a whole, so an extra, missing or reordered line fails the row. An empty list
    // demands that nothing was sent after the login. The changing argument of PORT is written as
    // "PORT *".
    QStringList wire; // every line after PASS
    bool ok;
    // Checked on failure too: a member that fails must leave its output empty.
    const char *out; // Entry, ModifiedTime, the features, or the listing file's bytes
    // Success rows rely on these defaults, since kind and command are checked in every row.
    FailureKind kind = FailureKind::None;
    const char *command = "";
    const char *code = nullptr; // of the store, when it fails
    const char *text = nullptr;
    // With 2 the engine sends FEAT during the login, so the row's script must answer it before any
    // other command.
    qint16 utf8Names = 0;
    qint16 timeOut = 8;
    // When false the row runs on an engine that never connected, and the transcript has no login
    // lines to cut off.
    bool connect = true;
};

void PrintTo(const MemberCase &c, std::ostream *os)
{
    *os << c.name;
}

// Must stay a named constant defined above the table: the Mlsd row keeps a bare pointer into it.
// The listing file has to hold exactly these bytes, with the "cdir" line and the fraction of a
// second untouched.
const QByteArray MlsdBody = "type=cdir;modify=20240102030405; .\r\n"
                            "type=file;size=5;modify=20240102030405.5; a b.txt\r\n"
                            "type=dir;modify=20231231235959; sub\r\n";

// The caller gives the feature lines with their own line ends, because sendRaw sends the bytes as
// they are. Returning the server lets a row go on with the command that follows FEAT.
ScriptedFtpServer &Feat(ScriptedFtpServer &s, const char *features)
{
    return s.expect("FEAT").sendRaw(QByteArray("211-Features:\r\n") + features + "211 End\r\n");
}

// Rows with no script and an empty wire list are refused by the engine itself before anything goes
// out; the others show how each reply turns into a result, code, text and kind.
const MemberCase MemberCases[] = {
    {"MkdRelativeWithBlank", Op::Mkd, "upload/with space", "",
        [](ScriptedFtpServer &s) {
            // The blank is sent as it is, without quotes: the path is the whole rest of the line.
            s.expect("MKD upload/with space").reply("257 \"/upload/with space\" created");
        },
        {"MKD upload/with space"}, true, ""},
    {"MkdAbsolute", Op::Mkd, "/upload/a/b", "",
        [](ScriptedFtpServer &s) { s.expect("MKD /upload/a/b").reply("257 \"/upload/a/b\""); },
        {"MKD /upload/a/b"}, true, ""},
    {"MkdExisting", Op::Mkd, "upload", "",
        [](ScriptedFtpServer &s) { s.expect("MKD upload").reply("550 File exists"); },
        {"MKD upload"}, false, "", FailureKind::ServerRefusal, "MKD", "550", "MKD command failed."},
    {"MkdNotAnswered", Op::Mkd, "x", "",
        [](ScriptedFtpServer &s) { s.expect("MKD x").staySilent(); }, {"MKD x"}, false, "",
        FailureKind::TimedOut, "MKD", "500", "Timed out on MKD command.", 0, 2},
    {"MkdLineBreak", Op::Mkd, "x\r\nDELE y", "", nullptr, {}, false, "",
        FailureKind::InvalidArgument, "", "500"},
    {"MkdNothingNamed", Op::Mkd, "", "", nullptr, {}, false, "", FailureKind::InvalidArgument,
        "MKD", "500", "MKD refused: no folder named."},
    {"MkdNotConnected", Op::Mkd, "x", "", nullptr, {}, false, "", FailureKind::Network, "MKD",
        "500", "MKD not sent: Not Connected.", 0, 8, false},
    {"Rmd", Op::Rmd, "/upload/old", "",
        [](ScriptedFtpServer &s) { s.expect("RMD /upload/old").reply("250 Removed"); },
        {"RMD /upload/old"}, true, ""},
    {"RmdNotEmpty", Op::Rmd, "full", "",
        [](ScriptedFtpServer &s) { s.expect("RMD full").reply("550 Directory not empty"); },
        {"RMD full"}, false, "", FailureKind::ServerRefusal, "RMD", "550", "RMD command failed."},
    {"Mlsd", Op::Mlsd, "/upload", "",
        [](ScriptedFtpServer &s) {
            // The engine is in active mode here, so it sends PORT and the server opens the data
            // connection. The listing ends when that connection closes, and the 226 then confirms
            // it.
            s.expect("TYPE A")
                .reply("200 Type A")
                .expectPrefix("PORT ")
                .reply("200 PORT ok")
                .expect("MLSD /upload")
                .reply("150 Opening")
                .dataConnect()
                .dataSend(MlsdBody)
                .dataClose()
                .reply("226 Done");
        },
        {"TYPE A", "PORT *", "MLSD /upload"}, true, MlsdBody.constData()},
    {"MlsdRefused", Op::Mlsd, "", "",
        [](ScriptedFtpServer &s) {
            // With an empty path the command is a bare MLSD, with no blank after it. The refusal
            // comes in place of the 150, so no data connection is opened and the listing file must
            // read as empty.
            s.expect("TYPE A")
                .reply("200 Type A")
                .expectPrefix("PORT ")
                .reply("200 PORT ok")
                .expect("MLSD")
                .reply("500 Unknown command.");
        },
        {"TYPE A", "PORT *", "MLSD"}, false, "", FailureKind::ServerRefusal, "MLSD", "500",
        "MLSD command failed."},
    {"Mlst", Op::Mlst, "/upload/a b.txt", "",
        [](ScriptedFtpServer &s) {
            // The entry is the middle line of the reply, marked by a leading blank. The caller
            // gets it without that blank and without the line end, but with the blank inside the
            // file name kept.
            s.expect("MLST /upload/a b.txt")
                .sendRaw("250-Listing /upload/a b.txt\r\n"
                         " type=file;size=5;modify=20240102030405; /upload/a b.txt\r\n"
                         "250 End\r\n");
        },
        {"MLST /upload/a b.txt"}, true, "type=file;size=5;modify=20240102030405; /upload/a b.txt"},
    {"MlstWithoutEntry", Op::Mlst, "f", "",
        [](ScriptedFtpServer &s) { s.expect("MLST f").reply("250 Nothing to say"); }, {"MLST f"},
        false, "", FailureKind::Protocol, "MLST", "500", "MLST answered without an entry line."},
    {"MlstMissing", Op::Mlst, "f", "",
        [](ScriptedFtpServer &s) { s.expect("MLST f").reply("550 No such file"); }, {"MLST f"},
        false, "", FailureKind::ServerRefusal, "MLST", "550", "MLST command failed."},
    {"Features", Op::Feat, "", "",
        [](ScriptedFtpServer &s) {
            // The first and last lines of the reply are dropped and the rest joined by line feeds,
            // with none at the end. MFMT comes without the usual leading blank and must still be
            // taken; the facts after MLST stay with it.
            Feat(s, " MDTM\r\n MLST type*;size*;modify*;\r\nMFMT\r\n UTF8\r\n");
        },
        {"FEAT"}, true, "MDTM\nMLST type*;size*;modify*;\nMFMT\nUTF8"},
    // Asked once per connection: the second call sends nothing.
    {"FeaturesKept", Op::FeatTwice, "", "", [](ScriptedFtpServer &s) { Feat(s, " MDTM\r\n"); },
        {"FEAT"}, true, "MDTM"},
    // The login's FEAT (Utf8Names 2) is the one kept.
    {"FeaturesOfTheLogin", Op::FeatTwice, "", "",
        [](ScriptedFtpServer &s) { Feat(s, " MDTM\r\n REST STREAM\r\n"); }, {"FEAT"}, true,
        "MDTM\nREST STREAM", FailureKind::None, "", nullptr, nullptr, 2},
    {"FeaturesRefused", Op::FeatTwice, "", "",
        [](ScriptedFtpServer &s) { s.expect("FEAT").reply("500 Unknown command."); }, {"FEAT"},
        true, ""},
    {"FeaturesNotAnswered", Op::Feat, "", "",
        [](ScriptedFtpServer &s) { s.expect("FEAT").staySilent(); }, {"FEAT"}, false, "",
        FailureKind::TimedOut, "FEAT", "500", "Timed out on FEAT command.", 0, 2},
    {"Mdtm", Op::Mdtm, "/upload/a b.txt", "",
        [](ScriptedFtpServer &s) { s.expect("MDTM /upload/a b.txt").reply("213 20240102030405"); },
        {"MDTM /upload/a b.txt"}, true, "20240102030405"},
    {"MdtmWithFraction", Op::Mdtm, "f", "",
        [](ScriptedFtpServer &s) { s.expect("MDTM f").reply("213 19991231235958.250"); },
        {"MDTM f"}, true, "19991231235958"},
    {"MdtmUnreadable", Op::Mdtm, "f", "",
        [](ScriptedFtpServer &s) { s.expect("MDTM f").reply("213 yesterday"); }, {"MDTM f"}, false,
        "", FailureKind::Protocol, "MDTM", "500", "MDTM answered without a usable time."},
    {"MdtmMissing", Op::Mdtm, "f", "",
        [](ScriptedFtpServer &s) { s.expect("MDTM f").reply("550 No such file"); }, {"MDTM f"},
        false, "", FailureKind::ServerRefusal, "MDTM", "550", "MDTM command failed."},
    {"Mfmt", Op::Mfmt, "/upload/a b.txt", "20240102030405",
        [](ScriptedFtpServer &s) {
            // The engine asks FEAT before its first MFMT and sends the command only when the
            // answer lists it, so both lines are on the wire.
            Feat(s, " MFMT\r\n MDTM\r\n")
                .expect("MFMT 20240102030405 /upload/a b.txt")
                .reply("213 Modify=20240102030405; /upload/a b.txt");
        },
        {"FEAT", "MFMT 20240102030405 /upload/a b.txt"}, true, ""},
    {"MfmtRefused", Op::Mfmt, "f", "20240102030405",
        [](ScriptedFtpServer &s) {
            // Here MFMT is listed and sent, so the server's own 550 is reported. In the rows where
            // FEAT does not offer it, the code is the engine's 502 and no MFMT line is on the
            // wire.
            Feat(s, " MFMT\r\n").expect("MFMT 20240102030405 f").reply("550 Not allowed");
        },
        {"FEAT", "MFMT 20240102030405 f"}, false, "", FailureKind::ServerRefusal, "MFMT", "550",
        "MFMT command failed."},
    {"MfmtNotListed", Op::Mfmt, "f", "20240102030405",
        [](ScriptedFtpServer &s) { Feat(s, " MDTM\r\n SIZE\r\n"); }, {"FEAT"}, false, "",
        FailureKind::ServerRefusal, "MFMT", "502",
        "MFMT not sent: the server does not list it in FEAT."},
    {"MfmtFeaturesRefused", Op::Mfmt, "f", "20240102030405",
        [](ScriptedFtpServer &s) { s.expect("FEAT").reply("502 No FEAT"); }, {"FEAT"}, false, "",
        FailureKind::ServerRefusal, "MFMT", "502",
        "MFMT not sent: the server does not list it in FEAT."},
    {"MfmtMalformedTime", Op::Mfmt, "f", "2024-01-02 03:04", nullptr, {}, false, "",
        FailureKind::InvalidArgument, "MFMT", "500",
        "MFMT refused: the time \"2024-01-02 03:04\" is not of the form YYYYMMDDHHMMSS."},
    {"MfmtImpossibleTime", Op::Mfmt, "f", "20230229000000", nullptr, {}, false, "",
        FailureKind::InvalidArgument, "MFMT", "500"},
};

// Runs one row against its own scripted session and keeps what the member handed back, so that a
// single test body can judge all operations.
class EngineMember : public ::testing::TestWithParam<MemberCase>
{
protected:
    ScriptedSession s;
    // Stays empty for operations that return no text, which matches the empty string in their
    // rows.
    QString out;

    bool run(const MemberCase &c)
    {
        QString path = QString::fromLatin1(c.path);
        QString time = QString::fromLatin1(c.time);
        QString file = s.path(QStringLiteral("listing"));
        switch (c.op) {
        case Op::Mkd:
            return s.engine->MakeDirectory(path);
        case Op::Rmd:
            return s.engine->RemoveDirectory(path);
        case Op::Mlsd: {
            const bool ok = s.engine->MachineListing(path, file);
            // Read whether or not the call succeeded, so that a refused listing can be shown to
            // leave no bytes behind.
            out = QString::fromLatin1(ReadAll(file));
            return ok;
        }
        case Op::Mlst:
            return s.engine->MachineEntry(path, out);
        case Op::FeatTwice:
            out = s.engine->Features();
            // The first call must succeed by itself, as its text is overwritten by the second one
            // below. A second FEAT on the wire would then fail the row's line check.
            EXPECT_EQ(s.engine->GetLastErrorKind(), 0);
            [[fallthrough]];
        case Op::Feat:
            out = s.engine->Features();
            // Features returns text and not a success flag, and an empty text is also a valid
            // answer, as when the server refuses FEAT. Only the kind tells whether it failed.
            return s.engine->GetLastErrorKind() == 0;
        case Op::Mdtm:
            // The time comes back as fourteen digits: a reply of 19991231235958.250 gives
            // 19991231235958, with the fraction cut off.
            return s.engine->GetModificationTime(path, out);
        case Op::Mfmt:
            return s.engine->SetModificationTime(path, time);
        }
        return false;
    }
};

TEST_P(EngineMember, SendsItsLinesAndReports)
{
    const MemberCase &c = GetParam();
    // The script is queued before connecting, because the server may need its steps as soon as the
    // login is over.
    if (c.script)
        c.script(s.server);
    // Must come before the connect: it decides whether the login itself asks FEAT.
    s.engine->SetUtf8Names(c.utf8Names);
    if (c.connect)
        ASSERT_TRUE(s.connect(c.timeOut)) << s.text().toStdString();
    const bool ok = run(c);
    EXPECT_EQ(ok, c.ok) << s.code().toStdString() << ' ' << s.text().toStdString();
    // Compared as std::string against the row's text, so a null and an empty QString count as the
    // same.
    EXPECT_EQ(out.toStdString(), c.out);
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(c.kind)) << s.text().toStdString();
    EXPECT_EQ(s.engine->GetLastErrorCommand().toStdString(), c.command);
    if (c.code)
        EXPECT_EQ(s.code().toStdString(), c.code);
    if (c.text)
        EXPECT_EQ(s.text().toStdString(), c.text);
    EXPECT_FALSE(s.server.failed()) << s.server.failure().toStdString();

    // Drops USER and PASS, the first two lines of a connected session. A FEAT sent by the login
    // comes after them and so stays in the comparison.
    QStringList wire = s.server.transcript().mid(c.connect ? 2 : 0);
    for (QString &line : wire) {
        // The argument of PORT holds the port the engine listens on, which differs from run to
        // run, so only the command is compared.
        if (line.startsWith(QStringLiteral("PORT ")))
            line = QStringLiteral("PORT *");
    }
    EXPECT_EQ(wire, c.wire);
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineMember, ::testing::ValuesIn(MemberCases),
    [](const auto &info) { return std::string(info.param.name); });

// A new connection asks FEAT again: what a server offers may have changed.
TEST(EngineFeatures, AskedAgainAfterConnect)
{
    ScriptedSession s;
    // The session provides the first login by itself; the one for the second connection has to be
    // queued here, after the wait for it.
    Feat(s.server, " MDTM\r\n")
        .awaitNextConnection()
        .login(transfertest::ScriptUser, transfertest::ScriptPassword);
    // A different list from the first one, so an answer kept over from the old connection would
    // show.
    Feat(s.server, " MFMT\r\n");
    ASSERT_TRUE(s.connect());
    EXPECT_EQ(s.engine->Features(), QStringLiteral("MDTM"));
    s.engine->Disconnect();
    ASSERT_TRUE(s.connect());
    // The same engine object is used throughout, so this passes only if the kept features were
    // dropped between the two connections.
    EXPECT_EQ(s.engine->Features(), QStringLiteral("MFMT"));
    // Makes sure that the script was played to its end, the second FEAT included.
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

// ---- real servers ----

class RealFolders : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    // Built from the test's parameter, so the same test bodies run once for each kind of server.
    RealFtpServer server {GetParam()};
    transfertest::Placed engine;
    QTemporaryDir dir;

    bool connect()
    {
        // Data connections are opened by the engine here, unlike in the scripted rows, where PORT
        // makes the server open them.
        engine->SetPassiveMode(true);
        return transfertest::ConnectTo(
            *engine, server.host(), server.port(), server.user(), server.password(), 40);
    }
    std::string why()
    {
        return (engine->GetLastErrorCode() + QChar(' ') + engine->GetLastErrorString())
            .toStdString();
    }
    // Tells apart the expectations that differ: of the two servers only pyftpdlib offers MFMT,
    // MLSD and MLST.
    bool pyftpdlib() const { return GetParam() == RealFtpServer::Kind::Pyftpdlib; }
};

TEST_P(RealFolders, MakeAndRemoveFolders)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why();
    // A relative path counts from the folder the login lands in. The check below finds it under
    // the server's root, so that is where this user starts.
    QString relative = QStringLiteral("upload/with space");
    ASSERT_TRUE(engine->MakeDirectory(relative)) << why();
    // Looks at the server's disk, so a success reply alone is not enough.
    EXPECT_TRUE(QFileInfo(server.localPath("/upload/with space")).isDir());
    QString absolute = QStringLiteral("/upload/with space/inner");
    ASSERT_TRUE(engine->MakeDirectory(absolute)) << why();
    EXPECT_TRUE(QFileInfo(server.localPath("/upload/with space/inner")).isDir());

    // An existing folder is refused with the server's code.
    EXPECT_FALSE(engine->MakeDirectory(absolute));
    // The codes are the server's, while the text is the engine's own wording, which keeps it the
    // same for both servers.
    EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
    EXPECT_EQ(engine->GetLastErrorCode(), QStringLiteral("550"));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("MKD command failed."));
    // A folder that is not empty is not removed.
    EXPECT_FALSE(engine->RemoveDirectory(relative));
    // The refusal comes from the server because "inner" still exists inside; the engine does not
    // empty a folder for the caller.
    EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
    EXPECT_EQ(engine->GetLastErrorCommand(), QStringLiteral("RMD"));

    // The inner folder has to go first, since the outer one can be removed only once it is empty.
    EXPECT_TRUE(engine->RemoveDirectory(absolute)) << why();
    EXPECT_TRUE(engine->RemoveDirectory(relative)) << why();
    EXPECT_FALSE(QFileInfo::exists(server.localPath("/upload/with space")));
}

TEST_P(RealFolders, FeaturesAndTimes)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/t.txt"), "hello"));
    // Given in UTC because FTP reports modification times in UTC, and in whole seconds, so that
    // the comparison can be exact in whatever time zone the test runs.
    const QDateTime stamp(QDate(2021, 6, 7), QTime(8, 9, 10), Qt::UTC);
    {
        // setFileTime needs an open file. The block closes it again before the server is asked, so
        // no later write or close can move the time.
        QFile file(server.localPath("/upload/t.txt"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(connect()) << why();
    // The features come as one text with a line feed between them, so splitting gives one entry
    // for each.
    const QStringList features = engine->Features().split(QChar('\n'));
    EXPECT_TRUE(features.contains(QStringLiteral("MDTM"))) << features.join('|').toStdString();
    EXPECT_EQ(features.contains(QStringLiteral("MFMT")), pyftpdlib());
    // MLST is followed by its list of facts, so it cannot be looked up as a whole line the way
    // MDTM is. The blank in the pattern demands that something follows the name.
    EXPECT_EQ(
        features.filter(QRegularExpression(QStringLiteral("^MLST "))).size(), pyftpdlib() ? 1 : 0);

    QString path = QStringLiteral("/upload/t.txt"), time;
    ASSERT_TRUE(engine->GetModificationTime(path, time)) << why();
    // The digits are the stamp set above, 2021-06-07 08:09:10, with no shift for a local time
    // zone.
    EXPECT_EQ(time, QStringLiteral("20210607080910"));

    QString newTime = QStringLiteral("20200102030405");
    if (pyftpdlib()) {
        ASSERT_TRUE(engine->SetModificationTime(path, newTime)) << why();
        // Checked on the disk first and then through the engine, so an error that cancels itself
        // out between setting and reading cannot pass.
        EXPECT_EQ(QFileInfo(server.localPath("/upload/t.txt")).lastModified().toUTC(),
            QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC));
        ASSERT_TRUE(engine->GetModificationTime(path, time)) << why();
        EXPECT_EQ(time, newTime);
    } else {
        EXPECT_FALSE(engine->SetModificationTime(path, newTime));
        EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
        // The 502 comes from the engine: the feature list lacks MFMT, so the command is not sent
        // and the file keeps its old time.
        EXPECT_EQ(engine->GetLastErrorCode(), QStringLiteral("502"));
        EXPECT_EQ(QFileInfo(server.localPath("/upload/t.txt")).lastModified().toUTC(), stamp);
    }

    QString missing = QStringLiteral("/upload/none");
    EXPECT_FALSE(engine->GetModificationTime(missing, time));
    EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
    // This one is the server's own code, and it must be reported whichever branch ran before.
    EXPECT_EQ(engine->GetLastErrorCode(), QStringLiteral("550"));
}

TEST_P(RealFolders, MachineListingAndEntry)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile(QStringLiteral("upload/a b.txt"), "12345"));
    // Gives the listing a folder next to the file, so that both kinds of entry are covered.
    ASSERT_TRUE(QDir(server.root()).mkpath(QStringLiteral("upload/sub")));
    ASSERT_TRUE(connect()) << why();
    QString folder = QStringLiteral("/upload"), file = dir.filePath(QStringLiteral("mlsd"));
    QString path = QStringLiteral("/upload/a b.txt"), entry;
    // The refusals are tested as well: a server without these commands must give a clean failure
    // and leave the connection usable.
    if (!pyftpdlib()) {
        // vsftpd has neither: each is refused with the server's code.
        EXPECT_FALSE(engine->MachineListing(folder, file));
        EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
        EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("MLSD command failed."));
        EXPECT_FALSE(engine->MachineEntry(path, entry));
        EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
        EXPECT_EQ(engine->GetLastErrorCommand(), QStringLiteral("MLST"));
        // The connection goes on.
        QString time;
        // A further command on the same connection must still get its own answer, which shows that
        // the refused MLSD left no reply behind.
        EXPECT_TRUE(engine->GetModificationTime(path, time)) << why();
        return;
    }
    ASSERT_TRUE(engine->MachineListing(folder, file)) << why();
    // A QMap keeps its keys sorted, so the comparison below does not depend on the order in which
    // the server lists the folder.
    QMap<QByteArray, ferrow::RemoteEntry> listed;
    for (const QByteArray &line : ReadAll(file).split('\n')) {
        // Lines that yield no entry are passed over, such as the empty piece that split leaves
        // after the last line feed.
        if (const auto e = ferrow::ParseMachineEntry(line))
            listed.insert(e->name, *e);
    }
    // Must stop the test when it fails: operator[] below would add a default entry for a missing
    // name and the later checks would mislead. It also demands that nothing but these two names is
    // listed.
    ASSERT_EQ(listed.keys(), (QList<QByteArray> {"a b.txt", "sub"}));
    EXPECT_EQ(listed["a b.txt"].kind, ferrow::EntryKind::File);
    // The five bytes of "12345" written above.
    EXPECT_EQ(listed["a b.txt"].size, 5);
    EXPECT_TRUE(listed["a b.txt"].exactTime);
    // Compared in whole seconds, because the file's time on disk may carry a fraction that the
    // listing does not.
    EXPECT_EQ(listed["a b.txt"].modified.toSecsSinceEpoch(),
        QFileInfo(server.localPath("/upload/a b.txt")).lastModified().toSecsSinceEpoch());
    EXPECT_EQ(listed["sub"].kind, ferrow::EntryKind::Folder);

    ASSERT_TRUE(engine->MachineEntry(path, entry)) << why();
    const auto e = ferrow::ParseMachineEntry(entry.toLatin1());
    ASSERT_TRUE(e.has_value()) << entry.toStdString();
    EXPECT_EQ(e->kind, ferrow::EntryKind::File);
    EXPECT_EQ(e->size, 5);
    // Only the end is compared, so the entry may name the file alone or with its full path.
    EXPECT_TRUE(e->name.endsWith("a b.txt")) << e->name.constData();
}

// Each test above runs for every kind the fixture lists, and the printer turns the kind into the
// last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Servers, RealFolders, ::testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

} // namespace
