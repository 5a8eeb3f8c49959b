// SPDX-License-Identifier: Apache-2.0
// Names beyond ASCII: the bytes each Utf8Names mode puts on the wire and takes
// from replies, against the scripted server (byte for byte) and against
// vsftpd and pyftpdlib.
#include "transfersession.h"

#include "fixtures/rawpaths.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using fixtures::ScriptedFtpServer;
using transfertest::Placed;
using transfertest::ReadAll;
using transfertest::WriteAll;

const QString Ete = QString::fromUtf8("\u00e9t\u00e9 r\u00e9sum\u00e9 \u65e5\u672c.txt");
// U+1F680 lies above U+FFFF: two UTF-16 units in a QString, four bytes (F0 9F 9A 80) in UTF-8.
const QString Rocket = QString::fromUtf8("launch \U0001F680.bin");

// Turns each byte into the character of the same value, so raw bytes can be written into a QString
// script: the UTF-8 bytes C3 A9 become the two characters U+00C3 U+00A9. The result is also what a
// client shows when it reads a reply one byte per character.
QString Wire(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

// The mode has to be set before connecting, because mode 2 sends its FEAT as part of the connect.
bool Connect(ferrow::engine &e, const ScriptedFtpServer &server, qint16 mode)
{
    e.SetUtf8Names(mode);
    return transfertest::ConnectTo(e, server.host(), server.port(), "alice", "pw", 12);
}

// Hands Execute a copy of the command and drops its result, so a failed command shows up only as a
// reply text that does not match.
QString Exec(ferrow::engine &e, const QString &command)
{
    QString c = command, response;
    e.Execute(c, response);
    return response;
}

struct FeatCase
{
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *label;
    // Sent in this order. A reply opened with "211-" runs on until a line starting with "211 ", so
    // the list has to end with such a line.
    QList<QByteArray> featReply;
    // The outcome expected of the client, set by hand; it selects both the scripted exchange and
    // the text compared at the end.
    bool utf8;
};

class AutomaticMode : public ::testing::TestWithParam<FeatCase>
{
};

// Mode 2 asks FEAT once after login; only a server listing UTF8 gets
// OPTS UTF8 ON and UTF-8 from then on.
TEST_P(AutomaticMode, AsksFeatOnceAndFollowsIt)
{
    const FeatCase &c = GetParam();
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("FEAT");
    for (const QByteArray &line : c.featReply)
        server.reply(line);
    if (c.utf8)
        server.expect("OPTS UTF8 ON").reply("200 Always in UTF8 mode.");
    const QByteArray cwd = c.utf8 ? Ete.toUtf8() : Ete.toLatin1();
    // A name no single byte holds goes out as UTF-8 or not at all.
    server.expect(QStringLiteral("CWD ") + Wire(cwd))
        .reply("250 ok")
        .expect(QStringLiteral("PWD"))
        .reply("257 \"/" + Ete.toUtf8() + "\" is the current directory");
    Placed p;
    ASSERT_TRUE(Connect(*p, server, 2)) << p->GetLastErrorString().toStdString();
    QString responses;
    // Connected after the login, so it collects only the replies to CWD and PWD.
    QObject::connect(p.e, &ferrow::engine::ServerResponse, [&](QString &r) { responses += r; });
    EXPECT_TRUE(Exec(*p, QStringLiteral("CWD ") + Ete).startsWith("250"));
    const QString pwd = Exec(*p, QStringLiteral("PWD"));
    ASSERT_TRUE(server.waitDone()) << server.failure().toStdString();

    // The whole conversation is compared, so a second FEAT, or an OPTS after a refusal, would fail
    // here too.
    QByteArray expected = "USER alice\r\nPASS pw\r\nFEAT\r\n";
    if (c.utf8)
        expected += "OPTS UTF8 ON\r\n";
    expected += "CWD " + cwd + "\r\nPWD\r\n";
    EXPECT_EQ(server.rawReceived(), expected);
    const QString shown = c.utf8 ? Ete : Wire(Ete.toUtf8());
    EXPECT_EQ(pwd, QStringLiteral("257 \"/") + shown + "\" is the current directory\r\n");
    EXPECT_TRUE(responses.contains(shown));
}

// The lower-case entry shows that the feature is matched without regard to case, and the 500 that
// a refused FEAT does not fail the connect.
INSTANTIATE_TEST_SUITE_P(Feat, AutomaticMode,
    ::testing::Values(
        FeatCase {"utf8_listed", {"211-Features:", " MDTM", " UTF8", "211 End"}, true},
        FeatCase {"utf8_lower_case", {"211-Features:", " utf8", "211 End"}, true},
        FeatCase {"utf8_not_listed", {"211-Features:", " MDTM", " SIZE", "211 End"}, false},
        FeatCase {"feat_unknown", {"500 FEAT not understood"}, false}),
    [](const ::testing::TestParamInfo<FeatCase> &info) { return std::string(info.param.label); });

// The script takes FEAT, answers nothing and waits for the client to close, so the engine must
// both report the time-out and drop the connection. The parameterised tests run as
// Feat/AutomaticMode, which leaves the plain suite name free for this one.
TEST(AutomaticMode, AServerSilentOnFeatFailsTheConnectClearly)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("FEAT").expectClientClose();
    Placed p;
    p->SetUtf8Names(2);
    ASSERT_FALSE(transfertest::ConnectTo(*p, server.host(), server.port(), "alice", "pw", 4));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Timed out on FEAT command."));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
}

