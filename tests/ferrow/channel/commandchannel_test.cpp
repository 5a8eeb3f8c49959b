// SPDX-License-Identifier: Apache-2.0
#include "engineaccess.h"

#include "fixtures/scriptedftpserver.h"

#include "host/runtime.h"
#include "host/settingsstore.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/socket.h>

using enginetest::Placed;
using ferrow::Access;
using ferrow::engine;
using fixtures::ScriptedFtpServer;

namespace {

// What the engine raised, in order.
struct Recorder
{
    // One entry is one whole reply, its line ends included: a reply of several lines that arrives
    // in pieces still adds a single entry.
    QStringList responses;
    // Holds commands whose reply SendCommand accepted. A refused or unanswered command adds
    // nothing, nor do PASS and the commands sent through Execute.
    QStringList commands;
    // Recording starts here, so where a test builds its recorder decides what it sees: before
    // Connect it holds the login too, after Connect only what follows. Both handlers capture this,
    // so the recorder must stay at its address while the engine can still raise events.
    explicit Recorder(engine &e)
    {
        QObject::connect(
            &e, &engine::ServerResponse, &e, [this](QString &r) { responses.append(r); });
        QObject::connect(
            &e, &engine::CommandSentToServer, &e, [this](QString &c) { commands.append(c); });
    }
};

// Only sets properties; nothing is sent until the test calls Connect. The default user and
// password match the login("alice", "pw") that most scripts play, and timeOut is counted in ticks
// of the engine's timer.
void Aim(engine &e, const ScriptedFtpServer &server, const QString &user = "alice",
    const QString &password = "pw", qint16 timeOut = 8)
{
    e.SetRemoteHost(server.host());
    e.SetRemotePort(server.port());
    e.SetUserName(user);
    e.SetPassword(password);
    e.SetTimeOut(timeOut);
}

// Plants a known error, so that a later check can tell a store left alone (still "spoiled") from
// one that was cleared or written again.
void Spoil(engine &e)
{
    Access::SetLastError(e, 1, "spoiled");
}

// ---- login ----

TEST(Connect, LoginWith331Then230)
{
    ScriptedFtpServer server;
    server.login("alice", "pw");
    Placed p;
    Aim(*p, server);
    Recorder rec(*p);
    Spoil(*p);
    ASSERT_TRUE(p->Connect());
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // A successful login wipes the planted error: the code goes back to "0" and the text to empty.
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("0"));
    EXPECT_EQ(p->GetLastErrorString(), QString());
    // The three are the greeting, the 331 and the 230.
    EXPECT_EQ(rec.responses.size(), 3);
    // PASS did go out, as the server's transcript on the next line shows, but the event does not
    // announce it, so the password never reaches a listener here.
    EXPECT_EQ(rec.commands, QStringList({"USER alice"}));
    EXPECT_EQ(server.transcript(), QStringList({"USER alice", "PASS pw"}));
    EXPECT_TRUE(Access::Connected(*p));
    EXPECT_TRUE(Access::GreetingReceived(*p));
    EXPECT_FALSE(Access::Timer1(*p).Enabled());

    // Connected already: false at once, store untouched.
    Spoil(*p);
    EXPECT_FALSE(p->Connect());
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("spoiled"));
}

TEST(Connect, HostNameLocalhostConnectsOverIPv4)
{
    ScriptedFtpServer server;
    server.login("alice", "pw");
    Placed p;
    Aim(*p, server);
    // Replaces the numeric address Aim has set and keeps its port, so the name has to be resolved
    // before the connection can be made.
    p->SetRemoteHost("localhost");
    EXPECT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
    EXPECT_EQ(Access::Winsock(*p)[0].RemoteHostIP(), QStringLiteral("127.0.0.1"));
}

