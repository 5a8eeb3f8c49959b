// SPDX-License-Identifier: Apache-2.0
// The kind and command of each failure, read with GetLastErrorKind and
// GetLastErrorCommand: one row a scenario against the scripted server, each
// with the code and text the last-error store holds as before.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"
#include "host/runtimeerror.h"

#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

using ferrow::FailureKind;
using fixtures::ScriptedFtpServer;
using transfertest::Placed;
using transfertest::ScriptPassword;
using transfertest::ScriptUser;

// What a row makes the engine do once the script is set.
enum class Op { Connect, ConnectTwice, Get, Put, List, Execute };

// Engine settings, names and the local file of a row, before the operation.
struct Setup
{
    // Active mode is the default, so transfer rows script a PORT; the two List rows turn this on
    // and script EPSV instead.
    bool passive = false;
    bool resume = false;
    // Both rows that set 1 expect AUTH TLS straight after the greeting, before any USER.
    qint16 tlsMode = 0;
    // Rows whose server never answers shorten this to 2 so that they end soon. The Stall row sets
    // 4 and still expects a stall report after 1 s, so the stall limit is shorter than this value.
    qint16 timeOut = 8;
    bool refusedPort = false; // Connect goes to a port where nothing listens
    const char *remote = "f";
    const char *localPath = nullptr; // instead of "f" in the test's folder
    // With resume set, the count of these bytes decides where a download restarts: "0123" is four
    // bytes, so the RestRefused script expects "REST 4".
    QByteArray localBytes = {}; // the local file "f" holds these when not empty
};

struct KindCase
{
    const char *name;
    // Also decides how the script is queued: a Connect row plays the whole dialogue itself, while
    // for the others the test puts the login in front.
    Op op;
    // The server's part after the login (or, for Connect, all of it).
    std::function<void(ScriptedFtpServer &)> script;
    FailureKind kind;
    // Empty where the failure belongs to no single command, as for a refused connection, a cancel
    // or a rejected argument.
    const char *command;
    // A nullptr skips the check, as in TlsHandshakeFails.
    const char *code; // of the store, unchanged by the kind
    // Only a beginning is compared because some texts go on with a varying part, such as a port
    // number. An empty string matches any text, since zero characters are compared.
    const char *textStart; // the store's text starts with it; nullptr: not judged
    Setup setup = {};
};

// GetFile of "f" up to and with PORT: size 10, active mode.
ScriptedFtpServer &ToPort(ScriptedFtpServer &s)
{
    return s.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f")
        .reply("213 10")
        .expect("TYPE I")
        .reply("200 Type I")
        .expectPrefix("PORT ")
        .reply("200 PORT ok");
}

ScriptedFtpServer &ToRetr(ScriptedFtpServer &s)
{
    // RETR is left unanswered, so each row adds the reply or data that makes it fail. The same
    // server object comes back, which lets the row go on chaining.
    return ToPort(s).expect("RETR f");
}

