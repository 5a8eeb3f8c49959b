// SPDX-License-Identifier: Apache-2.0
// get --segments against servers and local folders that misbehave: a
// partial file swapped for a link while a range waits to try again, a file
// replaced on the server during the download (scripted, and pyftpdlib with
// the file rewritten under --limit-rate), a server that answers REST and
// sends from 0 (segmented, and -c on one connection), and a disk that fills
// up under a segmented download.
#include "clirun.h"
#include "commands.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "fixtures/smalldisk.h"
#include "ftpurl.h"
#include "options.h"
#include "rangeserver.h"
#include "runner.h"
#include "segments.h"
#include "trees/localfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kMin = 64 * 1024; // the segment minimum the runs set

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool IsLink(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

clirun::Result Get(const QString &url, const QString &dir, const QStringList &options,
    const QString &target = QStringLiteral("out.bin"),
    const std::function<void(QProcess &)> &whileRunning = {})
{
    clirun::Run run;
    run.args = options;
    run.args << "get" << url << "-o" << target;
    run.password = QStringLiteral("p");
    run.workDir = dir;
    run.env.insert("FERROW_SEGMENT_MIN_BYTES", QString::number(kMin));
    run.whileRunning = whileRunning;
    return clirun::RunCliProgram(run);
}

// ---- A link in place of the partial file

// The second range is cut once; while it waits to try again, out.bin.part
// is swapped for a link to a file outside (symbolic, or hard: another file
// under the same name). The retry refuses it: the file outside keeps its
// bytes, out.bin never appears (nor as a link), and the failure says why.
struct SwapCase
{
    const char *name;
    bool symbolic;
    const char *said;
};

class SegmentLinks : public ::testing::TestWithParam<SwapCase>
{
};

TEST_P(SegmentLinks, PartSwappedDuringTheRetryPauseIsNotWritten)
{
    const SwapCase c = GetParam();
    QTemporaryDir work;
    const QByteArray bytes = fixtures::PatternBytes(0, 300000);
    RangeServer server("f.bin", {bytes, "20240102030405"});
    server.cutAfter = [](int, qint64 offset) { return offset > 0 ? qint64(20000) : qint64(-1); };
    QDir(work.path()).mkdir("outside");
    const QString victim = work.filePath("outside/victim");
    ASSERT_TRUE(WriteAll(victim, "the victim's own bytes"));
    bool swapped = false;
    server.onSent = [&](int, qint64, bool cut) {
        if (!cut || swapped)
            return;
        swapped = true;
        server.cutAfter = nullptr;
        const QByteArray part = QFile::encodeName(work.filePath("out.bin.part"));
        const QByteArray target = QFile::encodeName(victim);
        ASSERT_EQ(::unlink(part.constData()), 0);
        ASSERT_EQ(c.symbolic ? ::symlink(target.constData(), part.constData())
                             : ::link(target.constData(), part.constData()),
            0);
    };
    const clirun::Result r = Get(server.url(), work.path(), {"--segments", "2", "--retry", "1"});
    EXPECT_TRUE(swapped);
    EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: retrying f.bin")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.said))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("the download of out.bin stops")) << r.err.toStdString();
    EXPECT_EQ(ReadAll(victim), QByteArray("the victim's own bytes"));
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin")));
    EXPECT_FALSE(IsLink(work.filePath("out.bin")));
    // Nothing says -c resumes from a partial file that is not there.
    EXPECT_FALSE(r.err.contains("-c resumes")) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, SegmentLinks,
    ::testing::Values(SwapCase {"Symbolic", true, "out.bin.part is a symbolic link now"},
        SwapCase {"Hard", false,
            "out.bin.part is no longer the partial file this download wrote (another file took "
            "its name)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A tree's file below its root, held open: while its cut range waits to try
// again, the folder on its way is moved aside and a link to a folder outside
// takes its name. The download goes on in the folder the run opened; the
// folder outside stays empty. (In the run itself, so that the job can carry
// its root as a tree's does.)
TEST(SegmentTree, FolderSwappedForALinkLeadsNowhere)
{
    QTemporaryDir work;
    const QByteArray bytes = fixtures::PatternBytes(0, 300000);
    RangeServer server("f.bin", {bytes, "20240102030405"});
    server.cutAfter = [](int, qint64 offset) { return offset > 0 ? qint64(20000) : qint64(-1); };
    ASSERT_TRUE(QDir(work.path()).mkpath("root/sub"));
    ASSERT_TRUE(QDir(work.path()).mkdir("outside"));
    bool swapped = false;
    server.onSent = [&](int, qint64, bool cut) {
        if (!cut || swapped)
            return;
        swapped = true;
        server.cutAfter = nullptr;
        ASSERT_TRUE(QDir(work.path()).rename("root/sub", "root/sub.moved"));
        ASSERT_TRUE(QFile::link(work.filePath("outside"), work.filePath("root/sub")));
    };
    const cli::ParsedOptions parsed = cli::ParseOptions({"-q", "--segments", "2", "--retry", "1",
        "get", server.url(), "-o", work.filePath("root/sub/f.bin")});
    ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
    const cli::Command *get = cli::FindCommand(cli::Verb::Get);
    QList<cli::Job> jobs;
    ASSERT_TRUE(get->plan(parsed.options, {*cli::ParseFtpUrl(server.url()).url}, jobs));
    ASSERT_EQ(jobs.size(), 1);
    auto root = trees::LocalFolder::open(work.filePath("root"));
    ASSERT_TRUE(root.has_value());
    jobs[0].root = std::make_shared<const trees::LocalFolder>(std::move(*root));
    jobs[0].relative = "sub/f.bin";
    qputenv("FERROW_PASSWORD", "p");
    qputenv("FERROW_SEGMENT_MIN_BYTES", QByteArray::number(kMin));
    const int status = cli::RunJobs(parsed.options, *get, jobs);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(QDir(work.filePath("outside"))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
        QStringList());
    EXPECT_TRUE(ReadAll(work.filePath("root/sub.moved/f.bin")) == bytes);
    EXPECT_FALSE(QFileInfo::exists(work.filePath("root/sub.moved/f.bin.part")));
}

// ---- A file replaced on the server during the download

struct ChangeCase
{
    const char *name;
    qint64 newSize; // of the version that replaces the planned one
    bool sameTime; // the new version keeps the old one's MDTM
    bool everyRetr; // the file changes again at every RETR, not only at the first
    const char *change; // how the first change is told; nullptr: either way
};

class ChangedFile : public ::testing::TestWithParam<ChangeCase>
{
};

// Whatever the server swaps in, the result is never a mix: the new file,
// exactly, after one new start; or, when it changes again, a clear failure
// that leaves nothing.
TEST_P(ChangedFile, IsFetchedAgainOnceOrFailsClearly)
{
    const ChangeCase c = GetParam();
    QTemporaryDir work;
    const qint64 oldSize = 300000;
    RangeServer server("f.bin", {fixtures::PatternBytes(0, oldSize), "20240102030405"});
    int versions = 1;
    auto next = [&] {
        ++versions;
        // Another version: other bytes, and another time unless asked.
        server.setVersion({fixtures::PatternBytes(versions * 1000, c.newSize + versions - 2),
            c.sameTime ? QByteArray("20240102030405")
                       : QByteArray("2024010203040") + QByteArray::number(versions)});
    };
    server.onCommand = [&](int, const QByteArray &line) {
        // The bytes of the RETR are the new version's already: the range
        // that fetched them was planned on the old one.
        if (line.startsWith("RETR") && (c.everyRetr || versions == 1))
            next();
    };
    const clirun::Result r = Get(server.url(), work.path(), {"--segments", "2"});
    EXPECT_TRUE(r.err.contains("ferrow: f.bin changed on the server during the download"))
        << r.err.toStdString();
    // (Changing at every RETR, the size and the time a range asks may come
    // from either side of a change: either can tell it.)
    if (c.change)
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.change))) << r.err.toStdString();
    if (!c.everyRetr) {
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("it is fetched again from the start")) << r.err.toStdString();
        EXPECT_EQ(ReadAll(work.filePath("out.bin")), server.version().bytes);
    } else {
        EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("again after it started over: nothing of it is kept"))
            << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin")));
        EXPECT_FALSE(r.err.contains("-c resumes")) << r.err.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part")));
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part.ranges")));
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedFile,
    ::testing::Values(ChangeCase {"Larger", 400000, true, false, "(size 300,000 → 400,000)"},
        ChangeCase {"SameSizeNewTime", 300000, false, false,
            "(modified 2024-01-02 03:04:05 UTC → 2024-01-02 03:04:02 UTC)"},
        ChangeCase {"ChangesAtEveryRetr", 400000, false, true, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// pyftpdlib serves the file while the test replaces it by a longer one
// (written beside it and renamed over it, as a publisher does) under
// --limit-rate: the ranges that run on read the old file to its end, and the
// check before the rename sees the new size; the new file arrives exactly.
TEST(ChangedFileReal, ReplacedDuringTheDownloadArrivesAsTheNewFile)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    const qint64 size = 1024 * 1024;
    FIXTURES_START_SERVER(server, {size});
    QTemporaryDir work;
    const QString name = fixtures::RealFtpServer::SampleName(size);
    const QByteArray newer = fixtures::PatternBytes(4321, size + 100000);
    bool replaced = false;
    clirun::Run run;
    run.args = QStringList {"--segments", "4", "--limit-rate", "128K", "get",
        clirun::Url(server, "/" + name), "-o", "out.bin"};
    run.password = server.password();
    run.workDir = work.path();
    run.env.insert("FERROW_SEGMENT_MIN_BYTES", QString::number(kMin));
    run.whileRunning = [&](QProcess &p) {
        // Once the ranges are under way (about 2 s in all at this rate);
        // the timer wakes the wait to look.
        QTimer tick;
        tick.start(20);
        fixtures::PumpUntil(
            [&] {
                return QFileInfo(work.filePath("out.bin.part")).size() > 200000
                    || p.state() == QProcess::NotRunning;
            },
            20000);
        const QString beside = server.localPath("/" + name + ".new");
        ASSERT_TRUE(WriteAll(beside, newer));
        ASSERT_TRUE(::rename(QFile::encodeName(beside).constData(),
                        QFile::encodeName(server.localPath("/" + name)).constData())
            == 0);
        replaced = p.state() != QProcess::NotRunning;
    };
    const clirun::Result r = clirun::RunCliProgram(run);
    ASSERT_TRUE(replaced) << "the download ended before the file was replaced";
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("changed on the server during the download (size 1,048,576 → "
                               "1,148,576); it is fetched again from the start"))
        << r.err.toStdString();
    EXPECT_TRUE(ReadAll(work.filePath("out.bin")) == newer);
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part")));
}

// ---- REST answered and not done

// Every range after the first gets the file from 0. The overlap each range
// fetches before its offset (and the last range's run past the end) shows
// it: the file is fetched again on one connection, exactly, and nothing is
// left beside it.
TEST(RestIgnored, SegmentedFallsBackToOneConnection)
{
    QTemporaryDir work;
    const QByteArray bytes = fixtures::PatternBytes(0, 300000);
    RangeServer server("f.bin", {bytes, "20240102030405"});
    server.ignoreRest = true;
    const clirun::Result r = Get(server.url(), work.path(), {"--segments", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.err.count("ferrow: the server ignores REST: f.bin is fetched again on one "
                          "connection"),
        1)
        << r.err.toStdString();
    EXPECT_TRUE(ReadAll(work.filePath("out.bin")) == bytes);
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part")));
    EXPECT_FALSE(QFileInfo::exists(work.filePath("out.bin.part.ranges")));
    // The last RETR is the whole file's: no REST right before it.
    const QStringList log = server.log();
    qsizetype last = -1;
    for (qsizetype i = 0; i < log.size(); ++i)
        if (log[i].contains(": RETR "))
            last = i;
    ASSERT_GE(last, 0);
    const QString conn = log[last].section(':', 0, 0);
    for (qsizetype i = last - 1; i >= 0; --i) {
        if (log[i].section(':', 0, 0) != conn)
            continue;
        EXPECT_FALSE(log[i].contains(": REST ") && !log[i].endsWith("REST 0"))
            << log[i].toStdString();
        if (log[i].contains(": RETR "))
            break;
    }
}

// On one connection, -c continues the file with REST; a server that sends
// from 0 all the same sends more than the file's size. The file is cut back
// to what it had before (the bytes after the REST are not the file's), and
// the message says so.
TEST(RestIgnored, ResumeOnOneConnectionLeavesNoLongerFile)
{
    QTemporaryDir work;
    const QByteArray bytes = fixtures::PatternBytes(0, 300000);
    RangeServer server("f.bin", {bytes, "20240102030405"});
    server.ignoreRest = true;
    ASSERT_TRUE(WriteAll(work.filePath("out.bin"), bytes.left(100000)));
    const clirun::Result r = Get(server.url(), work.path(), {"-c"});
    EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("RETR sent more than the file size")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("cut back to the 100000 bytes it had before"))
        << r.err.toStdString();
    EXPECT_TRUE(ReadAll(work.filePath("out.bin")) == bytes.left(100000));
}

// A whole download that brings more than SIZE told keeps what came and says
// the file is longer than the server's: cut to the size told it would pass
// for complete with a later -c.
TEST(RestIgnored, MoreThanTheSizeIsSaidLonger)
{
    QTemporaryDir work;
    const QByteArray bytes = fixtures::PatternBytes(0, 300000);
    RangeServer server("f.bin", {bytes, "20240102030405"});
    server.sizeShift = -1000;
    const clirun::Result r = Get(server.url(), work.path(), {});
    EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("RETR sent more than the file size")) << r.err.toStdString();
    // What came: past the size, as far as the read that crossed it went.
    EXPECT_TRUE(r.err.contains(QRegularExpression("The local file holds the (\\d+) bytes sent, "
                                                  "more than the 299000 the server told: it is "
                                                  "not the server's file")))
        << r.err.toStdString();
    EXPECT_GT(QFileInfo(work.filePath("out.bin")).size(), 299000);
}

