// SPDX-License-Identifier: Apache-2.0
// Transfers against the scripted server: what a real server will not do on
// demand (no SIZE, refusals at every step, early closes, a final failure).
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include "host/runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

using fixtures::ScriptedFtpServer;
using transfertest::DataSockets;
using transfertest::Placed;
using transfertest::ReadAll;

using Session = transfertest::ScriptedSession;

// TYPE I and SIZE name, answered with reply: how every size look-up begins.
ScriptedFtpServer &SizeQuery(ScriptedFtpServer &s, const QString &name, const QByteArray &reply)
{
    return s.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expect(QStringLiteral("SIZE ") + name)
        .reply(reply);
}

ScriptedFtpServer &AwaitNoop(ScriptedFtpServer &s)
{
    return s.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
}

// A listing answered in place of SIZE.
ScriptedFtpServer &ListInstead(ScriptedFtpServer &s, const QByteArray &listing)
{
    return s.expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here comes the listing")
        .dataConnect()
        .dataSend(listing)
        .dataClose()
        .reply("226 Listing sent");
}

const QByteArray Listing = "total 12\r\n"
                           "-rw-r--r-- 1 owner group 100 Jan 9 14:05 my file.txt\r\n"
                           "short\r\n"
                           "\r\n"
                           "-rw-r--r-- 1 owner group 5 Jan 9 14:05 f.bin\r\n"
                           "drwxr-xr-x 2 owner\r\n"
                           "-rw-r--r-- 1 owner group 300 Jan 9 14:05 my file.txt\r\n"
                           "-rw-r--r-- 1 owner group 12 Jan 9 14:05 f.bin\r\n"
                           "03-03-20  10:00AM  77 f.bin\r\n";

TEST(ScriptedSize, ListingPathReadsNinthFieldAndClimbsBack)
{
    Session s;
    s.server.expect(QStringLiteral("CWD pub/docs"))
        .reply("250 ok")
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expect(QStringLiteral("SIZE my file.txt"))
        .reply("502 SIZE not implemented");
    const QByteArray marker = "marker-" + QByteArray::number(QCoreApplication::applicationPid())
        + "-" + QByteArray::number(QRandomGenerator::global()->generate());
    s.server.expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here comes the listing")
        .dataConnect()
        .dataSend(Listing + "-rw-r--r-- 1 o g 1 Jan 9 14:05 " + marker + "\r\n")
        .dataClose()
        .delay(200)
        .reply("226 Listing sent")
        .expect(QStringLiteral("CDUP"))
        .reply("250 up");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());

    // While the listing is being fetched, find its temporary file by content.
    QString temporary;
    QObject::connect(s.engine.e, &ferrow::engine::ServerResponse, [&](QString &reply) {
        if (!reply.startsWith(QStringLiteral("226")))
            return;
        for (const QString &folder : {host::AppFolder(), QDir::tempPath()}) {
            const QDir d(folder);
            for (const QString &entry :
                d.entryList({QStringLiteral("dirxca-*")}, QDir::Files | QDir::Hidden)) {
                if (ReadAll(d.filePath(entry)).contains(marker))
                    temporary = d.filePath(entry);
            }
        }
    });
    QString dir = QStringLiteral("pub/docs");
    QString name = QStringLiteral("my file.txt");
    // Blanks in the name, short records skipped, the later record wins.
    EXPECT_EQ(s.engine->GetRemoteFileSize(dir, name), 300);
    ASSERT_FALSE(temporary.isEmpty());
    EXPECT_FALSE(QFile::exists(temporary)); // removed after the read-back
    EXPECT_EQ(dir, QStringLiteral("pub/docs"));
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

TEST(ScriptedSize, SizeRepliesDecideWithoutListing)
{
    struct Case
    {
        const char *reply;
        qint32 size;
    } cases[] = {
        {"213 512", 512}, {"550 No such file", 0},
        {"213 5368709120", 2147483647}, // held at the 32-bit limit
    };
    for (const Case &c : cases) {
        Session s;
        // No CDUP follows a size the server answered: NOOP comes next.
        s.server.expect(QStringLiteral("CWD d"))
            .reply("250 ok")
            .expect(QStringLiteral("TYPE I"))
            .reply("200 Type I")
            .expect(QStringLiteral("SIZE a.bin"))
            .reply(c.reply);
        AwaitNoop(s.server);
        ASSERT_TRUE(s.connect());
        QString dir = QStringLiteral("d"), name = QStringLiteral("a.bin");
        EXPECT_EQ(s.engine->GetRemoteFileSize(dir, name), c.size) << c.reply;
        s.expectInStep();
    }
}