// Each row's name becomes part of a test name, so it must be unique and hold only letters, digits
// or underscores. Leaving out the last member gives the default Setup.
const KindCase KindCases[] = {
    {"RefusedConnect", Op::Connect, nullptr, FailureKind::Unreachable, "", "1510",
        "Connection refused by 127.0.0.1:", {.refusedPort = true}},
    {"NoGreeting", Op::Connect, [](ScriptedFtpServer &s) { s.neverGreet(); }, FailureKind::TimedOut,
        "GREETING", "1510", "Connection Request TimedOut", {.timeOut = 2}},
    {"PassRefused", Op::Connect,
        [](ScriptedFtpServer &s) {
            // The login is written out because a Connect row gets none from the test. The expected
            // text is the server's full reply line followed by the user name.
            s.reply("220 ready")
                .expect("USER alice")
                .reply("331 password please")
                .expect("PASS secret")
                .reply("530 Login incorrect.");
        },
        FailureKind::Login, "PASS", "530", "530 Login incorrect.\r\n alice"},
    {"UserTimedOut", Op::Connect,
        [](ScriptedFtpServer &s) { s.reply("220 ready").expect("USER alice").staySilent(); },
        FailureKind::TimedOut, "USER", "500", "Timed out on USER command.", {.timeOut = 2}},
    {"AuthTlsRefused", Op::Connect,
        [](ScriptedFtpServer &s) { s.reply("220 ready").expect("AUTH TLS").reply("530 Not here"); },
        FailureKind::ServerRefusal, "AUTH", "530", "The server refused AUTH TLS (530 Not here)",
        {.tlsMode = 1}},
    {"TlsHandshakeFails", Op::Connect,
        [](ScriptedFtpServer &s) {
            // The server agrees to TLS and then closes, so the handshake has no partner. The
            // failure counts as Tls although the connection was closed, and no command is named.
            s.reply("220 ready").expect("AUTH TLS").reply("234 go ahead").closeControl();
        },
        FailureKind::Tls, "", nullptr, nullptr, {.tlsMode = 1}},
    {"ConnectWhileConnected", Op::ConnectTwice, nullptr, FailureKind::InvalidArgument, "", "0", ""},
    {"Retr550", Op::Get, [](ScriptedFtpServer &s) { ToRetr(s).reply("550 No such file"); },
        FailureKind::ServerRefusal, "RETR", "550", "RETR command failed."},
    {"SizeMissing", Op::Get,
        [](ScriptedFtpServer &s) {
            // The server says 550, but the store holds the engine's own 500 with "No Such File!";
            // the kind and command still tell that the server refused SIZE.
            s.expect("TYPE I").reply("200 Type I").expect("SIZE f").reply("550 No such file");
        },
        FailureKind::ServerRefusal, "SIZE", "500", "No Such File!"},
    {"RestRefused", Op::Get,
        [](ScriptedFtpServer &s) { ToPort(s).expect("REST 4").reply("502 No REST"); },
        FailureKind::ServerRefusal, "REST", "502",
        "REST refused by the server: ", {.resume = true, .localBytes = "0123"}},
    {"SizeNotToldForPutResume", Op::Put,
        [](ScriptedFtpServer &s) {
            // Without a size there is no offset to resume from, so the upload must end here: the
            // script offers no PORT or STOR. Here the server's 502 does reach the store.
            s.expect("TYPE I").reply("200 Type I").expect("SIZE f").reply("502 No SIZE");
        },
        FailureKind::ServerRefusal, "SIZE", "502",
        "PUT refused: the server does not tell the size of f, so the upload cannot resume",
        {.resume = true, .localBytes = "0123456789"}},
    {"Stall", Op::Get,
        [](ScriptedFtpServer &s) {
            // Five of the ten bytes arrive, then nothing for longer than the 1 s stall limit. The
            // result is the engine's 500 and TimedOut, not the late 426.
            ToRetr(s)
                .reply("150 Opening")
                .dataConnect()
                .dataSend("01234")
                .delay(1500)
                .reply("426 Aborted");
        },
        FailureKind::TimedOut, "RETR", "500", "RETR stalled: no data for 1 s, 5 of 10 bytes kept.",
        {.timeOut = 4}},
    {"LocalFileUnwritable", Op::Get,
        [](ScriptedFtpServer &s) {
            // The server sends all ten bytes, so the failure can come only from the local side:
            // /dev/full is a Linux device that refuses every write for lack of space.
            ToRetr(s).reply("150 Opening").dataConnect().dataSend("0123456789").dataClose();
        },
        FailureKind::LocalFile, "RETR", "500",
        "RETR stopped: the local file could not be written (", {.localPath = "/dev/full"}},
    {"Cancel", Op::Get,
        [](ScriptedFtpServer &s) {
            // The long delay keeps the transfer unfinished after five bytes, so it ends through
            // the Cancel call made in the progress handler. A cancel leaves the store's code at 0.
            ToRetr(s).reply("150 Opening").dataConnect().dataSend("01234").delay(3000);
        },
        FailureKind::Cancelled, "", "0", ""},
    {"LineBreak", Op::Get, nullptr, FailureKind::InvalidArgument, "", "500",
        "GET refused: a line break in an argument would start another command.",
        {.remote = "f\r\nDELE g"}},
    {"ServiceClosingMidTransfer", Op::Get,
        [](ScriptedFtpServer &s) {
            // The 421 comes on the control connection while the data connection is still open and
            // half the file is missing; the server's code is reported rather than a stall or a
            // short file.
            ToRetr(s)
                .reply("150 Opening")
                .dataConnect()
                .dataSend("01234")
                .reply("421 Service closing");
        },
        FailureKind::ServerRefusal, "RETR", "421", "RETR command failed."},
    {"EndedEarly", Op::Get,
        [](ScriptedFtpServer &s) {
            // A 226 alone does not make a success: the four bytes received are held against the
            // ten told by SIZE, and the shortfall is a Network failure.
            ToRetr(s)
                .reply("150 Opening")
                .dataConnect()
                .dataSend("0123")
                .dataClose()
                .reply("226 Done");
        },
        FailureKind::Network, "RETR", "500",
        "RETR ended early: the data connection closed after 4 of 10 bytes."},
    {"PasvWithoutPort", Op::List,
        [](ScriptedFtpServer &s) {
            // The refused EPSV makes the engine fall back to PASV. Its reply should carry six
            // numbers, four for the address and two for the port, but has five, so no port can be
            // worked out.
            s.expect("TYPE A")
                .reply("200 Type A")
                .expect("EPSV")
                .reply("502 No")
                .expect("PASV")
                .reply("227 Entering Passive Mode (127,0,0,1,19)");
        },
        FailureKind::Protocol, "PASV", "500",
        "PASV reply names no usable port: ", {.passive = true}},
    {"PassiveLinkRefused", Op::List,
        [](ScriptedFtpServer &s) {
            // The reply is well formed but names a port where nothing listens. The failure is
            // charged to EPSV, the command that named the port, and LIST is never scripted.
            s.expect("TYPE A")
                .reply("200 Type A")
                .expect("EPSV")
                .reply(QStringLiteral("229 Entering Extended Passive Mode (|||%1|)")
                           .arg(fixtures::UnusedLoopbackPort()));
        },
        FailureKind::Unreachable, "EPSV", "500",
        "The data connection to 127.0.0.1:", {.passive = true}},
    {"ExecuteTimedOut", Op::Execute, [](ScriptedFtpServer &s) { s.expect("noop").staySilent(); },
        FailureKind::TimedOut, "NOOP", "0", "", {.timeOut = 2}},
};