// ---- A full disk

// A segmented download into a small disk fills it: the record of the ranges
// is not replaced by an empty one (the write that has no room fails before
// the replace), the message says the previous record is kept, and once
// there is room again -c resumes from it to the exact file.
TEST(FullDisk, SegmentedDownloadKeepsItsRecordAndResumes)
{
    fixtures::SmallDisk disk(1024 * 1024);
    FIXTURES_REQUIRE_SMALL_DISK(disk);
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    const qint64 size = 4 * 1024 * 1024;
    FIXTURES_START_SERVER(server, {size});
    QTemporaryDir work;
    const QString url = clirun::Url(server, "/" + fixtures::RealFtpServer::SampleName(size));
    clirun::Run run;
    run.args = QStringList {"--segments", "4", "get", url, "-o", disk.filePath("out.bin")};
    run.password = server.password();
    run.workDir = work.path();
    run.env.insert("FERROW_SEGMENT_MIN_BYTES", QString::number(kMin));
    const clirun::Result first = clirun::RunCliProgram(run);
    EXPECT_NE(first.exitCode, 0) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("No space left on device")) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains("the previous record is kept: -c resumes from it"))
        << first.err.toStdString();
    const QByteArray record = ReadAll(disk.filePath("out.bin.part.ranges"));
    const auto ranges
        = cli::ReadRecord(record, size, QFileInfo(disk.filePath("out.bin.part")).size());
    ASSERT_TRUE(ranges.has_value()) << "the record is not sound: " << record.toStdString();
    EXPECT_EQ(ranges->size(), 4);

    ASSERT_TRUE(disk.resize(16 * 1024 * 1024));
    run.args.prepend("-c");
    const clirun::Result second = clirun::RunCliProgram(run);
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_FALSE(second.err.contains("starts again")) << second.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(disk.filePath("out.bin"), size), -1);
    EXPECT_FALSE(QFileInfo::exists(disk.filePath("out.bin.part.ranges")));
}

} // namespace
