// SPDX-License-Identifier: Apache-2.0
// The client's decisions and figures without a server: the sub-command
// table, the plans of jobs, the totals' texts, and what a failed try means.
#include "commands.h"
#include "jobpolicy.h"
#include "options.h"
#include "totals.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cli;

namespace {

// Every word the option parser takes names the row of that word.
TEST(Commands, EveryWordOfTheParserHasItsRow)
{
    // The first element of a line is the word under test and the rest are arguments the parser
    // accepts with it, because a parse error would end the test before the table is consulted. A
    // new verb needs a line here to be covered.
    const std::vector<QStringList> lines = {
        {"get", "ftp://h/a"},
        {"put", "a", "ftp://h/"},
        {"ls", "ftp://h/"},
        {"size", "ftp://h/a"},
        {"rm", "ftp://h/a"},
        {"mv", "ftp://h/a", "b"},
        {"raw", "ftp://h/", "NOOP"},
    };
    for (const QStringList &line : lines) {
        const ParsedOptions parsed = ParseOptions(line);
        ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
        const Command *command = FindCommand(parsed.options.verb);
        // A null row has to stop the test here, since the next check reads the name through the
        // pointer.
        ASSERT_NE(command, nullptr) << line.first().toStdString();
        EXPECT_EQ(QLatin1String(command->name), line.first());
    }
    // None is the verb that has no row, so the lookup must answer null for it and not fall back to
    // some other command.
    EXPECT_EQ(FindCommand(Verb::None), nullptr);
}

// One command line with what its plan must return and the local paths of the jobs it must fill in.
// The locals of a refused line are left empty and are not compared.
struct PlanCase
{
    // An "@" is replaced wherever it stands in an argument, so a URL with a user name before the
    // host cannot be written in this table.
    std::vector<const char *> args;
    bool ok;
    std::vector<const char *> locals; // of the jobs, in order; "@" is the temporary folder
};

TEST(Commands, PlansTurnUrlsIntoJobs)
{
    // Has to outlive the loop: the cases with "@" point into this folder, and its destructor
    // removes whatever a plan made there.
    QTemporaryDir dir;
    const PlanCase cases[] = {
        {{"get", "ftp://h/d/a.bin", "ftp://h/b.bin"}, true, {"a.bin", "b.bin"}},
        {{"get", "ftp://h/a.bin", "-o", "x.bin"}, true, {"x.bin"}},
        {{"get", "ftp://h/a.bin", "ftp://h/b.bin", "-o", "@"}, true, {"@/a.bin", "@/b.bin"}},
        // A folder -o names for several files is made.
        {{"get", "ftp://h/a.bin", "ftp://h/b.bin", "-o", "@/made"}, true,
            {"@/made/a.bin", "@/made/b.bin"}},
        {{"get", "ftp://h/d/"}, false, {}},
        {{"get", "ftp://h/d/a.bin", "ftp://h/e/a.bin"}, false, {}},
        {{"ls", "ftp://h/d/", "-o", "list.txt"}, true, {"list.txt"}},
        {{"raw", "ftp://h/", "NOOP"}, true, {""}},
        {{"size", "ftp://h/a", "ftp://h/b"}, true, {"", ""}},
        {{"rm", "ftp://h/d/"}, false, {}},
    };
    for (const PlanCase &c : cases) {
        QStringList args;
        for (const char *a : c.args)
            args << QString::fromUtf8(a).replace(QLatin1String("@"), dir.path());
        SCOPED_TRACE(args.join(' ').toStdString());
        const ParsedOptions parsed = ParseOptions(args);
        ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
        QList<FtpUrl> urls;
        // The parsed URL is dereferenced without a check, so the URLs in the table must all be
        // well formed; a case for a malformed one does not belong here.
        for (const QString &text : parsed.options.urls)
            urls << *ParseFtpUrl(text).url;
        QList<Job> jobs;
        // The plan is reached through the row of the verb, as found by the lookup tested above,
        // and appends to a list that is fresh for this case, so jobs of one case cannot leak into
        // the next.
        EXPECT_EQ(FindCommand(parsed.options.verb)->plan(parsed.options, urls, jobs), c.ok);
        if (!c.ok)
            continue;
        QStringList locals;
        for (const Job &job : jobs)
            locals << job.local;
        QStringList expected;
        for (const char *l : c.locals)
            expected << QString::fromUtf8(l).replace(QLatin1String("@"), dir.path());
        // Comparing whole lists checks the number of jobs and their order along with the paths.
        EXPECT_EQ(locals, expected);
    }
}

TEST(Commands, PutNamesTheRemoteFileAfterTheLocalOne)
{
    QTemporaryDir dir;
    const QString a = dir.filePath("a.bin");
    const QString b = dir.filePath("b.bin");
    // The files must exist before planning, because put refuses a local file that is missing.
    // Opening them for writing is enough to create them; they stay empty.
    for (const QString &path : {a, b}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // These options are used for two plans below. The local files come from them, while the target
    // URL is handed to the plan separately, which lets the second call try another target with the
    // same files.
    const Options options = ParseOptions({"put", a, b, "ftp://h/up/"}).options;
    QList<Job> jobs;
    ASSERT_TRUE(FindCommand(Verb::Put)->plan(options, {*ParseFtpUrl("ftp://h/up/").url}, jobs));
    // The indexing that follows is valid only with two jobs, hence an assertion that ends the
    // test.
    ASSERT_EQ(jobs.size(), 2);
    // The target URL ends in a slash and names no file, so a.bin here can only come from the local
    // path.
    EXPECT_EQ(jobs[0].url.fileName, "a.bin");
    EXPECT_EQ(jobs[1].url.fileName, "b.bin");
    EXPECT_EQ(jobs[1].local, b);
    // Several files go to a folder, never all to one name; a missing one is refused.
    jobs.clear();
    // The target now ends in a name, x, and both a.bin and b.bin would be written to it.
    EXPECT_FALSE(FindCommand(Verb::Put)->plan(options, {*ParseFtpUrl("ftp://h/up/x").url}, jobs));
    // Nothing created the file "none" in the temporary folder, so the refusal comes from its
    // absence; the target is a folder and would be accepted otherwise.
    const Options missing = ParseOptions({"put", dir.filePath("none"), "ftp://h/"}).options;
    EXPECT_FALSE(FindCommand(Verb::Put)->plan(missing, {*ParseFtpUrl("ftp://h/").url}, jobs));
}

// One state of a run and the two texts made from it: the summary of the end and the line of
// progress. Both get the same four figures.
struct SummaryCase
{
    int succeeded;
    int jobs;
    qint64 bytes;
    qint64 nanoseconds;
    // Empty when no file succeeded, whereas the progress line still has a text then.
    const char *summary;
    const char *progress;
};

TEST(Totals, SummaryAndTotalLineTexts)
{
    // The rate is bytes over time: 512 B in 0.5 s is 1024 B/s, shown as 1.0 KiB/s, and 48 MiB in
    // 125 s is about 402653 B/s, shown as 393 KiB/s without a decimal. A run of a single job
    // leaves out the file count, and "2 of 3 files" appears once some failed. The qint64 on 125 is
    // needed, as the product in nanoseconds does not fit an int.
    const SummaryCase cases[] = {
        {0, 1, 0, 1000000000, "", "0 of 1 files, 0 B, 0 B/s"},
        {1, 1, 1024, 1000000000, "ferrow: 1.0 KiB in 1.0 s, 1.0 KiB/s",
            "1 of 1 files, 1.0 KiB, 1.0 KiB/s"},
        {3, 3, 3 << 20, 2000000000, "ferrow: 3 files, 3.0 MiB in 2.0 s, 1.5 MiB/s",
            "3 of 3 files, 3.0 MiB, 1.5 MiB/s"},
        {2, 3, 512, 500000000, "ferrow: 2 of 3 files, 512 B in 0.50 s, 1.0 KiB/s",
            "2 of 3 files, 512 B, 1.0 KiB/s"},
        {12, 200, qint64(48) << 20, qint64(125) * 1000000000,
            "ferrow: 12 of 200 files, 48.0 MiB in 2 min 5 s, 393 KiB/s",
            "12 of 200 files, 48.0 MiB, 393 KiB/s"},
    };
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.summary);
        // Converted to std::string so that the comparison with the char pointer is by content and
        // a mismatch prints as readable text.
        EXPECT_EQ(Totals::summaryText(c.succeeded, c.jobs, c.bytes, c.nanoseconds).toStdString(),
            c.summary);
        EXPECT_EQ(Totals::progressText(c.succeeded, c.jobs, c.bytes, c.nanoseconds).toStdString(),
            c.progress);
    }
}