// Mode 1 from the first byte: the login is UTF-8, and a reply that is not
// valid UTF-8 is taken one byte per character.
TEST(AlwaysUtf8, SendsUtf8AndKeepsInvalidRepliesByteForByte)
{
    const QString user = QString::fromUtf8("j\u00fcrgen");
    ScriptedFtpServer server;
    // E9 opens a three-byte sequence in UTF-8 and "t" cannot continue it, so the first PWD reply
    // is invalid. The second is valid again and shows that one bad reply does not switch UTF-8 off
    // for the connection.
    server.reply("220 \xC3\xA9t\xC3\xA9 ready")
        .expect(QStringLiteral("USER ") + Wire(user.toUtf8()))
        .reply("331 password please")
        .expect("PASS pw")
        .reply("230 logged in")
        .expect(QStringLiteral("PWD"))
        .reply("257 \"/\xE9t\xE9\" is the current directory")
        .expect(QStringLiteral("PWD"))
        .reply("257 \"/\xF0\x9F\x9A\x80\" is the current directory");
    Placed p;
    QStringList responses;
    // Connected before the login, unlike in the FEAT test, so that the greeting is caught as well.
    QObject::connect(p.e, &ferrow::engine::ServerResponse, [&](QString &r) { responses << r; });
    p->SetUtf8Names(1);
    ASSERT_TRUE(transfertest::ConnectTo(*p, server.host(), server.port(), user, "pw", 12))
        << p->GetLastErrorString().toStdString();
    EXPECT_EQ(
        Exec(*p, "PWD"), QStringLiteral("257 \"/\u00e9t\u00e9\" is the current directory\r\n"));
    EXPECT_EQ(Exec(*p, "PWD"),
        QStringLiteral("257 \"/") + QString::fromUtf8("\U0001F680")
            + "\" is the current directory\r\n");
    ASSERT_TRUE(server.waitDone()) << server.failure().toStdString();
    // Guards first(), which must not be called on an empty list.
    ASSERT_GE(responses.size(), 1);
    EXPECT_EQ(responses.first(), QString::fromUtf8("220 \u00e9t\u00e9 ready\r\n"));
    // Neither FEAT nor OPTS appears: mode 1 does not ask the server.
    EXPECT_EQ(server.rawReceived(), "USER j\xC3\xBCrgen\r\nPASS pw\r\nPWD\r\nPWD\r\n");
}

