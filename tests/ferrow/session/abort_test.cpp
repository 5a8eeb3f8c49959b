// SPDX-License-Identifier: Apache-2.0
// Job::abort in each phase of a job against the scripted server: waiting for
// a reply, for the EPSV reply of a download, for the data connection either
// way, for a size while the data connection is made early, in the data phase
// of a download and of an upload, still queued, and while connecting (the
// greeting, the TLS handshake). Each ends Cancelled at once, not by the
// time-out, and the session's next job gets its own reply: the late reply of
// the aborted command is skipped.
#include "sessiontest.h"

#include "fixtures/scriptedftpserver.h"

#include "host/winsock.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using fixtures::ScriptedFtpServer;
using sessiontest::Describe;
using sessiontest::EpsvReply;
using sessiontest::Finish;
using sessiontest::Scripted;
using sessiontest::ScriptPassword;
using sessiontest::ScriptUser;
using sessiontest::Succeeds;

// The time-out is 10 s: an abort that only ended by it would show.
constexpr int kTimeoutMs = 10000;
constexpr int kPromptMs = 2000;

struct AbortCase
{
    const char *name;
    // The script begins with the greeting and the login.
    bool loggedIn;
    // What the server does: `abortSoon` is called as a step where the abort is
    // to come (it aborts 200 ms later), followed by what the server does then,
    // ending with the NOOP of the session's next job answered "200 NOOP ok".
    std::function<void(Scripted &, const std::function<void()> &abortSoon)> script;
    // Queues the jobs and hands back the one to abort; jobs put into
    // `others` must succeed all the same.
    std::function<ferrow::Job *(Scripted &, std::vector<ferrow::Job *> &others)> start;
    // The abort closes the control connection (a connect): the next job
    // connects again, in the clear, and the script awaits that connection.
    bool reconnects = false;
    // The aborted job never starts.
    bool neverStarts = false;
    // Bytes the job's progress must have counted before the abort; -1: none
    // asked.
    qint64 doneBeforeAbort = -1;
    // What else must hold once the next job is through.
    std::function<void(Scripted &)> check;
    bool needsTls = false;
};

void PrintTo(const AbortCase &c, std::ostream *os)
{
    *os << c.name;
}

// The download of f.bin up to its EPSV: the size first (10 bytes unless told).
void UpToEpsv(ScriptedFtpServer &server, const char *sizeReply = "213 10")
{
    server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .reply(sizeReply)
        .expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV");
}

void NextNoop(ScriptedFtpServer &server)
{
    server.expect("NOOP").reply("200 NOOP ok");
}

// A payload for uploads that back up: far more than the socket buffers hold.
QByteArray &UploadPayload()
{
    static QByteArray bytes = fixtures::PatternBytes(0, 32 * 1024 * 1024);
    return bytes;
}