// An IPv6 address, bare or in URL brackets, connects over IPv6; nothing
// listening there is a clear failure.
TEST(Connect, IPv6AddressConnectsOverIPv6)
{
    // Each spelling gets a server and an engine of its own, so the second pass cannot profit from
    // anything the first left behind.
    for (const QString &given : {QStringLiteral("::1"), QStringLiteral("[::1]")}) {
        ScriptedFtpServer server {QHostAddress(QHostAddress::LocalHostIPv6)};
        server.login("alice", "pw");
        Placed p;
        Aim(*p, server);
        p->SetRemoteHost(given);
        EXPECT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
        // The brackets belong to the URL form only: both spellings must report the same bare
        // address.
        EXPECT_EQ(Access::Winsock(*p)[0].RemoteHostIP(), QStringLiteral("::1"));
        EXPECT_EQ(Access::Winsock(*p)[0].LocalIP(), QStringLiteral("::1"));
        EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    }
    Placed p;
    p->SetRemoteHost("::1");
    p->SetRemotePort(fixtures::UnusedLoopbackPort());
    p->SetTimeOut(8);
    EXPECT_FALSE(p->Connect());
    // 1510 is the code for a connection that never got as far as a greeting or was cancelled; the
    // text tells a refusal, a time-out and a cancel apart.
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("1510"));
    EXPECT_TRUE(p->GetLastErrorString().startsWith("Connection refused by ::1:"))
        << p->GetLastErrorString().toStdString();
    EXPECT_FALSE(Access::Connected(*p));
}

TEST(Connect, PassRejectedWith530)
{
    ScriptedFtpServer server;
    // The script ends with the client's close, so the waitDone below holds only if the engine
    // hangs up by itself after the refusal.
    server.reply("220 ready")
        .expect("USER alice")
        .reply("331 password please")
        .expect("PASS wrong")
        .reply("530 Login incorrect.")
        .expectClientClose();
    Placed p;
    Aim(*p, server, "alice", "wrong");
    EXPECT_FALSE(p->Connect());
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("530"));
    // The stored text is the whole reply with its line end, then a blank and the user name.
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("530 Login incorrect.\r\n alice"));
    EXPECT_FALSE(Access::Connected(*p));
    // A failed login must leave the socket closed, in state 0, and not merely the connected flag
    // down.
    EXPECT_EQ(Access::Winsock(*p)[0].State(), 0);
}

// A server that refuses the login and hangs up ends the login at once, with
// its last reply in the store.
TEST(Connect, ServerClosingDuringLoginEndsLogin)
{
    ScriptedFtpServer server;
    server.reply("220 ready")
        .expect("USER alice")
        .reply("331 password please")
        .expect("PASS pw")
        .reply("421 Too many users, closing")
        .closeControl();
    Placed p;
    // The long time-out makes the cause visible: with TimedOut still false below, it was the
    // server's close that ended the wait and not the clock.
    Aim(*p, server, "alice", "pw", 60);
    EXPECT_FALSE(p->Connect());
    EXPECT_FALSE(Access::TimedOut(*p));
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("421"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("421 Too many users, closing\r\n alice"));
    EXPECT_FALSE(Access::Connected(*p));
}

// "230" inside another reply is no login.
TEST(Connect, CodeNotTextDecidesLogin)
{
    ScriptedFtpServer server;
    // The user name puts "230" into the text of the 331. A search for "230" in the text would take
    // that reply for a finished login; going by the code, the engine sends PASS and meets the 530.
    server.reply("220 ready")
        .expect("USER u230")
        .reply("331 Password required for u230")
        .expect("PASS pw")
        .reply("530 Login incorrect.");
    Placed p;
    Aim(*p, server, "u230");
    EXPECT_FALSE(p->Connect());
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("530"));
}

// A refused USER ends the login at once with the server's own words in the
// form of a refused PASS (the reply, a blank, the user name): no PASS follows
// it, whatever the refusal.
struct UserRefusalCase
{
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char *name;
    const char *reply;
    const char *code;
    // The full stored text: the reply, its line end, a blank and the user name.
    const char *words;
};

// Empty on purpose: it only ties the parameter type to TEST_P.
class UserRefused : public ::testing::TestWithParam<UserRefusalCase>
{
};