// GetFile takes the size from the last word of a listing record, the later
// match winning, and downloads exactly that much.
TEST(ScriptedDownload, SizeFromListingLastWord)
{
    Session s;
    SizeQuery(s.server, QStringLiteral("f.bin"), "500 Unknown command");
    ListInstead(s.server, Listing)
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR f.bin"))
        .reply("150 Opening")
        .dataConnect()
        .dataSend("0123456789ab")
        .dataClose()
        .reply("226 Done");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
    bool ascii = false;
    EXPECT_TRUE(s.engine->GetFile(dir, name, local, ascii)) << s.text().toStdString();
    EXPECT_EQ(ReadAll(local), QByteArray("0123456789ab"));
    s.expectInStep();
}

// A name with a blank never matches the last word of a record.
TEST(ScriptedDownload, BlankNameNotFoundThroughListing)
{
    Session s;
    SizeQuery(s.server, QStringLiteral("my file.txt"), "502 No");
    ListInstead(s.server, Listing);
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString dir, name = QStringLiteral("my file.txt"), local = s.path("x");
    bool ascii = false;
    EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
    EXPECT_EQ(s.code(), QStringLiteral("500"));
    EXPECT_EQ(s.text(), QStringLiteral("No Such File!"));
    s.expectInStep();
}

// Everything after the size look-up of a 10-byte file; `tail` plays the server.
struct GetFailure
{
    const char *name;
    std::function<void(ScriptedFtpServer &)> tail;
    const char *code;
    const char *text; // the start of the stored text
    const char *kept; // what the local file holds afterwards, nullptr: not created
};

std::ostream &operator<<(std::ostream &os, const GetFailure &c)
{
    return os << c.name;
}

class ScriptedGetFailure : public ::testing::TestWithParam<GetFailure>
{
};

TEST_P(ScriptedGetFailure, EndsFalseWithTheReplyRecorded)
{
    const GetFailure &c = GetParam();
    Session s;
    SizeQuery(s.server, QStringLiteral("f.bin"), "213 10")
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "));
    c.tail(s.server);
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect(8));
    QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
    bool ascii = false;
    EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
    EXPECT_EQ(s.code(), QString::fromLatin1(c.code));
    EXPECT_TRUE(s.text().startsWith(QString::fromLatin1(c.text))) << s.text().toStdString();
    EXPECT_EQ(DataSockets(*s.engine), 0);
    if (c.kept)
        EXPECT_EQ(ReadAll(local), QByteArray(c.kept));
    else
        EXPECT_FALSE(QFile::exists(local));
    s.expectInStep();
}

const GetFailure GetFailures[] = {
    {"PortRefused", [](ScriptedFtpServer &s) { s.reply("500 PORT not allowed"); }, "500",
        "PORT command failed.", nullptr},
    {"RetrAnswered550",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("RETR f.bin"))
                .reply("550 Permission denied");
        },
        "550", "RETR command failed.", ""},
    {"NoDataConnection425",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("RETR f.bin"))
                .reply("150 Opening")
                .dataNoConnect()
                .reply("425 Can't open data connection");
        },
        "425", "RETR command failed.", ""},
    {"FinalReply451",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("RETR f.bin"))
                .reply("150 Opening")
                .dataConnect()
                .dataSend("0123456789")
                .dataClose()
                .reply("451 Local error in processing");
        },
        "451", "RETR command failed.", "0123456789"},
    {"DataClosedEarly",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("RETR f.bin"))
                .reply("150 Opening")
                .dataConnect()
                .dataSend("0123")
                .dataClose()
                .reply("226 Done");
        },
        "500", "RETR ended early", "0123"},
    {"MoreThanTheSize",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("RETR f.bin"))
                .reply("150 Opening")
                .dataConnect()
                .dataSend("0123456789ABCD")
                .dataClose()
                .reply("226 Done");
        },
        "500", "RETR sent more than the file size", "0123456789ABCD"},
    {"ConnectionNeverComes",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("RETR f.bin"))
                .reply("150 Opening")
                .delay(4000)
                .reply("425 No data connection");
        },
        "500", "Timed out on RETR command", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptedGetFailure, ::testing::ValuesIn(GetFailures),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScriptedDownload, RefusedDirectoryEndsBeforeTheSize)
{
    Session s;
    s.server.expect(QStringLiteral("CWD pub/files")).reply("550 No such directory");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString dir = QStringLiteral("pub/files"), name = QStringLiteral("f.bin"),
            local = s.path("f.bin");
    bool ascii = false;
    EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
    EXPECT_EQ(dir, QStringLiteral("pub/files")); // sent and kept unchanged
    EXPECT_EQ(s.code(), QStringLiteral("550"));
    EXPECT_EQ(s.text(), QStringLiteral("CWD command failed."));
    s.expectInStep();
}

// A 226 that comes before the data ends nothing early, and an empty file
// (SIZE 0) downloads as an empty file.
TEST(ScriptedDownload, EarlyClosingReplyAndEmptyFile)
{
    struct Case
    {
        QByteArray data;
    } cases[] = {{QByteArray("abcdefgh")}, {QByteArray()}};
    for (const Case &c : cases) {
        Session s;
        SizeQuery(s.server, QStringLiteral("f.bin"),
            QByteArray("213 ") + QByteArray::number(c.data.size()))
            .expect(QStringLiteral("TYPE I"))
            .reply("200 Type I")
            .expectPrefix(QStringLiteral("PORT "))
            .reply("200 PORT ok")
            .expect(QStringLiteral("RETR f.bin"))
            .sendRaw("150 Opening\r\n226 Done\r\n")
            .delay(100)
            .dataConnect()
            .dataSend(c.data)
            .dataClose();
        AwaitNoop(s.server);
        ASSERT_TRUE(s.connect());
        QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
        bool ascii = false;
        EXPECT_TRUE(s.engine->GetFile(dir, name, local, ascii)) << s.text().toStdString();
        EXPECT_EQ(ReadAll(local), c.data);
        s.expectInStep();
    }
}

// A size past 4 GiB is carried whole: the event argument is held at the
// 32-bit limit and a short transfer is reported with the full count.
TEST(ScriptedDownload, SizeBeyondFourGiB)
{
    Session s;
    SizeQuery(s.server, QStringLiteral("huge.iso"), "213 5368709120")
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR huge.iso"))
        .reply("150 Opening")
        .dataConnect()
        .dataSend("0123456789")
        .dataClose()
        .reply("226 Done");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    qint32 toGet = 0;
    QObject::connect(s.engine.e, &ferrow::engine::ReceiveProgress,
        [&](qint32 bytesToGet, qint32 &) { toGet = bytesToGet; });
    QString dir, name = QStringLiteral("huge.iso"), local = s.path("huge.iso");
    bool ascii = false;
    EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
    EXPECT_EQ(toGet, 2147483647);
    EXPECT_EQ(s.text(),
        QStringLiteral("RETR ended early: the data connection closed after 10 of "
                       "5368709120 bytes."));
    EXPECT_EQ(ReadAll(local), QByteArray("0123456789"));
    s.expectInStep();
}

// ASCII mode reads to the close, whatever the size said.
TEST(ScriptedDownload, AsciiReadsToTheClose)
{
    Session s;
    SizeQuery(s.server, QStringLiteral("t.txt"), "213 4")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("RETR t.txt"))
        .reply("150 Opening")
        .dataConnect()
        .dataSend("a\r\nb\r\n")
        .dataClose()
        .reply("226 Done");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString dir, name = QStringLiteral("t.txt"), local = s.path("t.txt");
    bool ascii = true;
    qint32 lastGot = 0;
    QObject::connect(
        s.engine.e, &ferrow::engine::ReceiveProgress, [&](qint32, qint32 &got) { lastGot = got; });
    EXPECT_TRUE(s.engine->GetFile(dir, name, local, ascii)) << s.text().toStdString();
    EXPECT_EQ(ReadAll(local), QByteArray("a\r\nb\r\n"));
    EXPECT_EQ(lastGot, 6);
    s.expectInStep();
}

// Uploads: the scripted server takes what was sent and answers.
struct Upload
{
    const char *name;
    qint64 length;
    const char *finalReply;
    bool result;
};

std::ostream &operator<<(std::ostream &os, const Upload &c)
{
    return os << c.name;
}

class ScriptedUpload : public ::testing::TestWithParam<Upload>
{
};

TEST_P(ScriptedUpload, SendsTheWholeFileAndJudgesTheClosingReply)
{
    const Upload &c = GetParam();
    Session s;
    const QByteArray bytes = fixtures::PatternBytes(0, c.length);
    const QString local = s.path("up.bin");
    ASSERT_TRUE(transfertest::WriteAll(local, bytes));
    s.server.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("STOR up.bin"))
        .reply("150 Ok to send data")
        .dataConnect()
        .dataReceiveUntilClose()
        .reply(c.finalReply);
    if (c.result)
        s.server.expect(QStringLiteral("PWD")).reply("257 \"/\"");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QList<std::pair<qint32, qint32>> progress;
    QObject::connect(s.engine.e, &ferrow::engine::SendProgress, [&](qint32 &sent, qint32 &total) {
        progress.append({sent, total});
    });
    QString dir, name = QStringLiteral("up.bin");
    QString path = local;
    bool ascii = false;
    EXPECT_EQ(s.engine->PutFile(dir, name, path, ascii), c.result) << s.text().toStdString();
    EXPECT_EQ(s.server.dataReceived(), bytes);
    EXPECT_EQ(DataSockets(*s.engine), 0);
    if (c.length > 0) {
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.last(), std::make_pair(qint32(c.length), qint32(c.length)));
    }
    if (!c.result) {
        EXPECT_EQ(s.code(), QString::fromLatin1(c.finalReply).left(3));
        EXPECT_EQ(s.text(), QStringLiteral("STOR command failed."));
    }
    s.expectInStep();
}

const Upload Uploads[] = {
    {"Empty", 0, "226 Done", true},
    {"OneChunk", 999, "226 Done", true},
    {"ChunkAndRemainder", 8197, "226 Done", true},
    {"WholeMultiple", 2 * 8196, "226 Done", true},
    {"ThreeChunksAndRemainder", 3 * 8196 + 304, "226 Done", true},
    {"FinalReply452", 8196 + 304, "452 Insufficient storage", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptedUpload, ::testing::ValuesIn(Uploads),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ScriptedUpload, ProgressOfChunkAndRemainder)
{
    Session s;
    const qint64 length = 2 * 8196 + 304;
    const QString local = s.path("up.bin");
    ASSERT_TRUE(transfertest::WriteAll(local, fixtures::PatternBytes(0, length)));
    s.server.expect(QStringLiteral("CWD a/b"))
        .reply("250 ok")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("STOR up.bin"))
        .reply("125 Transfer starting")
        .dataConnect()
        .dataReceiveUntilClose()
        .reply("226 Done")
        .expect(QStringLiteral("PWD"))
        .reply("257 \"/a/b\"");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QList<std::pair<qint32, qint32>> progress;
    QObject::connect(s.engine.e, &ferrow::engine::SendProgress, [&](qint32 &sent, qint32 &total) {
        progress.append({sent, total});
    });
    QString dir = QStringLiteral("a/b"), name = QStringLiteral("up.bin"), path = local;
    bool ascii = true;
    EXPECT_TRUE(s.engine->PutFile(dir, name, path, ascii)) << s.text().toStdString();
    const QList<std::pair<qint32, qint32>> expected
        = {{8196, qint32(length)}, {2 * 8196, qint32(length)}, {qint32(length), qint32(length)}};
    EXPECT_EQ(progress, expected);
    // 125 counts as the go-ahead: nothing was recorded.
    EXPECT_EQ(s.code(), QStringLiteral("0"));
    s.expectInStep();
}

TEST(ScriptedUpload, StorRefusedEndsAtOnce)
{
    Session s;
    const QString local = s.path("up.bin");
    ASSERT_TRUE(transfertest::WriteAll(local, "data"));
    s.server.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("STOR up.bin"))
        .reply("553 Could not create file");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString dir, name = QStringLiteral("up.bin"), path = local;
    bool ascii = false;
    EXPECT_FALSE(s.engine->PutFile(dir, name, path, ascii));
    EXPECT_EQ(s.code(), QStringLiteral("553"));
    EXPECT_EQ(s.text(), QStringLiteral("STOR command failed."));
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

