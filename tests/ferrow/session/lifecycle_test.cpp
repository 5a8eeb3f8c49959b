// SPDX-License-Identifier: Apache-2.0
// The life of a session and its jobs against the scripted server: the jobs
// after the server closed the connection, and the state; jobs deleted in
// their finished slot; a wait for a queued job from a finished slot; an
// abort from the started slot; each job's wire lines; the time-out as each
// job reads it; and a session deleted while a job runs.
#include "sessiontest.h"

#include "fixtures/scriptedftpserver.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using sessiontest::Describe;
using sessiontest::Finish;
using sessiontest::Scripted;
using sessiontest::Succeeds;

struct ClosedCase
{
    const char *name;
    std::function<ferrow::Job *(Scripted &)> start;
};

void PrintTo(const ClosedCase &c, std::ostream *os)
{
    *os << c.name;
}

const ClosedCase Reported[] = {
    {"Get", [](Scripted &s) { return s.session.get(QString(), "f.bin", s.path("f.bin")); }},
    {"Put",
        [](Scripted &s) {
            auto *source = new QBuffer(&s.session);
            source->setData("abc");
            source->open(QIODevice::ReadOnly);
            return s.session.put(QString(), "f.bin", source);
        }},
    {"Remove", [](Scripted &s) { return s.session.remove(QString(), "f.bin"); }},
    {"MakeDirectory", [](Scripted &s) { return s.session.makeDirectory("d"); }},
    {"ModificationTime", [](Scripted &s) { return s.session.modificationTime("f.bin"); }},
    {"Raw", [](Scripted &s) { return s.session.raw("NOOP"); }},
    // These find the socket closed when they write (the control raises the
    // socket's run-time error to its host): Network too.
    {"Size", [](Scripted &s) { return s.session.size(QString(), "f.bin"); }},
    {"List", [](Scripted &s) { return s.session.list(); }},
    {"MachineList", [](Scripted &s) { return s.session.machineList(QString()); }},
    {"Rename", [](Scripted &s) { return s.session.rename(QString(), "f.bin", "g.bin"); }},
};

class AfterTheServerClosed : public ::testing::TestWithParam<ClosedCase>
{
};

// The server closed the control connection after the last job: the next one
// fails as not connected (Network, a failure a program may retry by
// connecting again), and the session's state follows.
TEST_P(AfterTheServerClosed, TheNextJobFailsAsNotConnected)
{
    Scripted s;
    s.server.expect("NOOP").reply("200 NOOP ok").closeControl();
    QList<ferrow::Session::State> states;
    QObject::connect(&s.session, &ferrow::Session::stateChanged,
        [&](ferrow::Session::State state) { states.append(state); });
    EXPECT_EQ(s.session.state(), ferrow::Session::State::Unconnected);
    ASSERT_TRUE(s.connect());
    EXPECT_EQ(s.session.state(), ferrow::Session::State::Connected);
    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);
    ASSERT_TRUE(s.server.waitDone(3000));
    // Time for the close to reach the client.
    fixtures::PumpUntil([] { return false; }, 100);

    ferrow::Job *job = GetParam().start(s);
    ASSERT_TRUE(Finish(job));
    EXPECT_EQ(job->result().kind, ferrow::FailureKind::Network) << Describe(job);
    EXPECT_EQ(s.session.state(), ferrow::Session::State::Unconnected);
    EXPECT_EQ(states,
        QList<ferrow::Session::State>(
            {ferrow::Session::State::Connected, ferrow::Session::State::Unconnected}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, AfterTheServerClosed, ::testing::ValuesIn(Reported),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SessionLifecycle, JobsDeletedInTheirFinishedSlot)
{
    Scripted s;
    for (int i = 0; i < 5; ++i)
        s.server.expect("NOOP").reply(QStringLiteral("200 NOOP %1").arg(i));
    ASSERT_TRUE(s.connect());
    QStringList texts;
    QList<QPointer<ferrow::Job>> jobs;
    for (int i = 0; i < 5; ++i) {
        ferrow::Job *job = s.session.raw(QStringLiteral("NOOP"));
        jobs.append(job);
        QObject::connect(job, &ferrow::Job::finished, job, [job, &texts](const ferrow::Result &) {
            texts.append(job->text().trimmed());
            job->deleteLater();
        });
    }
    ASSERT_TRUE(fixtures::PumpUntil(
        [&] { return std::all_of(jobs.begin(), jobs.end(), [](const auto &j) { return !j; }); },
        5000));
    EXPECT_EQ(
        texts, QStringList({"200 NOOP 0", "200 NOOP 1", "200 NOOP 2", "200 NOOP 3", "200 NOOP 4"}));
    EXPECT_TRUE(s.session.jobs().isEmpty());
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
}

// A sequential caller waiting, in the slot of one job's finished, for the
// job queued behind it: the queue goes on while it waits.
TEST(SessionLifecycle, WaitingForTheNextJobFromAFinishedSlot)
{
    Scripted s;
    s.server.expect("NOOP").reply("200 first").expect("NOOP").reply("200 second");
    ASSERT_TRUE(s.connect());
    ferrow::Job *first = s.session.raw(QStringLiteral("NOOP"));
    ferrow::Job *second = s.session.raw(QStringLiteral("NOOP"));
    bool waited = false, secondOk = false;
    QObject::connect(first, &ferrow::Job::finished, [&](const ferrow::Result &) {
        // A wait that never ends shows as an abort after 3 s instead of a hang.
        QTimer::singleShot(3000, second, [second] { second->abort(); });
        secondOk = second->waitForFinished();
        waited = true;
    });
    ASSERT_TRUE(fixtures::PumpUntil([&] { return waited; }, 8000));
    EXPECT_TRUE(secondOk) << Describe(second);
    EXPECT_EQ(second->text().trimmed(), QStringLiteral("200 second")) << Describe(second);
}

// An abort from the slot of started, before the job's task has begun: the
// job ends Cancelled without sending anything, and the session stays in step.
TEST(SessionLifecycle, AbortFromTheStartedSlot)
{
    Scripted s;
    s.server.expect("NOOP").reply("200 NOOP ok");
    ASSERT_TRUE(s.connect());
    ferrow::Job *job = s.session.raw(QStringLiteral("NOOP"));
    QObject::connect(job, &ferrow::Job::started, job, [job] { job->abort(); });
    ASSERT_TRUE(Finish(job, 5000));
    EXPECT_EQ(job->result().kind, ferrow::FailureKind::Cancelled) << Describe(job);
    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);
    EXPECT_EQ(noop->text().trimmed(), QStringLiteral("200 NOOP ok"));
}