// With the bytes of the whole run known (a tree's plan): the share, the
// total, and a time left once a second has shown the rate; above 4 GiB too.
TEST(Totals, TheTotalLineWithTheRunsSize)
{
    // The time left is the remaining bytes over the rate so far. In the last case 5 GiB in 100 s
    // is 51.2 MiB/s, and the missing 1 GiB takes 1024 / 51.2 = 20 s; the share, 5 of 6, is cut to
    // 83%. The case at 0.3 s has a rate but no time left yet. Shifting a plain int 5 by 30 would
    // overflow, hence the qint64.
    const struct
    {
        int succeeded, jobs;
        qint64 bytes, nanoseconds, expected;
        const char *progress;
    } cases[] = {
        {0, 10, 0, 100000000, qint64(10) << 20, "0 of 10 files, 0 B of 10.0 MiB (0%), 0 B/s"},
        {1, 10, 5 << 20, 300000000, qint64(10) << 20,
            "1 of 10 files, 5.0 MiB of 10.0 MiB (50%), 16.7 MiB/s"},
        {5, 10, 5 << 20, 2000000000, qint64(10) << 20,
            "5 of 10 files, 5.0 MiB of 10.0 MiB (50%), 2.5 MiB/s, 00h:00m:02s left"},
        {2, 3, qint64(5) << 30, qint64(100) * 1000000000, qint64(6) << 30,
            "2 of 3 files, 5.0 GiB of 6.0 GiB (83%), 51.2 MiB/s, 00h:00m:20s left"},
    };
    // The fifth argument, the expected bytes, is what adds the "of 10.0 MiB (50%)" part; the test
    // above leaves it out and gets the shorter text.
    for (const auto &c : cases)
        EXPECT_EQ(Totals::progressText(c.succeeded, c.jobs, c.bytes, c.nanoseconds, c.expected)
                      .toStdString(),
            c.progress);
}

using ferrow::FailureKind;

// A kind and a reply code with the two decisions they must lead to. The code alone does not settle
// them: "500" is worth another try as a timeout, but not as a protocol failure.
struct FailureCase
{
    FailureKind kind;
    const char *code;
    bool passing; // worth another try
    bool gone; // the next try needs a new connection
    // Only labels the case in the test output; neither decision is given this text.
    const char *what; // what the engine says in such a case
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.what;
}

class FailureTable : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(FailureTable, DecidesOnKindAndReplyCode)
{
    const FailureCase &c = GetParam();
    EXPECT_EQ(IsPassingFailure(c.kind, QString::fromLatin1(c.code)), c.passing);
    EXPECT_EQ(ConnectionIsGone(c.kind, QString::fromLatin1(c.code)), c.gone);
}

// Only the refusals 425, 426, 450 and 451 leave the connection usable. A 421 costs the connection
// yet is worth another try, even as the answer to a login, where 530 is final. The "426 " with its
// trailing blank must be read as 426. Cases are named by index, because test names must be unique
// and cannot hold the blanks and punctuation of the texts.
INSTANTIATE_TEST_SUITE_P(Failures, FailureTable,
    ::testing::Values(FailureCase {FailureKind::TimedOut, "500", true, true, "Timed out on RETR"},
        FailureCase {FailureKind::TimedOut, "500", true, true, "RETR stalled: no data for 15 s"},
        FailureCase {FailureKind::TimedOut, "1510", true, true, "Connection Request TimedOut"},
        FailureCase {
            FailureKind::Network, "500", true, true, "Connection closed by the server before"},
        FailureCase {FailureKind::Network, "1510", true, true, "closed before its greeting"},
        FailureCase {FailureKind::Network, "500", true, true, "RETR ended early"},
        FailureCase {FailureKind::Network, "500", true, true, "STOR failed: data connection"},
        FailureCase {FailureKind::Network, "500", true, true, "Could not GET file. Not Connected."},
        FailureCase {FailureKind::Unreachable, "1510", false, true, "Connection refused by"},
        FailureCase {FailureKind::Unreachable, "1510", false, true, "Host not found"},
        FailureCase {FailureKind::Unreachable, "500", false, true, "data connection not made"},
        FailureCase {FailureKind::ServerRefusal, "421", true, true, "421 closing"},
        FailureCase {FailureKind::ServerRefusal, "425", true, false, "425 no data connection"},
        FailureCase {FailureKind::ServerRefusal, "426 ", true, false, "426 transfer aborted"},
        FailureCase {FailureKind::ServerRefusal, "450", true, false, "450 file busy"},
        FailureCase {FailureKind::ServerRefusal, "451", true, false, "451 local error"},
        FailureCase {FailureKind::ServerRefusal, "550", false, true, "550 no such file"},
        FailureCase {FailureKind::ServerRefusal, "553", false, true, "553 name not allowed"},
        FailureCase {FailureKind::Login, "530", false, true, "530 login incorrect"},
        FailureCase {FailureKind::Login, "421", true, true, "421 to USER: closing"},
        FailureCase {FailureKind::Tls, "1510", false, true, "certificate not trusted"},
        FailureCase {FailureKind::LocalFile, "75", false, true, "path/file access error"},
        FailureCase {FailureKind::Protocol, "500", false, true, "a reply out of step"},
        FailureCase {FailureKind::Cancelled, "1510", false, true, "Connection Request Cancelled"},
        FailureCase {FailureKind::InvalidArgument, "500", false, true, "a line break"}),
    [](const auto &info) { return std::to_string(info.index); });