// The size look-up by listing compares the listing's bytes with the name's
// bytes in the encoding in use.
TEST(Utf8Listing, SizeFromTheListingMatchesTheNameInItsEncoding)
{
    for (const qint16 mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // Mode 2 counts as UTF-8 here because the script below lists UTF8 in its FEAT reply.
        const bool utf8 = mode != 0;
        ScriptedFtpServer server;
        server.login("alice", "pw");
        if (mode == 2)
            server.expect("FEAT")
                .reply("211-Features:")
                .reply(" UTF8")
                .reply("211 End")
                .expect("OPTS UTF8 ON")
                .reply("200 ok");
        // One byte per character holds no Japanese: mode 0 looks for a Latin-1 name.
        const QString text = utf8 ? Ete : QString::fromUtf8("\u00e9t\u00e9.txt");
        const QByteArray name = utf8 ? text.toUtf8() : text.toLatin1();
        const QByteArray other = utf8 ? Wire(text.toUtf8()).toUtf8() : text.toUtf8();
        // The 502 to SIZE is what sends the client to the listing.
        server.expect("TYPE I")
            .reply("200 Type I")
            .expect(QStringLiteral("SIZE ") + Wire(name))
            .reply("502 SIZE not implemented")
            .expect("TYPE A")
            .reply("200 Type A")
            .expectPrefix("PORT ")
            .reply("200 PORT ok")
            .expect("LIST")
            .reply("150 Here comes the listing")
            .dataConnect()
            .dataSend("-rw-r--r-- 1 o g 41 Jan 9 14:05 " + name
                + "\r\n"
                  "-rw-r--r-- 1 o g 99 Jan 9 14:05 "
                + other + "\r\n")
            .dataClose()
            .reply("226 Listing sent");
        Placed p;
        ASSERT_TRUE(Connect(*p, server, mode)) << p->GetLastErrorString().toStdString();
        QString dir, file = text;
        // 41 belongs to the name in the right encoding; 99 would mean the decoy was matched.
        EXPECT_EQ(p->GetRemoteFileSize(dir, file), 41);
        EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    }
}

// ---- real servers ----

using fixtures::RawExists;
using fixtures::RawRead;

struct RealCase
{
    RealFtpServer::Kind kind;
    qint16 mode;
};

// Each test sets the server's options, starts it and only then calls connect(); constructing the
// fixture does not start the server.
class RealNames : public ::testing::TestWithParam<RealCase>
{
protected:
    RealFtpServer server {GetParam().kind};
    // Declared after the server, so it is destroyed first, while the server object still exists.
    Placed engine;
    QTemporaryDir dir;

    bool connect()
    {
        engine->SetUtf8Names(GetParam().mode);
        return transfertest::ConnectTo(
            *engine, server.host(), server.port(), server.user(), server.password(), 40);
    }
    QString why() { return engine->GetLastErrorCode() + QChar(' ') + engine->GetLastErrorString(); }
};