TEST(ScriptedListing, TwoArrivalsSavedInOrder)
{
    Session s;
    s.server.expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here it comes")
        .dataConnect()
        .dataSend("-rw-r--r-- 1 o g 5 Jan 9 14:05 spl")
        .delay(50)
        .dataSend("it\r\nlast line without end")
        .dataClose()
        .reply("226 Done");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString file = s.path("listing.txt");
    EXPECT_TRUE(s.engine->DirListing(file)) << s.text().toStdString();
    EXPECT_EQ(ReadAll(file),
        QByteArray("-rw-r--r-- 1 o g 5 Jan 9 14:05 split\r\n"
                   "last line without end"));
    s.expectInStep();
}

struct ListingFailure
{
    const char *name;
    std::function<void(ScriptedFtpServer &)> tail;
    const char *code;
    const char *text;
};

std::ostream &operator<<(std::ostream &os, const ListingFailure &c)
{
    return os << c.name;
}

class ScriptedListingFailure : public ::testing::TestWithParam<ListingFailure>
{
};

TEST_P(ScriptedListingFailure, EndsFalse)
{
    const ListingFailure &c = GetParam();
    Session s;
    s.server.expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "));
    c.tail(s.server);
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect(8));
    QString file = s.path("listing.txt");
    EXPECT_FALSE(s.engine->DirListing(file));
    EXPECT_EQ(s.code(), QString::fromLatin1(c.code));
    EXPECT_TRUE(s.text().startsWith(QString::fromLatin1(c.text))) << s.text().toStdString();
    EXPECT_EQ(DataSockets(*s.engine), 0);
    EXPECT_TRUE(QFile::exists(file)); // created before PORT, left as it is
    s.expectInStep();
}

const ListingFailure ListingFailures[] = {
    {"PortRefused", [](ScriptedFtpServer &s) { s.reply("501 Bad PORT"); }, "501",
        "PORT command failed."},
    {"ListRefused",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok").expect(QStringLiteral("LIST")).reply("550 No access");
        },
        "550", "LIST command failed."},
    {"NoDataConnection",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("LIST"))
                .reply("150 Here")
                .delay(4000)
                .reply("425 No data connection");
        },
        "500", "Timed out on LIST command"},
    {"FinalReply451",
        [](ScriptedFtpServer &s) {
            s.reply("200 PORT ok")
                .expect(QStringLiteral("LIST"))
                .reply("150 Here")
                .dataConnect()
                .dataClose()
                .reply("451 Aborted");
        },
        "451", "LIST command failed."},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScriptedListingFailure, ::testing::ValuesIn(ListingFailures),
    [](const auto &info) { return std::string(info.param.name); });

// A size look-up whose listing is refused gives 0, and GetFile keeps the
// refusal in the store rather than "No Such File!".
TEST(ScriptedSize, RefusedListingGivesZero)
{
    Session s;
    SizeQuery(s.server, QStringLiteral("f.bin"), "500 What")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A")
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("425 No data connection");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
    bool ascii = false;
    EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
    EXPECT_EQ(s.code(), QStringLiteral("425"));
    EXPECT_EQ(s.text(), QStringLiteral("LIST command failed."));
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

TEST(ScriptedRemoteFiles, RefusalsStopTheChain)
{
    Session s;
    s.server.expect(QStringLiteral("DELE gone.txt"))
        .reply("550 No such file")
        .expect(QStringLiteral("CWD nowhere"))
        .reply("550 No such directory")
        .expect(QStringLiteral("RNFR a"))
        .reply("550 No such file")
        .expect(QStringLiteral("RNFR a"))
        .reply("350 Ready")
        .expect(QStringLiteral("RNTO b/c"))
        .reply("553 Not allowed");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QString none, dir = QStringLiteral("nowhere"), gone = QStringLiteral("gone.txt");
    QString a = QStringLiteral("a"), b = QStringLiteral("b/c");
    EXPECT_FALSE(s.engine->KillFile(none, gone));
    EXPECT_EQ(s.code(), QStringLiteral("550"));
    EXPECT_EQ(s.text(), QStringLiteral("DELE command failed."));
    EXPECT_FALSE(s.engine->KillFile(dir, gone)); // no DELE after the refused CWD
    EXPECT_EQ(s.text(), QStringLiteral("CWD command failed."));
    EXPECT_FALSE(s.engine->Rename(none, a, b)); // no RNTO after the refused RNFR
    EXPECT_EQ(s.text(), QStringLiteral("RNFR command failed."));
    EXPECT_FALSE(s.engine->Rename(none, a, b));
    EXPECT_EQ(s.code(), QStringLiteral("553"));
    EXPECT_EQ(s.text(), QStringLiteral("RNTO command failed."));
    s.expectInStep();
}

TEST(ScriptedRemoteFiles, NotConnected)
{
    Placed engine;
    QString dir, name = QStringLiteral("x");
    bool ascii = false;
    EXPECT_FALSE(engine->KillFile(dir, name));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("Could not KILL file. Not Connected."));
    EXPECT_FALSE(engine->GetFile(dir, name, name, ascii));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("Could not GET file. Not Connected."));
    EXPECT_FALSE(engine->PutFile(dir, name, name, ascii));
    EXPECT_EQ(engine->GetLastErrorString(), QStringLiteral("Could not PUT file. Not Connected."));
}