// Each job tells its own lines, the session all of them, in wire order; the
// password never.
TEST(SessionLifecycle, WireLinesOfEachJob)
{
    Scripted s;
    s.server.expect("NOOP").reply("200 NOOP ok");
    using Line = QPair<QString, bool>;
    QList<Line> all, ofConnect, ofNoop;
    QObject::connect(&s.session, &ferrow::Session::wireLine, [&](const QString &line, bool sent) {
        all.append({line.trimmed(), sent});
    });
    ferrow::Job *connect = s.session.connectToHost();
    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    QObject::connect(connect, &ferrow::Job::wireLine, [&](const QString &line, bool sent) {
        ofConnect.append({line.trimmed(), sent});
    });
    QObject::connect(noop, &ferrow::Job::wireLine, [&](const QString &line, bool sent) {
        ofNoop.append({line.trimmed(), sent});
    });
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);
    ASSERT_TRUE(Succeeds(noop)) << Describe(noop);

    const QList<Line> login = {{"220 Scripted FTP server ready.", false}, {"USER alice", true},
        {"331 Password required.", false}, {"PASS ****", true}, {"230 User logged in.", false}};
    EXPECT_EQ(ofConnect, login);
    EXPECT_EQ(ofNoop, QList<Line>({{"NOOP", true}, {"200 NOOP ok", false}}));
    EXPECT_EQ(all, login + ofNoop);
}

// The time-out of a job is the session's as the job starts.
TEST(SessionLifecycle, TimeoutIsTakenWhenTheJobStarts)
{
    Scripted s;
    s.server.expect("NOOP").staySilent();
    ASSERT_TRUE(s.connect());
    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    s.session.setTimeout(500); // before the job starts: it counts
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(Finish(noop, 8000));
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(noop->result().kind, ferrow::FailureKind::TimedOut) << Describe(noop);
    EXPECT_EQ(noop->result().command, QStringLiteral("NOOP")) << Describe(noop);
}

// Deleting the session ends its running job, whose task still holds the
// core: the control connection closes, the jobs go with the session, and
// nothing of them is heard after.
TEST(SessionLifecycle, DeletingTheSessionWhileAJobRuns)
{
    Scripted s;
    s.server.expect("NOOP").staySilent();
    auto session = std::make_unique<ferrow::Session>();
    session->setHost(s.server.host());
    session->setPort(s.server.port());
    session->setUser(sessiontest::ScriptUser);
    session->setPassword(sessiontest::ScriptPassword);
    session->setNames(ferrow::Session::Names::Latin1);
    ASSERT_TRUE(Succeeds(session->connectToHost()));
    int finished = 0;
    QPointer<ferrow::Job> running = session->raw(QStringLiteral("NOOP"));
    QPointer<ferrow::Job> queued = session->raw(QStringLiteral("NOOP"));
    for (ferrow::Job *job : {running.data(), queued.data()})
        QObject::connect(job, &ferrow::Job::finished, [&] { ++finished; });
    ASSERT_TRUE(fixtures::PumpUntil(
        [&] { return running && running->state() == ferrow::Job::State::Running; }, 3000));
    ASSERT_TRUE(fixtures::PumpUntil([&] { return s.server.transcript().size() == 3; }, 3000));

    session.reset();
    EXPECT_FALSE(running);
    EXPECT_FALSE(queued);
    EXPECT_TRUE(fixtures::PumpUntil([&] { return !s.server.controlConnected(); }, 3000));
    // Whatever the task does as it ends, it reaches nothing that is gone.
    fixtures::PumpUntil([] { return false; }, 300);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(s.server.transcript().size(), 3) << s.server.transcript().join(" | ").toStdString();
}

} // namespace

namespace {

// A second connectToHost on a connected session is refused with words that
// say why, and nothing reaches the server.
TEST(SessionLifecycle, ConnectWhileConnectedIsRefused)
{
    sessiontest::Scripted s;
    s.server.expect("NOOP").reply("200 NOOP ok");
    ASSERT_TRUE(s.connect());
    ferrow::Job *again = s.session.connectToHost();
    ASSERT_TRUE(sessiontest::Finish(again));
    EXPECT_EQ(again->result().kind, ferrow::FailureKind::InvalidArgument);
    EXPECT_EQ(again->result().text,
        QStringLiteral("Connect not started: the session is connected already."));
    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(sessiontest::Succeeds(noop)) << sessiontest::Describe(noop);
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
}

} // namespace
