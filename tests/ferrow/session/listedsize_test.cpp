// SPDX-License-Identifier: Apache-2.0
// get() with what a listing told: no SIZE goes, RETR is held to the listed
// size both ways, and a time asked is asked while the data connection is
// made (its refusal fails nothing).
#include "sessiontest.h"

#include "fixtures/scriptedftpserver.h"

#include <QDateTime>
#include <QFile>
#include <gtest/gtest.h>

using ferrow::FailureKind;
using sessiontest::EpsvReply;
using sessiontest::Scripted;

namespace {

struct ListedCase
{
    const char *name;
    qint64 listed; // the size the listing told
    QByteArray sent; // what RETR delivers
    const char *mdtm; // the reply to MDTM; null: the time is not asked
    FailureKind kind; // None: the job succeeds
    const char *text; // the start of the failure's text
    QDateTime time; // Job::time()
};

void PrintTo(const ListedCase &c, std::ostream *os)
{
    *os << c.name;
}

const QDateTime kTold(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);

class ListedGet : public testing::TestWithParam<ListedCase>
{
};

TEST_P(ListedGet, HeldToTheListedSizeWithoutSize)
{
    const ListedCase &c = GetParam();
    Scripted s;
    auto &server = s.server;
    if (c.mdtm) {
        // The data connection is made while MDTM is answered.
        server.expect("EPSV")
            .reply(EpsvReply(server.passivePort()))
            .expect("MDTM f.bin")
            .reply(c.mdtm)
            .expect("TYPE I")
            .reply("200 Type I");
    } else {
        server.expect("TYPE I")
            .reply("200 Type I")
            .expect("EPSV")
            .reply(EpsvReply(server.passivePort()));
    }
    server.expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept()
        .dataSend(c.sent)
        .dataClose()
        .reply("226 Done");
    ASSERT_TRUE(s.connect());
    ferrow::Session::Listed listed;
    listed.size = c.listed;
    listed.askTime = c.mdtm != nullptr;
    ferrow::Job *job
        = s.session.get(QString(), QStringLiteral("f.bin"), s.path("f.bin"), listed, false);
    ASSERT_TRUE(sessiontest::Finish(job));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_FALSE(server.transcript().join('\n').contains("SIZE"));
    EXPECT_EQ(job->result().kind, c.kind) << sessiontest::Describe(job);
    if (c.kind != FailureKind::None)
        EXPECT_TRUE(job->result().text.startsWith(QLatin1String(c.text)))
            << sessiontest::Describe(job);
    EXPECT_EQ(job->time(), c.time);
    if (c.kind == FailureKind::None) {
        QFile f(s.path("f.bin"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.sent);
        EXPECT_EQ(job->size(), c.listed);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ListedGet, testing::Values(
    ListedCase {"Exact", 10, "0123456789", nullptr, FailureKind::None, "", QDateTime()},
    ListedCase {"Empty", 0, "", nullptr, FailureKind::None, "", QDateTime()},
    ListedCase {"Short", 10, "012345", nullptr, FailureKind::Network,
        "RETR ended early", QDateTime()},
    ListedCase {"Long", 10, "0123456789abcd", nullptr, FailureKind::Protocol,
        "RETR sent more than the file size", QDateTime()},
    ListedCase {"TimeTold", 10, "0123456789", "213 20210304050607", FailureKind::None, "", kTold},
    ListedCase {"TimeRefused", 10, "0123456789", "550 No time", FailureKind::None, "",
        QDateTime()},
    ListedCase {"TimeUnreadable", 10, "0123456789", "213 soon", FailureKind::None, "",
        QDateTime()},
    ListedCase {"ShortWithTime", 10, "0123", "213 20210304050607", FailureKind::Network,
        "RETR ended early", kTold}),
    [](const testing::TestParamInfo<ListedCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace
