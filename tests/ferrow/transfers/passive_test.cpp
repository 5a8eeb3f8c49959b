// SPDX-License-Identifier: Apache-2.0
// Passive data connections against the scripted server: EPSV and its PASV
// fallback, a reply that names another host, replies that cannot be used,
// connections that fail or never come, Cancel, and IPv6.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

using fixtures::ScriptedFtpServer;
using transfertest::DataSockets;
using transfertest::ReadAll;

QByteArray EpsvReply(quint16 port)
{
    return "229 Entering Extended Passive Mode (|||" + QByteArray::number(port) + "|)";
}

QByteArray PasvReply(const char *address, quint16 port)
{
    return "227 Entering Passive Mode (" + QByteArray(address) + ","
        + QByteArray::number(port / 256) + "," + QByteArray::number(port % 256) + ")";
}

// The size look-up of f.bin (10 bytes) and the TYPE before its transfer.
void SizeExchange(ScriptedFtpServer &server)
{
    server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .reply("213 10")
        .expect("TYPE I")
        .reply("200 Type I");
}

// One passive engine logged in to one scripted server.
struct Session : transfertest::ScriptedSession
{
    explicit Session(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
        : ScriptedSession(address)
    {
        engine->SetPassiveMode(true);
    }
    // The download of f.bin (10 bytes) up to the data connection.
    void getUpToDataConnection() { SizeExchange(server); }
    // A whole download of f.bin ("0123456789") over EPSV, the first of the
    // connection: SIZE before the data connection.
    void firstDownload()
    {
        getUpToDataConnection();
        server.expect("EPSV")
            .reply(EpsvReply(server.passivePort()))
            .expect("RETR f.bin")
            .reply("150 Opening")
            .dataAccept()
            .dataSend("0123456789")
            .dataClose()
            .reply("226 Done");
    }
    bool get(QString local)
    {
        QString dir, name = QStringLiteral("f.bin");
        bool ascii = false;
        return engine->GetFile(dir, name, local, ascii);
    }
    // The control connection is still in step.
    void expectInStep()
    {
        server.expect("NOOP").reply("200 NOOP ok");
        ScriptedSession::expectInStep();
    }
};

TEST(PassiveTransfer, EpsvDownloadUploadAndListing)
{
    Session s;
    const quint16 port = s.server.passivePort();
    s.getUpToDataConnection();
    s.server.expect("EPSV")
        .reply(EpsvReply(port))
        .expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend("0123456789")
        .dataClose()
        .reply("226 Done")
        // the upload
        .expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV")
        .reply(EpsvReply(port))
        .expect("STOR up.bin")
        .reply("150 Go ahead")
        .dataAccept()
        .dataReceiveUntilClose()
        .reply("226 Stored")
        .expect("PWD")
        .reply("257 \"/\"")
        // the listing
        .expect("TYPE A")
        .reply("200 Type A")
        .expect("EPSV")
        .reply(EpsvReply(port))
        .expect("LIST")
        .reply("150 Listing")
        .dataAccept()
        .dataSend("-rw-r--r-- 1 o g 10 Jan 9 14:05 f.bin\r\n")
        .dataClose()
        .reply("226 Listed");
    ASSERT_TRUE(s.connect());

    const QString local = s.path("f.bin");
    ASSERT_TRUE(s.get(local)) << s.text().toStdString();
    EXPECT_EQ(ReadAll(local), QByteArray("0123456789"));

    ASSERT_TRUE(transfertest::WriteAll(s.path("up.bin"), "uploaded bytes"));
    QString dir, name = QStringLiteral("up.bin"), from = s.path("up.bin");
    bool ascii = false;
    ASSERT_TRUE(s.engine->PutFile(dir, name, from, ascii)) << s.text().toStdString();
    EXPECT_EQ(s.server.dataReceived(), QByteArray("uploaded bytes"));

    QString listing = s.path("listing.txt");
    ASSERT_TRUE(s.engine->DirListing(listing)) << s.text().toStdString();
    EXPECT_TRUE(ReadAll(listing).contains("f.bin"));
    EXPECT_EQ(s.server.passiveConnectionCount(), 3);
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

// EPSV refused: PASV, remembered for the next transfer. The PASV reply names
// 127.0.0.2, where a listener on the same port waits: the client still
// connects to the server it talks to, and the listener sees nothing.
TEST(PassiveTransfer, EpsvRefusedThenPasvToTheControlPeerOnly)
{
    Session s;
    const quint16 port = s.server.passivePort();
    QTcpServer decoy;
    ASSERT_TRUE(decoy.listen(QHostAddress(QStringLiteral("127.0.0.2")), port))
        << decoy.errorString().toStdString();
    int decoyConnections = 0;
    QObject::connect(&decoy, &QTcpServer::newConnection, [&] { ++decoyConnections; });

    s.getUpToDataConnection();
    s.server.expect("EPSV")
        .reply("502 EPSV not implemented")
        .expect("PASV")
        .reply(PasvReply("127,0,0,2", port))
        .expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend("0123456789")
        .dataClose()
        .reply("226 Done");
    // The server answers SIZE: the next data connection is made while the
    // size is asked.
    s.server
        .expect("PASV") // no second EPSV
        .reply(PasvReply("127,0,0,2", port));
    s.getUpToDataConnection();
    s.server.expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend("9876543210")
        .dataClose()
        .reply("226 Done");
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.get(s.path("a.bin"))) << s.text().toStdString();
    ASSERT_TRUE(s.get(s.path("b.bin"))) << s.text().toStdString();
    EXPECT_EQ(ReadAll(s.path("a.bin")), QByteArray("0123456789"));
    EXPECT_EQ(ReadAll(s.path("b.bin")), QByteArray("9876543210"));
    s.expectInStep();
    EXPECT_EQ(s.server.passiveConnectionCount(), 2);
    EXPECT_EQ(decoyConnections, 0);
}

struct PassiveFailure
{
    const char *name;
    // The script from the EPSV on.
    std::function<void(ScriptedFtpServer &)> script;
    const char *code;
    const char *textStart;
    // After a first download: the server is known to answer SIZE, so the
    // data connection is made while the size is asked (script from EPSV on,
    // SIZE included); otherwise the script starts at the EPSV after SIZE.
    bool afterADownload = false;
};

void PrintTo(const PassiveFailure &c, std::ostream *os)
{
    *os << c.name;
}

class PassiveGetFailure : public ::testing::TestWithParam<PassiveFailure>
{
};

TEST_P(PassiveGetFailure, EndsFalseWithAClearError)
{
    const PassiveFailure &c = GetParam();
    Session s;
    if (c.afterADownload)
        s.firstDownload();
    else
        s.getUpToDataConnection();
    c.script(s.server);
    ASSERT_TRUE(s.connect(8));
    if (c.afterADownload)
        ASSERT_TRUE(s.get(s.path("a.bin"))) << s.text().toStdString();
    EXPECT_FALSE(s.get(s.path("f.bin")));
    EXPECT_EQ(s.code().toStdString(), c.code) << s.text().toStdString();
    EXPECT_TRUE(s.text().startsWith(QString::fromLatin1(c.textStart))) << s.text().toStdString();
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

const PassiveFailure PassiveFailures[] = {
    {"EpsvAndPasvRefused",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply("500 Unknown command").expect("PASV").reply("500 No");
        },
        "500", "PASV command failed: 500 No"},
    {"EpsvAnswered425",
        [](ScriptedFtpServer &s) { s.expect("EPSV").reply("425 Cannot open passive port"); }, "425",
        "EPSV command failed: 425 Cannot open passive port"},
    {"EpsvWithoutDelimiters",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply("229 Entering Extended Passive Mode (6446)");
        },
        "500", "EPSV reply names no usable port"},
    {"EpsvPortAbove65535",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply("229 Entering Extended Passive Mode (|||70000|)");
        },
        "500", "EPSV reply names no usable port"},
    {"PasvNumbersMissing",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply("501 No").expect("PASV").reply(
                "227 Entering Passive Mode (127,0,0,1,19)");
        },
        "500", "PASV reply names no usable port"},
    {"PasvPortAbove65535",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply("502 No").expect("PASV").reply(
                "227 Entering Passive Mode (127,0,0,1,256,0)");
        },
        "500", "PASV reply names no usable port"},
    {"ConnectionRefused",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply(EpsvReply(fixtures::UnusedLoopbackPort()));
        },
        "500", "The data connection to 127.0.0.1:"},
    {"ConnectionNeverAccepted",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV").reply(EpsvReply(fixtures::UnansweredLoopbackPort()));
        },
        "500", "Timed out: the data connection to 127.0.0.1:"},
    {"DataClosedEarly",
        [](ScriptedFtpServer &s) {
            s.expect("EPSV")
                .reply(EpsvReply(s.passivePort()))
                .expect("RETR f.bin")
                .reply("150 Opening")
                .dataAccept()
                .dataSend("0123")
                .dataClose()
                .reply("226 Done");
        },
        "500", "RETR ended early: the data connection closed after 4 of 10 bytes."},
};