const AbortCase AbortCases[] = {
    {"WaitingForAReply", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            s.server.expect("NOOP").call(abortSoon).delay(600).reply(
                "200 late reply to the first NOOP");
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) { return s.session.raw("NOOP"); }},
    {"WaitingForTheEpsvReplyOfAGet", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            UpToEpsv(s.server);
            s.server.call(abortSoon).delay(600).reply(EpsvReply(s.server.passivePort()));
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) {
            return s.session.get(QString(), "f.bin", s.path("f.bin"));
        },
        false, false, -1,
        [](Scripted &s) {
            // The port in the skipped reply is never used, and nothing
            // was opened locally.
            EXPECT_EQ(s.server.passiveConnectionCount(), 0);
            EXPECT_FALSE(QFile::exists(s.path("f.bin")));
        }},
    {"WaitingForTheDataConnection", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            UpToEpsv(s.server);
            s.server.reply(EpsvReply(fixtures::UnansweredLoopbackPort())).call(abortSoon);
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) {
            return s.session.get(QString(), "f.bin", s.path("f.bin"));
        }},
    // Active mode: RETR is answered, and the server never connects back.
    {"WaitingForTheServerToConnectBack", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            s.server.expect("TYPE I")
                .reply("200 Type I")
                .expect("SIZE f.bin")
                .reply("213 10")
                .expect("TYPE I")
                .reply("200 Type I")
                .expectPrefix("PORT ")
                .reply("200 PORT ok")
                .expect("RETR f.bin")
                .reply("150 Opening")
                .call(abortSoon)
                .delay(600)
                .reply("425 Cannot open data connection.");
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) {
            s.session.setPassive(false);
            return s.session.get(QString(), "f.bin", s.path("f.bin"));
        }},
    {"InTheDataPhaseOfAGet", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            UpToEpsv(s.server, "213 1000000");
            s.server.reply(EpsvReply(s.server.passivePort()))
                .expect("RETR f.bin")
                .reply("150 Opening")
                .dataAccept()
                .dataSend(fixtures::PatternBytes(0, 65536))
                .call(abortSoon)
                // Until the client closes the data connection, then the
                // closing reply it no longer waits for.
                .dataReceiveUntilClose()
                .reply("426 Connection closed; transfer aborted.");
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) {
            return s.session.get(QString(), "f.bin", s.path("f.bin"));
        },
        false, false, 65536},
    // After a first download the server is known to answer SIZE: the second
    // makes its data connection while it asks the size, and releases it.
    {"WaitingForTheSizeOfASecondGet", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            UpToEpsv(s.server);
            s.server.reply(EpsvReply(s.server.passivePort()))
                .expect("RETR f.bin")
                .reply("150 Opening")
                .dataAccept()
                .dataSend("0123456789")
                .dataClose()
                .reply("226 Done")
                .expect("EPSV")
                .reply(EpsvReply(s.server.passivePort()))
                .expect("TYPE I")
                .reply("200 Type I")
                .expect("SIZE f.bin")
                .call(abortSoon)
                .delay(600)
                .reply("213 10");
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &others) {
            others.push_back(s.session.get(QString(), "f.bin", s.path("first.bin")));
            return s.session.get(QString(), "f.bin", s.path("f.bin"));
        },
        false, false, -1, [](Scripted &s) { EXPECT_FALSE(QFile::exists(s.path("f.bin"))); }},
    {"InTheDataPhaseOfAPut", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            s.server.expect("TYPE I")
                .reply("200 Type I")
                .expect("EPSV")
                .reply(EpsvReply(s.server.passivePort()))
                .expect("STOR up.bin")
                .reply("150 Go ahead")
                .dataAccept()
                .dataStopReading()
                .call(abortSoon)
                // A session's upload asks no PWD after it; the late closing
                // reply of the aborted STOR is skipped when it comes.
                .delay(400)
                .reply("426 Connection closed; transfer aborted.");
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) {
            auto *source = new QBuffer(&UploadPayload(), &s.session);
            source->open(QIODevice::ReadOnly);
            return s.session.put(QString(), "up.bin", source);
        }},
    {"StillQueued", true,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            s.server.expect("NOOP").call(abortSoon).delay(800).reply("200 first NOOP ok");
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &others) {
            others.push_back(s.session.raw("NOOP"));
            return s.session.get(QString(), "f.bin", s.path("f.bin"));
        },
        false, true},
    {"WaitingForTheGreeting", false,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            // An empty write: a step that waits for the client's connection.
            s.server.sendRaw(QByteArray())
                .call(abortSoon)
                .awaitNextConnection()
                .login(ScriptUser, ScriptPassword);
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) { return s.session.connectToHost(); }, true},
    // The server accepts AUTH TLS and never answers the client's hello.
    {"InTheTlsHandshake", false,
        [](Scripted &s, const std::function<void()> &abortSoon) {
            s.server.reply("220 ready")
                .expect("AUTH TLS")
                .reply("234 Proceed with negotiation.")
                .call(abortSoon)
                .awaitNextConnection()
                .login(ScriptUser, ScriptPassword);
            NextNoop(s.server);
        },
        [](Scripted &s, std::vector<ferrow::Job *> &) {
            s.session.setTls(ferrow::Session::Tls::Explicit);
            return s.session.connectToHost();
        },
        true, false, -1,
        [](Scripted &s) {
            // The hello went out (a TLS handshake record) and nothing else.
            const QByteArray raw = s.server.rawReceived();
            const qsizetype at = raw.indexOf("AUTH TLS\r\n");
            ASSERT_GE(at, 0);
            const QByteArray after = raw.mid(at + 10);
            ASSERT_FALSE(after.isEmpty());
            EXPECT_EQ(after.at(0), '\x16');
            // Only the second connection logs in.
            EXPECT_EQ(raw.count("USER "), 1) << "the login went out in the clear";
        },
        true},
};

