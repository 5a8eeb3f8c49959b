// SPDX-License-Identifier: Apache-2.0
// Long sessions against the scripted server: every wait has its whole
// time-out, a late reply stays with the command that asked for it, a stalled
// data connection ends its transfer, and a bad argument sends nothing.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <functional>
#include <gtest/gtest.h>

using fixtures::ScriptedFtpServer;
using transfertest::ReadAll;

namespace {

using Session = transfertest::ScriptedSession;

// Where a reply of one download or upload is held back, and for how long.
struct Delays
{
    int size = 0;
    int preliminary = 0;
    int closing = 0;
};

// GetFile("", name) of a file of that size, up to and with RETR: the size
// look-up (its reply held back sizeDelay ms), TYPE I and PORT.
ScriptedFtpServer &ScriptToRetr(
    ScriptedFtpServer &s, const QString &name, qint64 size, int sizeDelay = 0)
{
    s.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    s.expect(QStringLiteral("SIZE ") + name);
    if (sizeDelay)
        s.delay(sizeDelay);
    return s.reply("213 " + QByteArray::number(size))
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR ") + name);
}

// PutFile("", name), up to and with STOR.
ScriptedFtpServer &ScriptToStor(ScriptedFtpServer &s, const QString &name)
{
    return s.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("STOR ") + name);
}

// The whole conversation of GetFile("", name) for a file of these bytes,
// with replies held back as asked.
void ScriptGet(ScriptedFtpServer &s, const QString &name, const QByteArray &bytes, Delays d = {})
{
    ScriptToRetr(s, name, bytes.size(), d.size);
    if (d.preliminary)
        s.delay(d.preliminary);
    s.reply("150 Opening").dataConnect().dataSend(bytes).dataClose();
    if (d.closing)
        s.delay(d.closing);
    s.reply("226 Transfer complete");
}

// PutFile("", name) of a local file; the server keeps what it receives.
void ScriptPut(ScriptedFtpServer &s, const QString &name, Delays d = {}, bool pwd = true)
{
    ScriptToStor(s, name);
    if (d.preliminary)
        s.delay(d.preliminary);
    s.reply("150 Ok to send").dataConnect().dataReceiveUntilClose();
    if (d.closing)
        s.delay(d.closing);
    s.reply("226 Transfer complete");
    // PWD follows a successful upload only.
    if (pwd)
        s.expect(QStringLiteral("PWD")).reply("257 \"/\"");
}

void ScriptDelete(ScriptedFtpServer &s, const QString &name, int delay = 0)
{
    s.expect(QStringLiteral("DELE ") + name);
    if (delay)
        s.delay(delay);
    s.reply("250 Deleted");
}

bool Get(Session &s, const QString &name)
{
    QString dir;
    QString remote = name;
    QString local = s.path(name);
    bool ascii = false;
    return s.engine->GetFile(dir, remote, local, ascii);
}

bool Put(Session &s, const QString &name, const QByteArray &bytes)
{
    const QString local = s.path(QStringLiteral("up-") + name);
    if (!transfertest::WriteAll(local, bytes))
        return false;
    QString dir;
    QString remote = name;
    QString localName = local;
    bool ascii = false;
    return s.engine->PutFile(dir, remote, localName, ascii);
}

bool Delete(Session &s, const QString &name)
{
    QString dir;
    QString remote = name;
    return s.engine->KillFile(dir, remote);
}

