// SPDX-License-Identifier: Apache-2.0
// get --segments: the plan of ranges and the record read back (pure tables),
// and whole runs against pyftpdlib and vsftpd, plain and over TLS: exact
// files of uneven sizes around the minimum, a range cut and resumed, a
// server without REST, Ctrl-C and -c, and a record that no longer matches.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "segments.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using cli::ByteRange;
using fixtures::RealFtpServer;

namespace {

// A REST line of the transcript at an offset inside the file: a range that
// starts there (the REST 0 that asks whether the server resumes is not one).
const QRegularExpression RangeStart(QStringLiteral("> REST [1-9]"));

// ---- The plan

struct PlanCase
{
    qint64 size;
    int count;
    QList<qint64> lengths;
};

class RangePlan : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(RangePlan, TilesTheFileEvenly)
{
    const PlanCase c = GetParam();
    const QList<ByteRange> ranges = cli::PlanRanges(c.size, c.count);
    ASSERT_EQ(ranges.size(), c.lengths.size());
    qint64 offset = 0;
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].offset, offset) << i;
        EXPECT_EQ(ranges[i].length, c.lengths[i]) << i;
        EXPECT_EQ(ranges[i].done, 0) << i;
        offset += ranges[i].length;
    }
    EXPECT_EQ(offset, ranges.isEmpty() ? 0 : c.size);
}

INSTANTIATE_TEST_SUITE_P(Table, RangePlan,
    ::testing::Values(PlanCase {16, 4, {4, 4, 4, 4}}, PlanCase {19, 4, {5, 5, 5, 4}},
        PlanCase {17, 4, {5, 4, 4, 4}}, PlanCase {15, 4, {4, 4, 4, 3}}, PlanCase {3, 4, {1, 1, 1}},
        PlanCase {1, 1, {1}}, PlanCase {0, 4, {}}, PlanCase {10, 0, {}},
        PlanCase {(qint64(1) << 40) + 1, 2, {(qint64(1) << 39) + 1, qint64(1) << 39}}));

// ---- The record

TEST(RangeRecord, ReadsBackWhatWasWritten)
{
    QList<ByteRange> ranges = cli::PlanRanges(1000, 3);
    ranges[0].done = 334;
    ranges[2].done = 10;
    const QByteArray text = cli::RecordText(1000, ranges);
    const auto back = cli::ReadRecord(text, 1000, 1000);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ranges);
}

TEST(RangeRecord, KeepsTheServersTime)
{
    QList<ByteRange> ranges = cli::PlanRanges(1000, 2);
    ranges[1].done = 7;
    const QByteArray text = cli::RecordText(1000, ranges, "20240102030405");
    EXPECT_TRUE(text.contains("\ntime 20240102030405\n")) << text.toStdString();
    const auto back = cli::ReadRecord(text, 1000, 1000, "20240102030405");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ranges);
    // A server that tells no time now cannot contradict it.
    EXPECT_TRUE(cli::ReadRecord(text, 1000, 1000).has_value());
}

struct DamageCase
{
    const char *name;
    QByteArray text; // a record of a 1000-byte file, ranges 500 + 500
    qint64 size;
    qint64 partLength;
    QByteArray time = {}; // what the server tells now
};

QByteArray Sealed(const QByteArray &body)
{
    // The check of a body, taken from a record written with the same body.
    const QList<QByteArray> lines = body.split('\n');
    qint64 size = 0;
    QList<ByteRange> ranges;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 2 && w[0] == "size")
            size = w[1].toLongLong();
        if (w.size() == 4 && w[0] == "range")
            ranges.append({w[1].toLongLong(), w[2].toLongLong(), w[3].toLongLong()});
    }
    const QByteArray written = cli::RecordText(size, ranges);
    return body + written.mid(written.lastIndexOf("check "));
}

class DamagedRecord : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(DamagedRecord, IsNotTrusted)
{
    const DamageCase c = GetParam();
    EXPECT_FALSE(cli::ReadRecord(c.text, c.size, c.partLength, c.time).has_value());
}

const QByteArray kGood = cli::RecordText(1000, {{0, 500, 100}, {500, 500, 200}});