// Cancel while a listing waits for its data: DirListing and the size
// look-up end at once and the server's answer to LIST is taken.
TEST(ScriptedListing, CancelEndsTheWait)
{
    Session s;
    auto listThenCancel = [&](ScriptedFtpServer &server) -> ScriptedFtpServer & {
        return server.expect(QStringLiteral("TYPE A"))
            .reply("200 Type A")
            .expectPrefix(QStringLiteral("PORT "))
            .reply("200 PORT ok")
            .expect(QStringLiteral("LIST"))
            .reply("150 Here")
            .delay(200)
            .reply("426 Connection closed");
    };
    listThenCancel(s.server)
        .expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expect(QStringLiteral("SIZE f.bin"))
        .reply("502 No");
    listThenCancel(s.server);
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    QObject::connect(s.engine.e, &ferrow::engine::ServerResponse, [&](QString &reply) {
        if (reply.startsWith(QStringLiteral("150")))
            s.engine->Cancel();
    });
    QString file = s.path("listing.txt");
    EXPECT_FALSE(s.engine->DirListing(file));
    EXPECT_EQ(DataSockets(*s.engine), 0);
    QString dir, name = QStringLiteral("f.bin");
    EXPECT_EQ(s.engine->GetRemoteFileSize(dir, name), 0);
    EXPECT_EQ(DataSockets(*s.engine), 0);
    s.expectInStep();
}

// Cancel from the progress handler, then a download that works.
TEST(ScriptedDownload, CancelThenAgain)
{
    Session s;
    const qint64 size = 4 * 1024 * 1024;
    auto prelude = [&](ScriptedFtpServer &server, qint64 length) -> ScriptedFtpServer & {
        return server.expect(QStringLiteral("TYPE I"))
            .reply("200 Type I")
            .expect(QStringLiteral("SIZE f.bin"))
            .reply(QByteArray("213 ") + QByteArray::number(length))
            .expect(QStringLiteral("TYPE I"))
            .reply("200 Type I")
            .expectPrefix(QStringLiteral("PORT "))
            .reply("200 PORT ok")
            .expect(QStringLiteral("RETR f.bin"))
            .reply("150 Opening")
            .dataConnect();
    };
    prelude(s.server, size).dataSendPattern(size).dataClose().reply("426 Transfer aborted");
    prelude(s.server, 1000).dataSendPattern(1000).dataClose().reply("226 Done");
    AwaitNoop(s.server);
    ASSERT_TRUE(s.connect());
    bool cancelOnce = true;
    QObject::connect(s.engine.e, &ferrow::engine::ReceiveProgress, [&](qint32, qint32 &) {
        if (cancelOnce) {
            cancelOnce = false;
            s.engine->Cancel();
        }
    });
    QString dir, name = QStringLiteral("f.bin"), local = s.path("f.bin");
    bool ascii = false;
    EXPECT_FALSE(s.engine->GetFile(dir, name, local, ascii));
    EXPECT_EQ(DataSockets(*s.engine), 0);
    EXPECT_TRUE(s.engine->GetFile(dir, name, local, ascii)) << s.text().toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, 1000), -1);
    s.expectInStep();
}

} // namespace
