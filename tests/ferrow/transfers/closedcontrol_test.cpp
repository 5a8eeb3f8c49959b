// SPDX-License-Identifier: Apache-2.0
// A server that closes the control connection on a command the operation
// sends first (CWD, TYPE): the operation ends with the connection closed by
// the server (a Network failure a host may retry), and nothing more is
// written on the closed socket. A greeting that turns the session away is
// reported in the server's words.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include <QElapsedTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

using ferrow::FailureKind;
using fixtures::ScriptedFtpServer;

using Session = transfertest::ScriptedSession;

enum class Op { Get, GetIn, Size, SizeIn, List, PutResumed };

struct ClosedCase
{
    const char *name;
    Op op;
    // The server's part after the login; it ends by closing.
    std::function<void(ScriptedFtpServer &)> script;
    const char *command; // the one the server closed on
};

void PrintTo(const ClosedCase &c, std::ostream *os)
{
    *os << c.name;
}

// SIZE lacking, the listing's TYPE A is where the server closes.
void ClosedOnListingType(ScriptedFtpServer &s)
{
    s.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f")
        .reply("502 No SIZE")
        .expect("TYPE A")
        .closeControl();
}

const ClosedCase ClosedCases[] = {
    {"GetOnSizeType", Op::Get, [](ScriptedFtpServer &s) { s.expect("TYPE I").closeControl(); },
        "TYPE"},
    {"GetOnCwd", Op::GetIn, [](ScriptedFtpServer &s) { s.expect("CWD d").closeControl(); }, "CWD"},
    {"SizeOnType", Op::Size, [](ScriptedFtpServer &s) { s.expect("TYPE I").closeControl(); },
        "TYPE"},
    {"SizeOnCwd", Op::SizeIn, [](ScriptedFtpServer &s) { s.expect("CWD d").closeControl(); },
        "CWD"},
    {"SizeOnListingType", Op::SizeIn,
        [](ScriptedFtpServer &s) { ClosedOnListingType(s.expect("CWD d").reply("250 ok")); },
        "TYPE"},
    {"GetOnListingType", Op::Get, [](ScriptedFtpServer &s) { ClosedOnListingType(s); }, "TYPE"},
    {"ListOnType", Op::List, [](ScriptedFtpServer &s) { s.expect("TYPE A").closeControl(); },
        "TYPE"},
    {"PutResumedOnType", Op::PutResumed,
        [](ScriptedFtpServer &s) { s.expect("TYPE I").closeControl(); }, "TYPE"},
};

class ClosedControl : public ::testing::TestWithParam<ClosedCase>
{
};

TEST_P(ClosedControl, EndsAsClosedByTheServer)
{
    const ClosedCase &c = GetParam();
    Session s;
    c.script(s.server);
    ASSERT_TRUE(s.connect(8));
    QString dir = c.op == Op::GetIn || c.op == Op::SizeIn ? QStringLiteral("d") : QString();
    QString name = QStringLiteral("f"), local = s.path("f");
    bool ascii = false;
    bool ok = true;
    // A write on the closed socket would raise a run-time error here.
    switch (c.op) {
    case Op::Get:
    case Op::GetIn:
        ok = s.engine->GetFile(dir, name, local, ascii);
        break;
    case Op::Size:
    case Op::SizeIn:
        ok = s.engine->GetRemoteFileSize(dir, name) != 0;
        break;
    case Op::List:
        ok = s.engine->DirListing(local);
        break;
    case Op::PutResumed:
        ASSERT_TRUE(transfertest::WriteAll(local, "0123456789"));
        s.engine->SetResumeTransfers(true);
        ok = s.engine->PutFile(dir, name, local, ascii);
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::Network));
    EXPECT_EQ(s.engine->GetLastErrorCommand(), QString::fromLatin1(c.command));
    EXPECT_EQ(s.text(),
        QStringLiteral("Connection closed by the server before it answered the %1 command.")
            .arg(QString::fromLatin1(c.command)));
    EXPECT_FALSE(transfertest::IsConnected(*s.engine));
    EXPECT_EQ(transfertest::DataSockets(*s.engine), 0);
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedControl, ::testing::ValuesIn(ClosedCases),
    [](const auto &info) { return std::string(info.param.name); });

struct GreetingCase
{
    const char *name;
    QByteArray greeting;
    bool closes; // the server closes after it
    const char *code;
    const char *words;
};

void PrintTo(const GreetingCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusingGreeting : public ::testing::TestWithParam<GreetingCase>
{
};

// At once, whether the server closes or stays: no wait for a time-out.
TEST_P(RefusingGreeting, ReportedInTheServersWords)
{
    const GreetingCase &c = GetParam();
    fixtures::ScriptedFtpServer server;
    server.sendRaw(c.greeting);
    if (c.closes)
        server.closeControl();
    else
        server.staySilent();
    transfertest::Placed engine;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(transfertest::ConnectTo(*engine, server.host(), server.port(),
        transfertest::ScriptUser, transfertest::ScriptPassword, 20));
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(engine->GetLastErrorCode(), QString::fromLatin1(c.code));
    EXPECT_EQ(engine->GetLastErrorString(),
        QStringLiteral("The server refused the session in its greeting: ")
            + QString::fromLatin1(c.words));
    EXPECT_EQ(engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
    EXPECT_FALSE(transfertest::IsConnected(*engine));
    EXPECT_FALSE(server.transcript().contains(QStringLiteral("USER alice")));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusingGreeting,
    ::testing::Values(GreetingCase {"TooManyUsers", "421 Too many users, try later\r\n", true,
                          "421", "Too many users, try later"},
        GreetingCase {"MultiLine", "421-Service not available.\r\n421 Closing.\r\n", true, "421",
            "Service not available. Closing."},
        GreetingCase {"PermanentAndOpen", "530 Not from your address\r\n", false, "530",
            "Not from your address"}),
    [](const auto &info) { return std::string(info.param.name); });

// A preliminary 120 is no refusal: the 220 after it opens the session.
TEST(RefusingGreeting, ReadyLaterIsNoRefusal)
{
    fixtures::ScriptedFtpServer server;
    server.reply("120 Ready in a moment")
        .delay(100)
        .reply("220 ready")
        .expect(QStringLiteral("USER alice"))
        .reply("331 password please")
        .expect(QStringLiteral("PASS secret"))
        .reply("230 logged in");
    transfertest::Placed engine;
    EXPECT_TRUE(transfertest::ConnectTo(*engine, server.host(), server.port(),
        transfertest::ScriptUser, transfertest::ScriptPassword, 20))
        << engine->GetLastErrorString().toStdString();
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
}

} // namespace