INSTANTIATE_TEST_SUITE_P(Table, DamagedRecord,
    ::testing::Values(DamageCase {"OtherServerSize", kGood, 1001, 1000},
        DamageCase {"PartShorterThanDone", kGood, 1000, 699}, DamageCase {"Empty", "", 1000, 1000},
        DamageCase {"CutShort", kGood.left(kGood.size() - 5), 1000, 1000},
        DamageCase {"NoCheck", kGood.left(kGood.indexOf("check")), 1000, 1000},
        DamageCase {"EditedCount", QByteArray(kGood).replace("range 0 500 100", "range 0 500 400"),
            1000, 1000},
        DamageCase {"Gap", Sealed("ferrow ranges 1\nsize 1000\nrange 0 400 0\nrange 500 500 0\n"),
            1000, 1000},
        DamageCase {"Overlap",
            Sealed("ferrow ranges 1\nsize 1000\nrange 0 600 0\nrange 500 500 0\n"), 1000, 1000},
        DamageCase {
            "ShortOfTheEnd", Sealed("ferrow ranges 1\nsize 1000\nrange 0 500 0\n"), 1000, 1000},
        DamageCase {"DoneBeyondRange",
            Sealed("ferrow ranges 1\nsize 1000\nrange 0 500 501\nrange 500 500 0\n"), 1000, 1000},
        DamageCase {"NegativeCount",
            Sealed("ferrow ranges 1\nsize 1000\nrange 0 500 -1\nrange 500 500 0\n"), 1000, 1000},
        DamageCase {"OtherHeader",
            Sealed("ferrow ranges 2\nsize 1000\nrange 0 500 0\nrange 500 500 0\n"), 1000, 1000},
        DamageCase {"EmptyRange",
            Sealed("ferrow ranges 1\nsize 1000\nrange 0 0 0\nrange 0 1000 0\n"), 1000, 1000},
        DamageCase {"OtherTime",
            cli::RecordText(1000, {{0, 500, 0}, {500, 500, 0}}, "20240102030405"), 1000, 1000,
            "20240102030406"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DamagedRecordTable, SealedBodiesAreSoundWhenTheyTile)
{
    // The helper above seals what it is given: a sound body reads back.
    EXPECT_TRUE(cli::ReadRecord(
        Sealed("ferrow ranges 1\nsize 1000\nrange 0 500 0\nrange 500 500 0\n"), 1000, 0)
                    .has_value());
}

// ---- Whole runs

constexpr qint64 kMin = 1024 * 1024; // the minimum the runs set

QList<qint64> Numbers(const QString &log, const char *word)
{
    return clirun::LogNumbers(log, QString::fromLatin1(word));
}

// What a server may have handed to a data connection that a range closes
// at its end: sent, never written. Unpaced, that is whatever the loopback
// socket buffers hold (several MiB on a busy machine); the runs that count
// bytes served pace the server (64 KiB, then a pause) so that little is.
constexpr qint64 kInFlight = 2 * 1024 * 1024;
constexpr char kPaced[] = R"(, "pace_ms": 2)";

// The server notes the bytes of each transfer once it sees its connection
// closed, which may be after the client has ended: waits for `count` notes.
QList<qint64> Served(const QString &log, int count)
{
    fixtures::PumpUntil([&] { return Numbers(log, "SENT").size() >= count; }, 10000);
    return Numbers(log, "SENT");
}

qint64 Sum(const QList<qint64> &numbers)
{
    qint64 sum = 0;
    for (const qint64 n : numbers)
        sum += n;
    return sum;
}

clirun::Result Get(const RealFtpServer &server, const QString &dir, const QStringList &options,
    const QString &name, const std::function<void(QProcess &)> &whileRunning = {})
{
    clirun::Run run;
    run.args = options;
    if (server.tls().enabled)
        run.args << "--tls"
                 << "--cacert" << server.caFile();
    run.args << "get" << clirun::Url(server, "/" + name) << "-o"
             << "out.bin";
    run.password = server.password();
    run.workDir = dir;
    run.env.insert("FERROW_SEGMENT_MIN_BYTES", QString::number(kMin));
    run.whileRunning = whileRunning;
    return clirun::RunCliProgram(run);
}

struct ServerCase
{
    RealFtpServer::Kind kind;
    bool tls;
};

class SegmentedGet : public ::testing::TestWithParam<ServerCase>
{
};

// Sizes around the minimum and one four ranges do not divide: each file
// arrives exactly, under its name, with no partial file or record left.
TEST_P(SegmentedGet, UnevenSizesArriveExactly)
{
    RealFtpServer server(GetParam().kind);
    if (GetParam().tls) {
        RealFtpServer::TlsOptions tls;
        tls.enabled = true;
        server.setTls(tls);
    }
    const QList<qint64> sizes = {kMin - 1, kMin, kMin + 1, 4 * kMin + 3};
    FIXTURES_START_SERVER(server, sizes);
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        QTemporaryDir work;
        const clirun::Result r = Get(
            server, work.path(), {"--verbose", "--segments", "4"}, RealFtpServer::SampleName(size));
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("out.bin"), size), -1);
        // Below the minimum one connection; from it on, three ranges start
        // inside the file.
        EXPECT_EQ(r.err.count(RangeStart), size < kMin ? 0 : 3) << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part")));
        EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part.ranges")));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SegmentedGet,
    ::testing::Values(ServerCase {RealFtpServer::Kind::Pyftpdlib, false},
        ServerCase {RealFtpServer::Kind::Pyftpdlib, true},
        ServerCase {RealFtpServer::Kind::Vsftpd, false},
        ServerCase {RealFtpServer::Kind::Vsftpd, true}),
    [](const auto &info) {
        return fixtures::RealServerKindName(info.param.kind) + (info.param.tls ? "_TLS" : "_Plain");
    });