INSTANTIATE_TEST_SUITE_P(Cases, PassiveGetFailure, ::testing::ValuesIn(PassiveFailures),
    [](const auto &info) { return std::string(info.param.name); });

// Cancel while the data connection is being made ends the download at once
// (not by the time-out), and the session goes on.
TEST(PassiveTransfer, CancelDuringTheConnect)
{
    Session s;
    s.getUpToDataConnection();
    s.server.expect("EPSV").reply(EpsvReply(fixtures::UnansweredLoopbackPort())).call([&] {
        QTimer::singleShot(300, s.engine.e, [&] { s.engine->Cancel(); });
    });
    ASSERT_TRUE(s.connect(120)); // 30 s: a wait to its end would show
    EXPECT_FALSE(s.get(s.path("f.bin")));
    EXPECT_FALSE(s.text().contains(QStringLiteral("Timed out"))) << s.text().toStdString();
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

// Over IPv6, active mode announces with EPRT and passive mode asks EPSV
// only: its refusal is the end, not a PASV.
TEST(PassiveTransfer, IPv6UsesEprtAndEpsvOnly)
{
    Session s {QHostAddress(QHostAddress::LocalHostIPv6)};
    s.engine->SetPassiveMode(false);
    s.getUpToDataConnection();
    s.server.expectMatch(R"(EPRT \|2\|::1\|[0-9]+\|)")
        .reply("200 EPRT ok")
        .expect("RETR f.bin")
        .reply("150 Opening")
        .dataConnect()
        .dataSend("0123456789")
        .dataClose()
        .reply("226 Done");
    s.server.expect("EPSV").reply(EpsvReply(s.server.passivePort()));
    s.getUpToDataConnection();
    s.server.expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend("abcdefghij")
        .dataClose()
        .reply("226 Done");
    s.server.expect("EPSV").reply("502 No EPSV here");
    ASSERT_TRUE(s.connect());
    ASSERT_TRUE(s.get(s.path("a.bin"))) << s.text().toStdString();
    EXPECT_EQ(ReadAll(s.path("a.bin")), QByteArray("0123456789"));
    s.engine->SetPassiveMode(true);
    ASSERT_TRUE(s.get(s.path("b.bin"))) << s.text().toStdString();
    EXPECT_EQ(ReadAll(s.path("b.bin")), QByteArray("abcdefghij"));
    EXPECT_FALSE(s.get(s.path("c.bin")));
    EXPECT_EQ(s.code(), QStringLiteral("502"));
    EXPECT_TRUE(s.text().contains(QStringLiteral("needs EPSV"))) << s.text().toStdString();
    s.expectInStep();
}

// Once SIZE has been answered, a download makes its data connection while
// it asks the size; every way out before RETR releases it, sends no RETR and
// leaves the session in step.
const PassiveFailure EarlyLinkFailures[] = {
    {"NoSuchFile",
        [](ScriptedFtpServer &server) {
            server.expect("EPSV")
                .reply(EpsvReply(server.passivePort()))
                .expect("TYPE I")
                .reply("200 Type I")
                .expect("SIZE f.bin")
                .reply("550 No such file");
        },
        "500", "No Such File!", true},
    {"ConnectionRefused",
        [](ScriptedFtpServer &server) {
            server.expect("EPSV").reply(EpsvReply(fixtures::UnusedLoopbackPort()));
            SizeExchange(server);
        },
        "500", "The data connection to 127.0.0.1:", true},
    {"ConnectionNeverAccepted",
        [](ScriptedFtpServer &server) {
            server.expect("EPSV").reply(EpsvReply(fixtures::UnansweredLoopbackPort()));
            SizeExchange(server);
        },
        "500", "Timed out: the data connection to 127.0.0.1:", true},
    {"TypeRefused",
        [](ScriptedFtpServer &server) {
            server.expect("EPSV")
                .reply(EpsvReply(server.passivePort()))
                .expect("TYPE I")
                .reply("200 Type I")
                .expect("SIZE f.bin")
                .reply("213 10")
                .expect("TYPE I")
                .reply("504 Not now");
        },
        "504", "TYPE", true},
};

INSTANTIATE_TEST_SUITE_P(EarlyLink, PassiveGetFailure, ::testing::ValuesIn(EarlyLinkFailures),
    [](const auto &info) { return std::string(info.param.name); });

// A Cancel while the size is asked ends the download when the reply comes,
// with the early data connection released.
TEST(EarlyDataLink, CancelWhileTheSizeIsAsked)
{
    Session s;
    s.firstDownload();
    s.server.expect("EPSV")
        .reply(EpsvReply(s.server.passivePort()))
        .expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .call([&] { s.engine->Cancel(); })
        .reply("213 10");
    ASSERT_TRUE(s.connect(8));
    ASSERT_TRUE(s.get(s.path("a.bin"))) << s.text().toStdString();
    EXPECT_FALSE(s.get(s.path("b.bin")));
    EXPECT_EQ(DataSockets(*s.engine), 0);
    EXPECT_FALSE(QFile::exists(s.path("b.bin")));
    s.expectInStep();
}

} // namespace