// Takes each name through upload, size, download, rename and delete, looking at the server's disk
// by raw bytes in between. That way an encoding error made the same way in both directions cannot
// cancel itself out.
TEST_P(RealNames, EveryMethodTakesTheNameAsUtf8)
{
    server.setUtf8Filesystem(true);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(connect()) << why().toStdString();
    int serial = 0;
    for (const QString &name : {Ete, Rocket}) {
        SCOPED_TRACE(name.toStdString());
        // The content differs for each name, so a file left from the earlier round could not pass
        // for this one.
        const QByteArray content = "bytes of " + name.toUtf8() + QByteArray::number(++serial);
        const QString source = dir.filePath(QStringLiteral("source.bin"));
        ASSERT_TRUE(WriteAll(source, content));
        QString upload = RealFtpServer::uploadFolder(), none, n = name, s = source;
        bool binary = false;
        ASSERT_TRUE(engine->PutFile(upload, n, s, binary)) << why().toStdString();
        EXPECT_EQ(RawRead(server.rawLocalPath("/upload/" + name.toUtf8())), content);

        EXPECT_EQ(engine->GetRemoteFileSize(upload, n), content.size());
        QString back = dir.filePath(name);
        ASSERT_TRUE(engine->GetFile(upload, n, back, binary)) << why().toStdString();
        EXPECT_EQ(ReadAll(back), content);

        QString renamed = QString::fromUtf8("\u00fcber ") + name;
        ASSERT_TRUE(engine->Rename(upload, n, renamed)) << why().toStdString();
        EXPECT_FALSE(RawExists(server.rawLocalPath("/upload/" + name.toUtf8())));
        EXPECT_EQ(RawRead(server.rawLocalPath("/upload/" + renamed.toUtf8())), content);
        ASSERT_TRUE(engine->KillFile(upload, renamed)) << why().toStdString();
        EXPECT_FALSE(RawExists(server.rawLocalPath("/upload/" + renamed.toUtf8())));
    }

    // The reply to PWD in a folder of such a name reads as the name.
    const QString folder = Ete + QChar(' ') + Rocket;
    QString command = QStringLiteral("MKD /upload/") + folder, reply;
    ASSERT_TRUE(engine->Execute(command, reply));
    ASSERT_TRUE(reply.startsWith("257")) << reply.toStdString();
    QStringList responses;
    // Connected after MKD, so the last reply collected is the one to PWD.
    QObject::connect(
        engine.e, &ferrow::engine::ServerResponse, [&](QString &r) { responses << r; });
    command = QStringLiteral("CWD /upload/") + folder;
    ASSERT_TRUE(engine->Execute(command, reply));
    ASSERT_TRUE(reply.startsWith("250")) << reply.toStdString();
    command = QStringLiteral("PWD");
    ASSERT_TRUE(engine->Execute(command, reply));
    // The quotes are part of the match, so the path must be complete at both ends.
    EXPECT_TRUE(reply.contains("\"/upload/" + folder + "\"")) << reply.toStdString();
    ASSERT_FALSE(responses.isEmpty());
    EXPECT_TRUE(responses.last().contains(folder)) << responses.last().toStdString();
}

// Names that are not UTF-8 cannot be given in UTF-8 mode, but a listing
// holding them is saved as the server sent it.
TEST_P(RealNames, AListingKeepsNamesThatAreNotUtf8)
{
    if (GetParam().kind != RealFtpServer::Kind::Vsftpd)
        GTEST_SKIP() << "pyftpdlib replaces bytes that are not UTF-8 itself";
    server.setUtf8Filesystem(true);
    FIXTURES_START_SERVER(server);
    // A lone E9 before "t" is not valid UTF-8; the file added next has a valid name, so one
    // listing holds both kinds.
    ASSERT_TRUE(server.addFileWithRawName("/upload/\xE9t\xE9.bin", "twelve bytes"));
    ASSERT_TRUE(server.addFileWithRawName("/upload/" + Ete.toUtf8(), "x"));
    ASSERT_TRUE(connect()) << why().toStdString();
    // DirListing is given only the local file, so the folder to list is chosen with CWD first.
    QString command = QStringLiteral("CWD /upload"), reply;
    ASSERT_TRUE(engine->Execute(command, reply));
    const QString listing = dir.filePath(QStringLiteral("listing.txt"));
    QString path = listing;
    ASSERT_TRUE(engine->DirListing(path)) << why().toStdString();
    const QByteArray bytes = ReadAll(listing);
    // The leading space and the line end pin the whole name. Had the listing been decoded and
    // written again as UTF-8, E9 would have turned into other bytes, such as C3 A9.
    EXPECT_TRUE(bytes.contains(" \xE9t\xE9.bin\r\n")) << bytes.toHex().toStdString();
    EXPECT_TRUE(bytes.contains(" " + Ete.toUtf8() + "\r\n")) << bytes.toHex().toStdString();
}

// Mode 0 is left out, since these tests expect UTF-8 names on the server's disk.
INSTANTIATE_TEST_SUITE_P(Servers, RealNames,
    ::testing::Values(RealCase {RealFtpServer::Kind::Pyftpdlib, 1},
        RealCase {RealFtpServer::Kind::Pyftpdlib, 2}, RealCase {RealFtpServer::Kind::Vsftpd, 1},
        RealCase {RealFtpServer::Kind::Vsftpd, 2}),
    [](const ::testing::TestParamInfo<RealCase> &info) {
        // The mode is part of the name because each server kind appears twice and test names must
        // be unique.
        return fixtures::RealServerKindName(info.param.kind) + "_mode"
            + std::to_string(info.param.mode);
    });

} // namespace