// Faults pyftpdlib injects, with its log of REST, cuts and bytes sent.
class SegmentFaults : public ::testing::Test
{
protected:
    QTemporaryDir work;
    RealFtpServer server {RealFtpServer::Kind::Pyftpdlib};
    QString log = work.filePath("faults.log");
    void faults(const QString &more)
    {
        server.setFaults(QStringLiteral(R"({"log": "%1"%2})").arg(log, more).toUtf8());
    }
};

// Whole files are fetched at four offsets; the range the server cuts is
// tried again from where its bytes end.
TEST_F(SegmentFaults, CutRangeIsResumedWhereItEnded)
{
    const qint64 size = 8 * kMin + 5;
    faults(QStringLiteral(R"(, "cut_after": 300001, "cuts": 1)") + kPaced);
    FIXTURES_START_SERVER(server, {size});
    const clirun::Result r
        = Get(server, work.path(), {"--segments", "4"}, RealFtpServer::SampleName(size));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.err.count("ferrow: retrying "), 1) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("out.bin"), size), -1);
    const QList<qint64> rests = Numbers(log, "REST");
    // REST 0 asks whether the server resumes; three ranges start inside the
    // file; the cut one resumes past its start and at most where the cut was.
    EXPECT_EQ(rests.size(), 5) << rests.size();
    EXPECT_EQ(Numbers(log, "CUT").size(), 1);
    // Nothing fetched twice but what the cut lost in flight, and what was
    // on its way when each range closed its connection at its end.
    EXPECT_LE(Sum(Served(log, 5)), size + 300001 + 3 * kInFlight);
}

TEST_F(SegmentFaults, ServerWithoutRestGetsOneConnection)
{
    const qint64 size = 4 * kMin + 1;
    faults(R"(, "no_rest": true)");
    FIXTURES_START_SERVER(server, {size});
    const clirun::Result r
        = Get(server, work.path(), {"--segments", "4"}, RealFtpServer::SampleName(size));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("the server refuses REST")) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("out.bin"), size), -1);
    EXPECT_EQ(Numbers(log, "SENT"), QList<qint64> {size});
}