// A refused connection is final for a server never reached, and passing for
// one that answered before in this run (it is restarting); a connection that
// was made and never greeted counts as one try unless the server answered.
TEST(Policy, ARefusalOfAServerThatAnsweredBeforeIsPassing)
{
    struct Case
    {
        FailureKind kind;
        // The command that was under way. GREETING stands for the wait for the server's first
        // reply, and it makes a timeout depend on the earlier answer; with an empty command the
        // timeout passes regardless.
        const char *command;
        // Turns a refused connection from final to passing, but must not soften a rejected login
        // or a refused RETR, as the last two cases show.
        bool answeredBefore;
        bool passing;
    } cases[] = {
        {FailureKind::Unreachable, "", false, false},
        {FailureKind::Unreachable, "", true, true},
        {FailureKind::TimedOut, "GREETING", false, false},
        {FailureKind::TimedOut, "GREETING", true, true},
        {FailureKind::TimedOut, "", false, true},
        {FailureKind::Network, "RETR", true, true},
        {FailureKind::Login, "PASS", true, false},
        {FailureKind::ServerRefusal, "RETR", true, false},
    };
    // The code is the same "1510" throughout, so differences between cases come from the kind, the
    // command and the earlier answer alone.
    for (const Case &c : cases)
        EXPECT_EQ(IsPassingFailure(c.kind, "1510", c.answeredBefore, c.command), c.passing)
            << int(c.kind) << " " << c.command << " " << c.answeredBefore;
}

TEST(Policy, RetryPausesGrowToThirtySecondsWithALittleJitter)
{
    // The pause doubles from 1000 ms and is capped at 30000, so attempt 5 gives 30000 and not
    // 32000, and attempt 40 must not overflow. Jitter from -1 to 1 shifts it by up to a tenth:
    // 4000 with 0.5 gives 4200. The cap holds before and after the shift, as 30000 with -1 gives
    // 27000 and with 1 stays 30000. Out of range input is clamped: attempt -3 counts as 0, and
    // jitter 7 as 1, giving 2200.
    const struct
    {
        int attempt;
        double jitter;
        int ms;
    } cases[] = {{0, 0, 1000}, {1, 0, 2000}, {2, 0, 4000}, {3, 0, 8000}, {4, 0, 16000},
        {5, 0, 30000}, {40, 0, 30000}, {0, 1, 1100}, {0, -1, 900}, {2, 0.5, 4200}, {5, 1, 30000},
        {5, -1, 27000}, {-3, 0, 1000}, {1, 7, 2200}};
    for (const auto &c : cases)
        EXPECT_EQ(RetryPauseMs(c.attempt, c.jitter), c.ms) << c.attempt << " " << c.jitter;
}