TEST_P(UserRefused, EndsTheLoginWithoutPass)
{
    ScriptedFtpServer server;
    // After the refusal the script allows nothing but the close, so a PASS sent anyway would show
    // up here and in the transcript.
    server.reply("220 ready").expect("USER alice").reply(GetParam().reply).expectClientClose();
    Placed p;
    Aim(*p, server);
    EXPECT_FALSE(p->Connect());
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(server.transcript(), QStringList({"USER alice"}));
    EXPECT_EQ(p->GetLastErrorCode(), QLatin1String(GetParam().code));
    EXPECT_EQ(p->GetLastErrorString(), QLatin1String(GetParam().words));
    // The kind is Login for each code in the list, 421 and 500 included: the step that failed
    // decides it, not the number.
    EXPECT_EQ(p->GetLastErrorKind(), qint16(ferrow::FailureKind::Login));
    // The bare command word, without the user name that went with it.
    EXPECT_EQ(p->GetLastErrorCommand(), QStringLiteral("USER"));
    EXPECT_FALSE(Access::Connected(*p));
}

INSTANTIATE_TEST_SUITE_P(Connect, UserRefused,
    ::testing::Values(UserRefusalCase {"NotAllowed", "530 Anonymous sessions must use encryption.",
                          "530", "530 Anonymous sessions must use encryption.\r\n alice"},
        UserRefusalCase {"Closing", "421 Service not available, closing", "421",
            "421 Service not available, closing\r\n alice"},
        UserRefusalCase {"Busy", "450 Try later", "450", "450 Try later\r\n alice"},
        UserRefusalCase {"Unknown", "500 USER not understood", "500",
            "500 USER not understood\r\n alice"}),
    [](const auto &info) { return std::string(info.param.name); });

// WireLine is the transcript in wire order: each command before its reply,
// PASS masked, the commands the engine sends of itself (PWD, SIZE) too.
TEST(WireLine, EveryLineInWireOrderWithThePasswordMasked)
{
    ScriptedFtpServer server;
    server.login("alice", "s3cret").expect("NOOP").reply("200 ok");
    Placed p;
    Aim(*p, server, "alice", "s3cret");
    QStringList lines;
    // Connected before Connect, or the greeting and the login lines would be missed. The flag
    // gives the direction and trimmed() drops the line end, so the expected list can be written
    // plainly.
    QObject::connect(p.e, &engine::WireLine, p.e, [&lines](QString &line, bool &sent) {
        lines << (sent ? QStringLiteral("> ") : QStringLiteral("< ")) + line.trimmed();
    });
    ASSERT_TRUE(p->Connect());
    QString cmd = "NOOP";
    QString response;
    ASSERT_TRUE(p->Execute(cmd, response));
    EXPECT_EQ(lines,
        QStringList({"< 220 Scripted FTP server ready.", "> USER alice", "< 331 Password required.",
            "> PASS ****", "< 230 User logged in.", "> NOOP", "< 200 ok"}));
}

TEST(Connect, UserAnswered230SendsNoPass)
{
    ScriptedFtpServer server;
    server.reply("220 ready").expect("USER alice").reply("230 no password needed");
    Placed p;
    Aim(*p, server);
    Recorder rec(*p);
    EXPECT_TRUE(p->Connect());
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // Give a stray PASS every chance to show up.
    QString cmd = "NOOP";
    QString response;
    // Added to the script only now, after the login is over, and before Execute sends the command.
    // A PASS sent by mistake would have reached the server ahead of this NOOP and would stand
    // between USER and NOOP in the transcript.
    server.expect("NOOP").reply("200 ok");
    EXPECT_TRUE(p->Execute(cmd, response));
    EXPECT_EQ(response, QStringLiteral("200 ok\r\n"));
    EXPECT_EQ(server.transcript(), QStringList({"USER alice", "NOOP"}));
    // The USER step recorded its unexpected code, as every SendCommand does.
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("230"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("USER command failed."));
    EXPECT_FALSE(Access::Timer1(*p).Enabled());
}