// Ctrl-C keeps the partial file and its record and says so; -c then fetches
// only what is missing, and the file is exact.
TEST_F(SegmentFaults, InterruptThenContinue)
{
    const qint64 size = 16 * kMin + 3;
    faults(R"(, "pace_ms": 10)");
    FIXTURES_START_SERVER(server, {size});
    const QString name = RealFtpServer::SampleName(size);
    const clirun::Result first
        = Get(server, work.path(), {"--segments", "4"}, name, [&](QProcess &p) {
              // About 2.6 s in all at the server's pace: Ctrl-C in the middle.
              fixtures::PumpUntil([] { return false; }, 1000);
              ASSERT_GT(p.processId(), 0) << "the client ended before Ctrl-C";
              ::kill(pid_t(p.processId()), SIGINT);
          });
    EXPECT_EQ(first.exitCode, 130) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("out.bin is incomplete: ")) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("-c resumes it")) << first.err.toStdString();
    ASSERT_TRUE(QFileInfo::exists(work.filePath("out.bin.part")));
    ASSERT_TRUE(QFileInfo::exists(work.filePath("out.bin.part.ranges")));
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin")));
    const qint64 kept = QFileInfo(work.filePath("out.bin.part")).size();
    EXPECT_GT(kept, 0);

    const clirun::Result second = Get(server, work.path(), {"-c", "--segments", "4"}, name);
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("out.bin"), size), -1);
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part.ranges")));
    // No range is fetched twice in full: what both runs served is the file
    // and at most what was in flight when Ctrl-C came.
    // Each range continues where its bytes end: after the second run's REST 0
    // (does the server resume?), each REST lies inside its range, past its
    // start.
    const QList<qint64> rests = Numbers(log, "REST");
    ASSERT_EQ(rests.size(), 3 + 1 + 1 + 4) << rests.size();
    const QList<ByteRange> plan = cli::PlanRanges(size, 4);
    QList<qint64> continued = rests.mid(5); // in the order the connections came
    std::sort(continued.begin(), continued.end());
    for (int i = 0; i < 4; ++i) {
        EXPECT_GT(continued[i], plan[i].offset) << i;
        EXPECT_LT(continued[i], plan[i].offset + plan[i].length) << i;
    }
    // What both runs served is the file, and what was on its way when
    // Ctrl-C came and when the ranges closed at their ends: far less than a
    // range more.
    const qint64 served = Sum(Served(log, 8));
    EXPECT_LT(served, size + plan[0].length / 2) << served;
}

// A record that does not match the server's file any more (another size) is
// not trusted: the download starts again and the file is exact.
TEST_F(SegmentFaults, RecordOfAnotherSizeStartsAgain)
{
    const qint64 size = 4 * kMin + 7;
    faults(kPaced);
    FIXTURES_START_SERVER(server, {size});
    QFile part(work.filePath("out.bin.part"));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(QByteArray(int(size - 7), 'x'));
    part.close();
    QList<ByteRange> ranges = cli::PlanRanges(size - 7, 4);
    for (ByteRange &r : ranges)
        r.done = r.length;
    QFile record(work.filePath("out.bin.part.ranges"));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(cli::RecordText(size - 7, ranges));
    record.close();
    const clirun::Result r
        = Get(server, work.path(), {"-c", "--segments", "4"}, RealFtpServer::SampleName(size));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("does not match the server's")) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("out.bin"), size), -1);
    const qint64 served = Sum(Served(log, 4));
    EXPECT_GE(served, size);
    EXPECT_LE(served, size + 3 * kInFlight);
}

} // namespace

// Two files in three ranges each with -j 2: the ranges and the files share
// max(3, 2) connections to the server, and both files arrive exactly.
TEST_F(SegmentFaults, FilesAndRangesShareTheLargerOfBothCounts)
{
    const QList<qint64> sizes = {3 * kMin + 1, 3 * kMin + 2};
    faults(QString());
    FIXTURES_START_SERVER(server, sizes);
    clirun::Run run;
    run.args = QStringList {"--verbose", "-j", "2", "--segments", "3", "get"};
    for (const qint64 size : sizes)
        run.args << clirun::Url(server, "/" + RealFtpServer::SampleName(size));
    run.args << "-o" << work.path();
    run.password = server.password();
    run.workDir = work.path();
    run.env.insert("FERROW_SEGMENT_MIN_BYTES", QString::number(kMin));
    const clirun::Result r = clirun::RunCliProgram(run);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (const qint64 size : sizes) {
        EXPECT_EQ(
            fixtures::FirstPatternMismatch(work.filePath(RealFtpServer::SampleName(size)), size),
            -1);
    }
    // Each connection greets once, marked with its number.
    const qsizetype greetings = r.err.count("< 220 ");
    EXPECT_GE(greetings, 2) << r.err.toStdString();
    EXPECT_LE(greetings, 3) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("[4] ")) << r.err.toStdString();
    // Both files went in ranges: two ranges of each start inside it.
    EXPECT_EQ(r.err.count(RangeStart), 4) << r.err.toStdString();
}