TEST(Policy, APermanentRefusalIsNotWorthResuming)
{
    EXPECT_FALSE(WorthResuming(FailureKind::ServerRefusal, "550"));
    // The blank in front must not hide the code.
    EXPECT_FALSE(WorthResuming(FailureKind::ServerRefusal, " 553"));
    // What a resume would meet again: a certificate or handshake, a reply
    // that makes no sense, a bad argument, a refused login.
    for (const auto &[kind, code] :
        {std::pair {FailureKind::Tls, "10801"}, std::pair {FailureKind::Tls, "500"},
            std::pair {FailureKind::Protocol, "500"},
            std::pair {FailureKind::InvalidArgument, "500"}, std::pair {FailureKind::Login, "530"}})
        EXPECT_FALSE(WorthResuming(kind, QString::fromLatin1(code))) << int(kind) << " " << code;
    // Resuming is a wider question than retrying: a cancelled transfer is not a passing failure in
    // the table above, yet what it already moved is worth continuing from.
    for (const auto &[kind, code] : {std::pair {FailureKind::ServerRefusal, "426"},
             std::pair {FailureKind::Network, "500"}, std::pair {FailureKind::TimedOut, "500"},
             std::pair {FailureKind::LocalFile, "61"}, std::pair {FailureKind::Cancelled, "1510"}})
        EXPECT_TRUE(WorthResuming(kind, QString::fromLatin1(code))) << int(kind) << " " << code;
}

TEST(Policy, OnlyA451AfterTheDataSendsTheFileWhole)
{
    EXPECT_TRUE(WantsWholeRetry("451"));
    // Blanks on either side of the code are ignored.
    EXPECT_TRUE(WantsWholeRetry(" 451 "));
    // The code is compared as a whole, so "4510" does not pass for a 451, nor does its neighbour
    // 450 or an empty code.
    for (const char *code : {"450", "426", "550", "4510", ""})
        EXPECT_FALSE(WantsWholeRetry(QString::fromLatin1(code))) << code;
}

TEST(Policy, ARefusedResumeCommandMeansTheServerCannotResume)
{
    struct Case
    {
        FailureKind kind;
        const char *code;
        // The command that was refused. It must be the same as the resume command for the answer
        // to be true: a 550 to SIZE while resuming by REST gives false.
        const char *failed;
        // The command this resume relies on, REST or SIZE in these cases.
        const char *resume;
        bool cannot;
    } cases[] = {
        {FailureKind::ServerRefusal, "502", "REST", "REST", true},
        {FailureKind::ServerRefusal, "350", "REST", "REST", true},
        {FailureKind::ServerRefusal, "500", "SIZE", "SIZE", true},
        {FailureKind::ServerRefusal, "421", "SIZE", "SIZE", true},
        // A REST answered out of turn, timed out or cut says nothing about
        // resuming.
        {FailureKind::ServerRefusal, "200", "REST", "REST", false},
        {FailureKind::TimedOut, "500", "REST", "REST", false},
        {FailureKind::Network, "500", "SIZE", "SIZE", false},
        // Another refusal of the transfer is the transfer's.
        {FailureKind::ServerRefusal, "550", "RETR", "REST", false},
        {FailureKind::ServerRefusal, "550", "SIZE", "REST", false},
        {FailureKind::ServerRefusal, "553", "", "SIZE", false},
    };
    // The kind is printed as a number next to the code and both commands, which together identify
    // the failing case.
    for (const Case &c : cases)
        EXPECT_EQ(CannotResume(c.kind, c.code, c.failed, c.resume), c.cannot)
            << int(c.kind) << " " << c.code << " " << c.failed << " " << c.resume;
}

} // namespace