TEST(Connect, NoGreetingTimesOut)
{
    ScriptedFtpServer server;
    // The server takes the connection but says nothing, so this is the wait for the 220 and not a
    // failure to connect.
    server.neverGreet();
    Placed p;
    Aim(*p, server, "alice", "pw", 2);
    EXPECT_FALSE(p->Connect());
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("1510"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Connection Request TimedOut"));
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_EQ(Access::Winsock(*p)[0].State(), 0);
    // Nothing may be sent before the greeting, not even USER.
    EXPECT_TRUE(server.transcript().isEmpty());
}

TEST(Connect, RefusedConnectionFailsAtOnceSayingSo)
{
    Placed p;
    const quint16 port = fixtures::UnusedLoopbackPort();
    p->SetRemoteHost("127.0.0.1");
    p->SetRemotePort(port);
    p->SetTimeOut(400); // far longer than the refusal may take
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(p->Connect());
    // The limit only has to lie far below the 400 ticks of the time-out, while leaving a slow
    // machine enough room.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("1510"));
    EXPECT_EQ(
        p->GetLastErrorString(), QStringLiteral("Connection refused by 127.0.0.1:%1").arg(port));
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_EQ(p->LastErrorCode(), 0); // the design-time property is not a failure record
}

// A router between client and server must not forget a control connection
// that stays quiet while a long transfer runs.
TEST(Connect, ControlConnectionKeepsAlive)
{
    ScriptedFtpServer server;
    server.login("alice", "pw");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    const int fd = int(Access::Winsock(*p)[0].SocketDescriptor());
    ASSERT_NE(fd, -1);
    // Starts at 0, so the 1 checked below can only have come from getsockopt.
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
}

TEST(Connect, CancelEndsAWaitForTheGreeting)
{
    ScriptedFtpServer server;
    server.neverGreet();
    Placed p;
    Aim(*p, server, "alice", "pw", 400);
    // The shot can fire only because Connect keeps handling events while it waits. With the engine
    // as its context, it is dropped if the engine is gone first.
    QTimer::singleShot(300, &*p, [&] { p->Cancel(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(p->Connect());
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("1510"));
    // Same code as the time-out of this wait; the text alone tells the two apart.
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Connection Request Cancelled"));
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_EQ(Access::Winsock(*p)[0].State(), 0);
}

// Cancel also ends the login's waits, not only the wait for the greeting.
TEST(Connect, CancelEndsAWaitForTheLoginReply)
{
    ScriptedFtpServer server;
    server.reply("220 ready").expect("USER alice").staySilent();
    Placed p;
    Aim(*p, server, "alice", "pw", 400);
    QTimer::singleShot(300, &*p, [&] { p->Cancel(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(p->Connect());
    EXPECT_LT(clock.elapsed(), 5000);
    // A cancel is stored alike in both waits, as 1510 with the same text, whereas a time-out after
    // USER is stored as 500 with the command's name.
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("1510"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Connection Request Cancelled"));
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_EQ(server.transcript(), QStringList({"USER alice"})); // no password after a cancel
}

TEST(Connect, NoReplyToUserTimesOutAndSendsNoPassword)
{
    ScriptedFtpServer server;
    server.reply("220 ready").expect("USER alice").staySilent();
    Placed p;
    Aim(*p, server, "alice", "pw", 2);
    EXPECT_FALSE(p->Connect());
    // Past the greeting a time-out is no longer 1510 but 500, and the text names the command that
    // got no reply.
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Timed out on USER command."));
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_FALSE(Access::Timer1(*p).Enabled());
    EXPECT_EQ(server.transcript(), QStringList({"USER alice"}));
}

// A silent PASS is a time-out of its own: the store says so, not the 331
// that came before it.
TEST(Connect, NoReplyToPassTimesOutSayingSo)
{
    ScriptedFtpServer server;
    server.reply("220 ready")
        .expect("USER alice")
        .reply("331 password please")
        .expect("PASS pw")
        .staySilent();
    Placed p;
    Aim(*p, server, "alice", "pw", 2);
    EXPECT_FALSE(p->Connect());
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Timed out on PASS command."));
    // The kind separates this 500 from one the server sent: a "500 USER not understood" is stored
    // with the same code but the kind Login.
    EXPECT_EQ(p->GetLastErrorKind(), qint16(ferrow::FailureKind::TimedOut));
    EXPECT_EQ(p->GetLastErrorCommand(), QStringLiteral("PASS"));
    EXPECT_FALSE(Access::Connected(*p));
}

// ---- replies ----

TEST(Replies, SplitRepliesAreAssembled)
{
    ScriptedFtpServer server;
    server.replySplit("220 Service ready", {3, 9})
        .expect("USER alice")
        .replySplit("331 Password required", {1, 4})
        .expect("PASS pw")
        .sendPieces({"230-Welcome\r\n230-", "more\r\n", "230 logged in\r\n"})
        .expect("PWD")
        .replySplit("257 \"/\" is current", {2});
    Placed p;
    Aim(*p, server);
    Recorder rec(*p);
    ASSERT_TRUE(p->Connect());
    ASSERT_TRUE(Access::SendCommand(*p, "PWD", "", 257));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // Four replies, however many pieces they came in, and each handed over only once its last line
    // end is there.
    EXPECT_EQ(rec.responses,
        QStringList({"220 Service ready\r\n", "331 Password required\r\n",
            "230-Welcome\r\n230-more\r\n230 logged in\r\n", "257 \"/\" is current\r\n"}));
    EXPECT_EQ(Access::ReplyText(*p), QStringLiteral("257 \"/\" is current\r\n"));
}

TEST(Replies, SeveralRepliesInOneChunkArriveOnePerPass)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("NOOP").sendRaw("200 ok\r\n211 extra\r\n212 more\r\n");
    Placed p;
    Aim(*p, server);
    Recorder rec(*p);
    ASSERT_TRUE(p->Connect());
    ASSERT_TRUE(Access::SendCommand(*p, "NOOP", "", 200));
    // The wait ended on its own reply, not on a later one.
    EXPECT_EQ(Access::ReplyCode(*p), 200);
    QList<qint16> seen;
    // Taken after the wait for the 200 and before any more events run, so that the two replies
    // still to come are both counted from here.
    quint32 serial = Access::ReplySerial(*p);
    ASSERT_TRUE(fixtures::PumpUntil([&] {
        if (Access::ReplySerial(*p) != serial) {
            // The serial goes up by one for each reply. Had two been handled between two looks, it
            // would have jumped by two and the 211 would be lost to this loop, since only the
            // latest code is kept.
            EXPECT_EQ(Access::ReplySerial(*p), serial + 1) << "two replies in one pass";
            serial = Access::ReplySerial(*p);
            seen.append(Access::ReplyCode(*p));
        }
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, QList<qint16>({211, 212}));
    // Three from the login, then 200, 211 and 212.
    EXPECT_EQ(rec.responses.size(), 6);
}

TEST(Replies, LineWithoutCodeDoesNotEndCommandWait)
{
    ScriptedFtpServer server;
    // The first line carries no code, so the wait must go on past it to the 250.
    server.login("alice", "pw").expect("CWD docs").reply("hello there").reply("250 ok");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    EXPECT_TRUE(Access::SendCommand(*p, "CWD", "docs", 250));
    EXPECT_EQ(Access::ReplyCode(*p), 250);
}

// ---- SendCommand ----

struct CommandCase
{
    const char *name;
    QString command;
    QString argument;
    // The one code that counts as success; -1 accepts whatever the server answers.
    qint16 expected;
    QByteArray reply;
    // The line the server must receive. Without an argument it is the bare command, whereas the
    // event still carries the separating blank: "PWD" is sent and "PWD " is raised.
    QString sentLine;
    bool result;
    QString storedCode; // empty: store untouched
    QString storedText;
    QString event; // empty: none raised
};

class SendCommandTable : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P(SendCommandTable, JudgesReplyCode)
{
    const CommandCase &c = GetParam();
    ScriptedFtpServer server;
    server.login("alice", "pw").expect(c.sentLine).reply(c.reply);
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    // Built after Connect, so the login's "USER alice" is not among the commands.
    Recorder rec(*p);
    // Must come after Connect, because a successful login clears the store and would take the
    // planted text with it.
    Spoil(*p);
    EXPECT_EQ(Access::SendCommand(*p, c.command, c.argument, c.expected), c.result);
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    if (c.storedCode.isEmpty()) {
        EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("spoiled"));
    } else {
        EXPECT_EQ(p->GetLastErrorCode(), c.storedCode);
        EXPECT_EQ(p->GetLastErrorString(), c.storedText);
    }
    EXPECT_EQ(rec.commands, c.event.isEmpty() ? QStringList() : QStringList({c.event}));
    // SendCommand leaves the timer running.
    EXPECT_TRUE(Access::Timer1(*p).Enabled());
}

// UnexpectedCode shows the failing path: 550 where 250 was wanted gives false, stores "550" with
// "CWD command failed." and raises no event. AnyCodeAccepted gets a 550 too, but with -1 it is a
// success that leaves the store alone.
INSTANTIATE_TEST_SUITE_P(Cases, SendCommandTable,
    ::testing::Values(
        CommandCase {"PwdNoArgument", "PWD", "", 257, "257 \"/\"", "PWD", true, "", "", "PWD "},
        CommandCase {"CwdWithArgument", "CWD", "my dir", 250, "250 ok", "CWD my dir", true, "", "",
            "CWD my dir"},
        CommandCase {
            "AnyCodeAccepted", "SITE", "x", -1, "550 nope", "SITE x", true, "", "", "SITE x"},
        CommandCase {"UnexpectedCode", "CWD", "nowhere", 250, "550 No such directory",
            "CWD nowhere", false, "550", "CWD command failed.", ""},
        CommandCase {"TypeWordWithBlank", "TYPE I", "", 200, "200 Type set", "TYPE I", true, "", "",
            "TYPE I "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SendCommand, TimesOutAndStopsTimer)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("NOOP").staySilent();
    Placed p;
    Aim(*p, server, "alice", "pw", 2);
    ASSERT_TRUE(p->Connect());
    Recorder rec(*p);
    EXPECT_FALSE(Access::SendCommand(*p, "NOOP", "", 200));
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Timed out on NOOP command."));
    EXPECT_FALSE(Access::Timer1(*p).Enabled());
    EXPECT_TRUE(rec.commands.isEmpty());
}

// Ticks counted before a wait are charged to it: the count is not reset
// when a wait begins.
TEST(SendCommand, EveryWaitHasTheWholeTimeOut)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("NOOP").staySilent();
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    // Shortened only after the login, so that just the wait for NOOP runs under it.
    p->SetTimeOut(4);
    // Ticks counted by earlier waits do not shorten this one.
    Access::TickCount(*p) = 3;
    int ticks = 0;
    QObject::connect(&Access::Timer1(*p), &host::Timer::Tick, &*p, [&] { ++ticks; });
    EXPECT_FALSE(Access::SendCommand(*p, "NOOP", "", 200));
    // The wait ends on the tick that takes the count past the limit, the fifth for a time-out of
    // 4. Had the 3 set above been kept, it would have ended on the second tick, when the count
    // went from 4 to 5.
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("Timed out on NOOP command."));
}

// ---- Execute ----

TEST(Execute, NotConnected)
{
    Placed p;
    Spoil(*p);
    QString cmd = "NOOP";
    QString response;
    EXPECT_FALSE(p->Execute(cmd, response));
    // Execute reports through the response text, which takes the shape of a server's 500 reply,
    // and leaves the error store as it was.
    EXPECT_EQ(response, QStringLiteral("500 Not Connected!"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("spoiled"));
}

TEST(Execute, RejectedCommandIsStillTrue)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("XYZZY").reply("500 Unknown command.");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    Recorder rec(*p);
    Spoil(*p);
    QString cmd = "XYZZY";
    QString response;
    // True means that a reply came, not that the server agreed; the caller has to read the code in
    // the response.
    EXPECT_TRUE(p->Execute(cmd, response));
    EXPECT_EQ(response, QStringLiteral("500 Unknown command.\r\n"));
    EXPECT_TRUE(rec.commands.isEmpty());
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("spoiled"));
    EXPECT_FALSE(Access::Timer1(*p).Enabled());
}

TEST(Execute, TimesOutWithItsOwnAllowance)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("NOOP").staySilent();
    Placed p;
    // A long allowance for the login, close to the 32767 a qint16 can hold, so that the short one
    // set next is clearly the one in force.
    Aim(*p, server, "alice", "pw", 30000);
    ASSERT_TRUE(p->Connect());
    p->SetTimeOut(2);
    QString cmd = "NOOP";
    QString response;
    EXPECT_FALSE(p->Execute(cmd, response));
    EXPECT_EQ(response, QStringLiteral("500 Server Timed Out."));
    // Execute takes up the time-out as it stands at the call and not the one the login ran with.
    EXPECT_EQ(Access::TimeoutTicks(*p), 2);
    EXPECT_FALSE(Access::Timer1(*p).Enabled());
}

// ---- line breaks ----

struct InjectionCase
{
    const char *name;
    QString command;
    QString argument;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InjectionCase. Failures then show the case's name in place of the object's raw bytes.
void PrintTo(const InjectionCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineBreakRefused : public ::testing::TestWithParam<InjectionCase>
{
};

TEST_P(LineBreakRefused, NothingSent)
{
    const InjectionCase &c = GetParam();
    ScriptedFtpServer server;
    // The script knows only the NOOP, so anything that slipped through would reach the server
    // first and break the order.
    server.login("alice", "pw").expect("NOOP").reply("200 ok");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    // With -1 each reply would be accepted, so false can only mean that the command was refused
    // before it was sent.
    EXPECT_FALSE(Access::SendCommand(*p, c.command, c.argument, -1));
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_FALSE(p->GetLastErrorString().isEmpty());
    // Builds the line as a host would pass it to Execute, "CWD x\nDELE y" for the first case. No
    // blank is added when the argument is empty.
    QString raw = c.command + (c.argument.isEmpty() ? QString() : " " + c.argument);
    QString response;
    EXPECT_FALSE(p->Execute(raw, response));
    EXPECT_TRUE(response.startsWith("500 ")) << response.toStdString();
    // "500 " alone is four characters, so this asks for words after the code.
    EXPECT_GT(response.size(), 4);
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    // The next command is the first thing the server sees after login.
    QString noop = "NOOP";
    // The refusals must leave the session usable: nothing was sent, so no reply is outstanding and
    // the next command gets its own.
    EXPECT_TRUE(p->Execute(noop, response));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(server.transcript(), QStringList({"USER alice", "PASS pw", "NOOP"}));
}

// A lone LF, a lone CR and the pair are each refused, and the command word is checked as well as
// the argument.
INSTANTIATE_TEST_SUITE_P(Cases, LineBreakRefused,
    ::testing::Values(InjectionCase {"LfInArgument", "CWD", "x\nDELE y"},
        InjectionCase {"CrLfInArgument", "RNFR", "a\r\nRNTO b"},
        InjectionCase {"CrInArgument", "CWD", "a\rb"},
        InjectionCase {"LfInCommand", "NOOP\nDELE x", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LineBreak, InUserNameOrPasswordRefusesConnect)
{
    for (const auto &[user, password] :
        {std::pair<QString, QString> {"alice\r\nSITE x", "pw"}, {"alice", "pw\nDELE x"}}) {
        ScriptedFtpServer server;
        server.neverGreet();
        Placed p;
        Aim(*p, server, user, password);
        EXPECT_FALSE(p->Connect());
        EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
        EXPECT_FALSE(p->GetLastErrorString().isEmpty());
        // The check comes before the socket is opened: the server has not even seen a connection,
        // let alone a USER.
        EXPECT_EQ(server.connectionCount(), 0);
        EXPECT_FALSE(Access::Connected(*p));
    }
}

// ---- Disconnect and the server's close ----

TEST(Disconnect, SendsQuitAndCloses)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expectClientClose();
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    EXPECT_TRUE(p->Disconnect());
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // expectClientClose is met with or without a QUIT, as the Terminate test shows, so the
    // transcript has to prove that one was sent.
    EXPECT_EQ(server.transcript().last(), QStringLiteral("QUIT"));
    // Not connected: true, nothing sent.
    EXPECT_TRUE(p->Disconnect());
    EXPECT_EQ(server.transcript().count("QUIT"), 1);
}

TEST(Disconnect, ThenConnectAgainOnSameInstance)
{
    ScriptedFtpServer server;
    // One script covers both connections: what follows awaitNextConnection is played to the
    // second, which needs a full login of its own.
    server.login("alice", "pw")
        .expectClientClose()
        .awaitNextConnection()
        .reply("220 again")
        .expect("USER alice")
        .reply("331 password please")
        .expect("PASS pw")
        .reply("230 back");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    ASSERT_TRUE(p->Disconnect());
    EXPECT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST(ServerClose, ClearsConnected)
{
    ScriptedFtpServer server;
    server.login("alice", "pw")
        .expect("NOOP")
        .reply("421 Service closing")
        .closeControl()
        .awaitNextConnection()
        .login("alice", "pw");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    QString cmd = "NOOP";
    QString response;
    // The 421 is still an ordinary reply to this command, so Execute is true although the
    // connection is about to go.
    EXPECT_TRUE(p->Execute(cmd, response));
    // The close is an event of its own and may come after the reply, so events are pumped until
    // the engine has noticed it. Without this the next Execute could still find itself connected.
    ASSERT_TRUE(fixtures::PumpUntil([&] { return !Access::Connected(*p); }));
    EXPECT_FALSE(p->Execute(cmd, response));
    EXPECT_EQ(response, QStringLiteral("500 Not Connected!"));
    // Disconnect hands nothing to the dead socket; Connect connects again.
    EXPECT_TRUE(p->Disconnect());
    EXPECT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(server.transcript().count("QUIT"), 0);
}

TEST(Terminate, ClosesWithoutQuit)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expectClientClose();
    // Built by hand because the test ends the engine's life itself, through DestroyControl. The
    // pointer must not be used after that call, so the checks that follow look only at the server.
    auto *e = new engine;
    e->InitProperties();
    Aim(*e, server);
    ASSERT_TRUE(e->Connect());
    host::DestroyControl(e);
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // The close reached the server with no QUIT before it, unlike after Disconnect.
    EXPECT_EQ(server.transcript(), QStringList({"USER alice", "PASS pw"}));
}

// A host handler may start another command from inside ServerResponse.
TEST(Reentrance, NestedCommandFromServerResponse)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expect("NOOP").reply("200 first").expect("PWD").reply("257 \"/\"");
    Placed p;
    Aim(*p, server);
    ASSERT_TRUE(p->Connect());
    bool nested = false;
    bool nestedResult = false;
    QObject::connect(&*p, &engine::ServerResponse, &*p, [&](QString &r) {
        if (!nested && r.startsWith("200")) {
            // Set before the inner call, which waits for a reply of its own and so raises
            // ServerResponse again while this handler is still running.
            nested = true;
            nestedResult = Access::SendCommand(*p, "PWD", "", 257);
        }
    });
    // Accepts any code, so the outer result does not hang on whether the 200 or the nested 257 is
    // the latest reply when it is judged.
    EXPECT_TRUE(Access::SendCommand(*p, "NOOP", "", -1));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_TRUE(nested);
    EXPECT_TRUE(nestedResult);
}

} // namespace