// Each row gets a fresh fixture, so no kind, store content or local file carries over from another
// row.
class FailureKindOf : public ::testing::TestWithParam<KindCase>
{
protected:
    // Declared before the engine, so it is destroyed after it and outlives the client connected to
    // it.
    ScriptedFtpServer server;
    Placed engine;
    QTemporaryDir dir;

    QString why() { return engine->GetLastErrorCode() + QChar(' ') + engine->GetLastErrorString(); }
    bool connect(const KindCase &c)
    {
        const quint16 port = c.setup.refusedPort ? fixtures::UnusedLoopbackPort() : server.port();
        // Must be set before connecting, since AUTH TLS goes out ahead of the login.
        engine->SetTlsMode(c.setup.tlsMode);
        return transfertest::ConnectTo(
            *engine, server.host(), port, ScriptUser, ScriptPassword, c.setup.timeOut);
    }
    // Runs the row's operation; its result must be a failure.
    bool run(const KindCase &c)
    {
        // The folder argument d stays empty, which is why no script expects a CWD.
        QString d, remote = QString::fromLatin1(c.setup.remote);
        QString local
            = c.setup.localPath ? QString::fromLatin1(c.setup.localPath) : dir.filePath("f");
        bool ascii = false;
        switch (c.op) {
        case Op::Connect:
            return connect(c);
        case Op::ConnectTwice:
            // The test has already connected by now, so this second call must be turned down
            // without disturbing the script.
            return engine->Connect();
        case Op::Get:
            return engine->GetFile(d, remote, local, ascii);
        case Op::Put:
            return engine->PutFile(d, remote, local, ascii);
        case Op::List:
            return engine->DirListing(local);
        case Op::Execute: {
            QString command = QStringLiteral("noop"), response;
            // The command goes out in lower case as given, while the table expects its name back
            // as NOOP. The time-out shows in the response text, and the store's code stays 0.
            const bool sent = engine->Execute(command, response);
            EXPECT_EQ(response, QStringLiteral("500 Server Timed Out."));
            return sent;
        }
        }
        // An operation without a case counts as a success, which the caller's EXPECT_FALSE then
        // reports.
        return true;
    }
};