class AbortInEachPhase : public ::testing::TestWithParam<AbortCase>
{
};

TEST_P(AbortInEachPhase, EndsCancelledAtOnceAndTheNextJobIsInStep)
{
    const AbortCase &c = GetParam();
    if (c.needsTls && !host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    Scripted s(c.loggedIn, kTimeoutMs);

    ferrow::Job *target = nullptr;
    QElapsedTimer sinceAbort;
    qint64 doneAtAbort = -1;
    qint64 lastDone = -1;
    auto abortSoon = [&] {
        QTimer::singleShot(200, &s.session, [&] {
            ASSERT_NE(target, nullptr);
            doneAtAbort = lastDone;
            sinceAbort.start();
            target->abort();
        });
    };
    c.script(s, abortSoon);
    if (c.loggedIn)
        ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    std::vector<ferrow::Job *> others;
    target = c.start(s, others);
    int started = 0;
    qint64 msToFinish = -1;
    QObject::connect(target, &ferrow::Job::started, [&] { ++started; });
    QObject::connect(target, &ferrow::Job::progress, [&](qint64 done, qint64) { lastDone = done; });
    bool endedBeforeAbort = false;
    QObject::connect(target, &ferrow::Job::finished, [&](const ferrow::Result &) {
        endedBeforeAbort = !sinceAbort.isValid();
        msToFinish = sinceAbort.isValid() ? sinceAbort.elapsed() : 0;
    });

    // Until finished is emitted: a queued job is marked finished at once and
    // tells so from the loop.
    ASSERT_TRUE(fixtures::PumpUntil([&] { return msToFinish >= 0; }, kTimeoutMs / 2))
        << "the aborted job did not end: " << Describe(target);
    EXPECT_EQ(target->result().kind, ferrow::FailureKind::Cancelled) << Describe(target);
    ASSERT_FALSE(endedBeforeAbort) << "it ended before the abort: " << Describe(target);
    EXPECT_LT(msToFinish, kPromptMs);
    if (c.neverStarts)
        EXPECT_EQ(started, 0);
    else
        EXPECT_EQ(started, 1);
    if (c.doneBeforeAbort >= 0)
        EXPECT_EQ(doneAtAbort, c.doneBeforeAbort);
    for (ferrow::Job *other : others)
        EXPECT_TRUE(Succeeds(other)) << Describe(other);

    if (c.reconnects) {
        EXPECT_FALSE(s.session.isConnected());
        s.session.setTls(ferrow::Session::Tls::None);
        ferrow::Job *again = s.session.connectToHost();
        ASSERT_TRUE(Succeeds(again)) << Describe(again);
    } else {
        EXPECT_TRUE(s.session.isConnected());
    }
    ferrow::Job *noop = s.session.raw("NOOP");
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);
    EXPECT_EQ(noop->text().trimmed(), QStringLiteral("200 NOOP ok"));
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
    EXPECT_EQ(s.server.transcript().value(s.server.transcript().size() - 1), QStringLiteral("NOOP"))
        << s.server.transcript().join(QStringLiteral(" | ")).toStdString();
    if (c.check)
        c.check(s);
}

INSTANTIATE_TEST_SUITE_P(Phases, AbortInEachPhase, ::testing::ValuesIn(AbortCases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