// Thousands of commands, some answered a little before the time-out ends:
// none fails, however long the session has run.
TEST(LongSession, RepliesJustInsideTheTimeOutNeverFail)
{
    Session s;
    constexpr int Commands = 2000;
    for (int i = 0; i < Commands; ++i)
        ScriptDelete(s.server, QStringLiteral("f%1").arg(i), i % 100 == 99 ? 200 : 0);
    // One tick: each wait lasts at least 250 ms.
    ASSERT_TRUE(s.connect(1));
    int failures = 0;
    for (int i = 0; i < Commands; ++i) {
        if (!Delete(s, QStringLiteral("f%1").arg(i)))
            ++failures;
    }
    EXPECT_EQ(failures, 0) << s.text().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

// Each operation waits for a reply held back by a random share, up to 80 %,
// of the shortest time-out.
TEST(LongSession, ThousandOperationsWithRandomDelaysAllSucceed)
{
    Session s;
    constexpr int Operations = 1000;
    QRandomGenerator random(20261222);
    const QByteArray small = "0123456789abcdef";
    for (int i = 0; i < Operations; ++i) {
        const int delay = int(random.bounded(200)); // 80 % of 250 ms
        const QString name = QStringLiteral("n%1").arg(i);
        switch (i % 10) {
        case 0:
            ScriptGet(s.server, name, small, Delays {0, delay, 0});
            break;
        case 5:
            ScriptPut(s.server, name, Delays {0, 0, delay});
            break;
        default:
            ScriptDelete(s.server, name, delay);
            break;
        }
    }
    ASSERT_TRUE(s.connect(1));
    int failures = 0;
    QString firstFailure;
    for (int i = 0; i < Operations; ++i) {
        const QString name = QStringLiteral("n%1").arg(i);
        bool ok = false;
        switch (i % 10) {
        case 0:
            ok = Get(s, name) && ReadAll(s.path(name)) == small;
            break;
        case 5:
            ok = Put(s, name, small);
            break;
        default:
            ok = Delete(s, name);
            break;
        }
        if (!ok && failures++ == 0)
            firstFailure = name + QStringLiteral(": ") + s.code() + QChar(' ') + s.text();
    }
    EXPECT_EQ(failures, 0) << firstFailure.toStdString();
    EXPECT_TRUE(s.server.waitDone(30000)) << s.server.failure().toStdString();
}

// One reply of an operation comes after its wait has ended: exactly that
// operation fails; the late reply is taken as its own, and every later
// operation gets and is judged on its own reply.
struct LateCase
{
    const char *name;
    std::function<void(ScriptedFtpServer &)> script; // the operation with one late reply
    std::function<bool(Session &)> run;
    const char *error; // the start of the failed operation's last error
};

constexpr int Late = 1200; // a time-out of 2 ticks ends after 500 to 750 ms
const QByteArray Bytes = "the bytes of a small file\n";

const LateCase LateCases[] = {
    {"PlainCommand", [](ScriptedFtpServer &s) { ScriptDelete(s, "x", Late); },
        [](Session &s) { return Delete(s, "x"); }, "Timed out on DELE command."},
    {"SizeOfADownload",
        [](ScriptedFtpServer &s) {
            s.expect(QStringLiteral("TYPE I"))
                .reply("200 Type I")
                .expect(QStringLiteral("SIZE x"))
                .delay(Late)
                .reply("213 26");
        },
        [](Session &s) { return Get(s, "x"); }, "Timed out on SIZE command."},
    {"PreliminaryOfRetr",
        [](ScriptedFtpServer &s) {
            ScriptToRetr(s, "x", 26)
                .delay(Late)
                // The client has stopped listening: the server cannot connect.
                .reply("150 Opening")
                .reply("425 Can't open data connection");
        },
        [](Session &s) { return Get(s, "x"); }, "Timed out on RETR command."},
    {"ClosingOfRetr",
        [](ScriptedFtpServer &s) {
            ScriptGet(s, "x", Bytes, Delays {0, 0, Late});
        },
        [](Session &s) { return Get(s, "x"); }, "Timed out on RETR command."},
    {"PreliminaryOfStor",
        [](ScriptedFtpServer &s) {
            ScriptToStor(s, "x")
                .delay(Late)
                .reply("150 Ok to send")
                .reply("425 Can't open data connection");
        },
        [](Session &s) { return Put(s, "x", Bytes); }, "Timed out on STOR command."},
    {"ClosingOfStor",
        [](ScriptedFtpServer &s) {
            ScriptPut(s, "x", Delays {0, 0, Late}, false);
        },
        [](Session &s) { return Put(s, "x", Bytes); }, "Timed out on STOR command."},
};

void PrintTo(const LateCase &c, std::ostream *os)
{
    *os << c.name;
}

class LateReply : public ::testing::TestWithParam<LateCase>
{
};

TEST_P(LateReply, OnlyThatOperationFails)
{
    const LateCase &c = GetParam();
    Session s;
    ScriptGet(s.server, "a", Bytes);
    c.script(s.server);
    // What follows is answered at once, each with a reply of its own kind.
    ScriptDelete(s.server, "b");
    ScriptGet(s.server, "c", "other bytes");
    ScriptPut(s.server, "d");
    s.server.expect(QStringLiteral("DELE e")).reply("550 No such file");
    ScriptDelete(s.server, "f");
    ASSERT_TRUE(s.connect(2));

    ASSERT_TRUE(Get(s, "a")) << s.text().toStdString();
    EXPECT_FALSE(c.run(s));
    EXPECT_EQ(s.code(), QStringLiteral("500"));
    EXPECT_TRUE(s.text().startsWith(QString::fromLatin1(c.error))) << s.text().toStdString();

    EXPECT_TRUE(Delete(s, "b")) << s.text().toStdString();
    EXPECT_TRUE(Get(s, "c")) << s.text().toStdString();
    EXPECT_EQ(ReadAll(s.path("c")), QByteArray("other bytes"));
    EXPECT_TRUE(Put(s, "d", Bytes)) << s.text().toStdString();
    EXPECT_EQ(s.server.dataReceived(), Bytes);
    EXPECT_FALSE(Delete(s, "e"));
    EXPECT_EQ(s.code(), QStringLiteral("550"));
    EXPECT_EQ(s.text(), QStringLiteral("DELE command failed."));
    EXPECT_TRUE(Delete(s, "f")) << s.text().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
    EXPECT_TRUE(transfertest::IsConnected(*s.engine));
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReply, ::testing::ValuesIn(LateCases),
    [](const auto &info) { return std::string(info.param.name); });

// A server that answers nothing for a whole time-out while an earlier reply
// is still owed is out of step: the connection is closed with a clear error
// instead of matching replies by guesswork.
TEST(LateReply, SilenceWhileAReplyIsOwedClosesTheConnection)
{
    Session s;
    s.server.expect(QStringLiteral("DELE x")).staySilent();
    ASSERT_TRUE(s.connect(2));
    EXPECT_FALSE(Delete(s, "x"));
    EXPECT_EQ(s.text(), QStringLiteral("Timed out on DELE command."));
    EXPECT_FALSE(Delete(s, "y"));
    EXPECT_TRUE(s.text().contains(QStringLiteral("connection was closed")))
        << s.text().toStdString();
    EXPECT_FALSE(transfertest::IsConnected(*s.engine));
    // Nothing more is sent on it.
    EXPECT_FALSE(Delete(s, "z"));
    EXPECT_EQ(s.text(), QStringLiteral("Could not KILL file. Not Connected."));
}

// The data connection stops moving half-way and stays open.
TEST(Stall, DownloadEndsKeepingTheBytes)
{
    Session s;
    const QByteArray half(5000, 'h');
    ScriptToRetr(s.server, "big", 10000)
        .reply("150 Opening")
        .dataConnect()
        .dataSend(half)
        .delay(3000) // after the client gave up, inside its next wait
        .reply("426 Connection closed; transfer aborted.");
    ScriptDelete(s.server, "next");
    ASSERT_TRUE(s.connect(8));
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(Get(s, "big"));
    // The time-out (8 ticks) plus at most a tick or two.
    EXPECT_LT(clock.elapsed(), 3500);
    EXPECT_EQ(s.code(), QStringLiteral("500"));
    EXPECT_EQ(s.text(), QStringLiteral("RETR stalled: no data for 2 s, 5000 of 10000 bytes kept."));
    EXPECT_EQ(ReadAll(s.path("big")), half);
    EXPECT_EQ(transfertest::DataSockets(*s.engine), 0);
    EXPECT_TRUE(Delete(s, "next")) << s.text().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

TEST(Stall, ListingEnds)
{
    Session s;
    s.server.expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here comes the listing")
        .dataConnect()
        .dataSend("-rw-r--r-- 1 o g 1 Jan 9 14:05 a\r\n")
        .delay(3000) // after the client gave up, inside its next wait
        .reply("426 Aborted");
    ScriptDelete(s.server, "next");
    ASSERT_TRUE(s.connect(8));
    QString listing = s.path("listing.txt");
    EXPECT_FALSE(s.engine->DirListing(listing));
    EXPECT_EQ(s.text(), QStringLiteral("LIST stalled: no data for 2 s."));
    EXPECT_TRUE(Delete(s, "next")) << s.text().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

// The server stops reading an upload: nothing moves for a whole time-out.
TEST(Stall, UploadEnds)
{
    Session s;
    ScriptToStor(s.server, "big")
        .reply("150 Ok to send")
        .dataConnect()
        .dataStopReading()
        .delay(3000) // after the client gave up, inside its next wait
        .reply("426 Failure reading network stream.");
    ScriptDelete(s.server, "next");
    ASSERT_TRUE(s.connect(8));
    constexpr qint64 Size = 32 * 1024 * 1024; // far more than the sockets' buffers hold
    EXPECT_FALSE(Put(s, "big", QByteArray(Size, 'u')));
    EXPECT_EQ(s.code(), QStringLiteral("500"));
    EXPECT_TRUE(s.text().startsWith(QStringLiteral("STOR stalled: no data for 2 s, ")))
        << s.text().toStdString();
    EXPECT_TRUE(s.text().endsWith(QStringLiteral(" of 33554432 bytes sent.")))
        << s.text().toStdString();
    EXPECT_EQ(transfertest::DataSockets(*s.engine), 0);
    EXPECT_TRUE(Delete(s, "next")) << s.text().toStdString();
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

// A few bytes every tick: slow, but moving, so never cut.
TEST(Stall, SlowButMovingTransferCompletes)
{
    Session s;
    QByteArray whole;
    ScriptToRetr(s.server, "slow", 120).reply("150 Opening").dataConnect();
    for (int i = 0; i < 12; ++i) {
        const QByteArray piece = QByteArray(10, char('a' + i));
        whole += piece;
        s.server.dataSend(piece).delay(200);
    }
    s.server.dataClose().reply("226 Done");
    // One tick: a wait of 250 to 500 ms, while the whole transfer takes 2.4 s.
    ASSERT_TRUE(s.connect(1));
    EXPECT_TRUE(Get(s, "slow")) << s.text().toStdString();
    EXPECT_EQ(ReadAll(s.path("slow")), whole);
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
}

// A record of the listing that gives 0 names nothing to download.
TEST(ListedSize, ZeroIsNoSuchFile)
{
    Session s;
    s.server.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expect(QStringLiteral("SIZE empty.bin"))
        .reply("502 SIZE not implemented")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here")
        .dataConnect()
        .dataSend("-rw-r--r-- 1 o g 0 Jan 9 14:05 empty.bin\r\n")
        .dataClose()
        .reply("226 Sent");
    ScriptDelete(s.server, "next");
    ASSERT_TRUE(s.connect(8));
    EXPECT_FALSE(Get(s, "empty.bin"));
    EXPECT_EQ(s.code(), QStringLiteral("500"));
    EXPECT_EQ(s.text(), QStringLiteral("No Such File!"));
    EXPECT_TRUE(Delete(s, "next"));
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
    EXPECT_FALSE(s.server.transcript().contains(QStringLiteral("RETR empty.bin")));
}

// Each text argument of each method, holding a line break, sends nothing at all.
struct BreakCase
{
    const char *name;
    std::function<bool(ferrow::engine &, const QString &bad, const QString &local)> call;
};

const BreakCase BreakCases[] = {
    {"GetFileDirectory",
        [](ferrow::engine &e, const QString &bad, const QString &local) {
            QString d = bad, n = "a", l = local;
            bool ascii = false;
            return e.GetFile(d, n, l, ascii);
        }},
    {"GetFileName",
        [](ferrow::engine &e, const QString &bad, const QString &local) {
            QString d = "dir", n = bad, l = local;
            bool ascii = false;
            return e.GetFile(d, n, l, ascii);
        }},
    {"GetFileLocal",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = "dir", n = "a", l = bad;
            bool ascii = false;
            return e.GetFile(d, n, l, ascii);
        }},
    {"PutFileDirectory",
        [](ferrow::engine &e, const QString &bad, const QString &local) {
            QString d = bad, n = "a", l = local;
            bool ascii = false;
            return e.PutFile(d, n, l, ascii);
        }},
    {"PutFileName",
        [](ferrow::engine &e, const QString &bad, const QString &local) {
            QString d = "dir", n = bad, l = local;
            bool ascii = false;
            return e.PutFile(d, n, l, ascii);
        }},
    {"PutFileLocal",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = "dir", n = "a", l = bad;
            bool ascii = false;
            return e.PutFile(d, n, l, ascii);
        }},
    {"KillFileDirectory",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = bad, n = "a";
            return e.KillFile(d, n);
        }},
    {"KillFileName",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = "dir", n = bad;
            return e.KillFile(d, n);
        }},
    {"RenameDirectory",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = bad, o = "a", n = "b";
            return e.Rename(d, o, n);
        }},
    {"RenameOldName",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = "dir", o = bad, n = "b";
            return e.Rename(d, o, n);
        }},
    {"RenameNewName",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = "dir", o = "a", n = bad;
            return e.Rename(d, o, n);
        }},
    {"SizeDirectory",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = bad, n = "a";
            return e.GetRemoteFileSize(d, n) != 0;
        }},
    {"SizeName",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString d = "dir", n = bad;
            return e.GetRemoteFileSize(d, n) != 0;
        }},
    {"DirListingFile",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString f = bad;
            return e.DirListing(f);
        }},
    {"ExecuteCommand",
        [](ferrow::engine &e, const QString &bad, const QString &) {
            QString c = bad, r;
            return e.Execute(c, r);
        }},
};

void PrintTo(const BreakCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineBreakArgument : public ::testing::TestWithParam<BreakCase>
{
};

TEST_P(LineBreakArgument, NothingReachesTheServer)
{
    Session s;
    s.server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    ASSERT_TRUE(s.connect(8));
    const QString local = s.path("local.bin");
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    for (const QString &bad :
        {QStringLiteral("x\r\nDELE y"), QStringLiteral("x\nDELE y"), QStringLiteral("x\rDELE y")}) {
        EXPECT_FALSE(GetParam().call(*s.engine, bad, local));
        EXPECT_EQ(s.code(), QStringLiteral("500"));
        EXPECT_TRUE(s.text().contains(QStringLiteral("line break"))) << s.text().toStdString();
    }
    QString noop = QStringLiteral("NOOP"), reply;
    EXPECT_TRUE(s.engine->Execute(noop, reply));
    EXPECT_TRUE(s.server.waitDone()) << s.server.failure().toStdString();
    EXPECT_EQ(s.server.transcript(), QStringList({"USER alice", "PASS secret", "NOOP"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LineBreakArgument, ::testing::ValuesIn(BreakCases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