TEST_P(FailureKindOf, EachScenario)
{
    const KindCase &c = GetParam();
    ASSERT_TRUE(dir.isValid());
    if (!c.setup.localBytes.isEmpty())
        ASSERT_TRUE(transfertest::WriteAll(dir.filePath("f"), c.setup.localBytes));
    engine->SetPassiveMode(c.setup.passive);
    engine->SetResumeTransfers(c.setup.resume);
    // The server plays its steps in order, so the login is queued first, then the row's script,
    // and only then does the engine connect.
    if (c.op != Op::Connect) {
        server.login(ScriptUser, ScriptPassword);
        // Calling an empty std::function throws, so rows without a script must be passed over.
        if (c.script)
            c.script(server);
        ASSERT_TRUE(connect(c)) << why().toStdString();
    } else if (c.script) {
        c.script(server);
    }
    if (c.kind == FailureKind::Cancelled) {
        // Connected without a context object, the lambda runs directly inside the emitting call,
        // so Cancel is called while GetFile is still at work.
        QObject::connect(&*engine, &ferrow::engine::ReceiveProgress,
            [this](qint32, qint32 &) { engine->Cancel(); });
    }

    EXPECT_FALSE(run(c));
    EXPECT_EQ(engine->GetLastErrorKind(), qint16(c.kind)) << why().toStdString();
    EXPECT_EQ(engine->GetLastErrorCommand().toStdString(), c.command) << why().toStdString();
    if (c.code)
        EXPECT_EQ(engine->GetLastErrorCode().toStdString(), c.code) << why().toStdString();
    if (c.textStart) {
        const QString start = QString::fromLatin1(c.textStart);
        EXPECT_EQ(engine->GetLastErrorString().left(start.size()), start) << why().toStdString();
    }
    // Only a broken script counts here. The script need not have run to its end: in the Cancel row
    // the server may still be in its delay.
    EXPECT_FALSE(server.failed()) << server.failure().toStdString();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KindCase; failures then print the row's name instead of raw bytes.
void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureKindOf, ::testing::ValuesIn(KindCases),
    [](const auto &info) { return std::string(info.param.name); });

// A success reads 0 with no command, whatever failed before; the store
// keeps the last failure as it always has.
TEST(FailureKind, ASuccessClearsTheKindNotTheStore)
{
    transfertest::ScriptedSession s;
    // Both answers are queued before connecting; the refusal comes first so that the success has
    // something to clear.
    s.server.expect("DELE x").reply("550 Nope").expect("DELE y").reply("250 Deleted");
    ASSERT_TRUE(s.connect());
    QString d, name = QStringLiteral("x");
    EXPECT_FALSE(s.engine->KillFile(d, name));
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::ServerRefusal));
    EXPECT_EQ(s.engine->GetLastErrorCommand(), QStringLiteral("DELE"));
    name = QStringLiteral("y");
    EXPECT_TRUE(s.engine->KillFile(d, name));
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::None));
    EXPECT_EQ(s.engine->GetLastErrorCommand(), QString());
    // These still describe the deletion of x, so a caller must look at the kind, not the store, to
    // learn whether the last call worked.
    EXPECT_EQ(s.code(), QStringLiteral("550"));
    EXPECT_EQ(s.text(), QStringLiteral("DELE command failed."));
}

// A local file that cannot be opened reaches the caller as a run-time error,
// as before, and the kind says LocalFile.
TEST(FailureKind, UnopenableLocalFileIsLocalFile)
{
    transfertest::ScriptedSession s;
    // RETR gets no answer in this script, and the test does not check how far the engine came
    // through it.
    ToRetr(s.server);
    ASSERT_TRUE(s.connect());
    // The parent folders do not exist, so the file cannot be created.
    QString d, name = QStringLiteral("f"), local = s.path("no/such/folder/f");
    bool ascii = false;
    EXPECT_THROW(s.engine->GetFile(d, name, local, ascii), host::RuntimeError);
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(FailureKind::LocalFile));
    // The store holds no error for this failure; besides the exception, only the kind tells of it.
    EXPECT_EQ(s.code(), QStringLiteral("0"));
}

} // namespace
