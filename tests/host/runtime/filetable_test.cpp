// SPDX-License-Identifier: Apache-2.0
#include "host/filetable.h"
#include "host/runtimeerror.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <deque>
#include <gtest/gtest.h>
#include <vector>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace host;

namespace {

// The open files live in a table outside the fixture, reached by number through free functions.
// TearDown therefore closes the whole valid range, 1 to 511, so that no test inherits open numbers
// from another; closing one that is not open does nothing. It runs before the temporary folder is
// removed.
class FileTableTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (int n = 1; n <= 511; ++n)
            CloseFile(n);
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Prepares a file without using the table. The local QFile closes on return, so the bytes are
    // on disk when the caller uses the path.
    QString write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // Gives the number of the RuntimeError thrown by the call, or 0 if none came. Other exceptions
    // pass through and fail the test.
    static int errorOf(const std::function<void()> &call)
    {
        try {
            call();
        } catch (const RuntimeError &e) {
            return e.number();
        }
        return 0;
    }

    QTemporaryDir dir;
};

TEST_F(FileTableTest, FreeNumberIsTheLowestNotOpen)
{
    EXPECT_EQ(FreeFileNumber(), 1);
    OpenForOutput(1, path("a"));
    OpenForOutput(2, path("b"));
    EXPECT_EQ(FreeFileNumber(), 3);
    CloseFile(1);
    // Number 1 is offered again although 2 is still open, so the answer cannot come from a simple
    // counter.
    EXPECT_EQ(FreeFileNumber(), 1);
    EXPECT_TRUE(IsOpen(2));
    EXPECT_FALSE(IsOpen(1));
}

TEST_F(FileTableTest, AllNumbersTakenIsTooManyFiles)
{
    // Holds 511 files open at once, so the process must be allowed more descriptors than that.
    for (int n = 1; n <= 511; ++n)
        OpenForOutput(n, path(QStringLiteral("f%1").arg(n)));
    EXPECT_EQ(errorOf([] { FreeFileNumber(); }), ErrTooManyFiles);
}

TEST_F(FileTableTest, MisuseRaisesTheMatchingError)
{
    // Stays open for output through all the rows: number 3 serves both the "already open" row and
    // the rows that read from an output file.
    OpenForOutput(3, path("out"));
    const QString missing = path("missing.txt");
    const QString noFolder = path("no/such/folder/file");
    struct Case
    {
        const char *what;
        std::function<void()> call;
        int number;
    } cases[] = {
        {"number 0", [&] { OpenForOutput(0, path("x")); }, ErrBadFileNumber},
        {"number 512", [&] { OpenForOutput(512, path("x")); }, ErrBadFileNumber},
        {"empty name", [&] { OpenForOutput(4, QString()); }, ErrBadFileNumber},
        {"write not open", [] { WriteText(9, QByteArray("x")); }, ErrBadFileNumber},
        {"field not open", [] { ReadField(9); }, ErrBadFileNumber},
        {"eof not open", [] { AtEndOfFile(9); }, ErrBadFileNumber},
        {"file of not open", [] { FileOf(9); }, ErrBadFileNumber},
        {"already open", [&] { OpenForInput(3, path("out")); }, ErrFileAlreadyOpen},
        {"input missing", [&] { OpenForInput(4, missing); }, ErrFileNotFound},
        {"input no folder", [&] { OpenForInput(4, noFolder); }, ErrPathNotFound},
        {"output no folder", [&] { OpenForOutput(4, noFolder); }, ErrPathNotFound},
        {"output on a folder", [&] { OpenForOutput(4, dir.path()); }, ErrPathFileAccess},
        {"field from output", [] { ReadField(3); }, ErrBadFileMode},
        {"block from output", [] { ReadBlock(3, 1, 1); }, ErrBadFileMode},
        {"length missing", [&] { FileLength(missing); }, ErrFileNotFound},
        {"delete missing", [&] { DeleteFile(missing); }, ErrFileNotFound},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errorOf(c.call), c.number) << c.what;
    // The failed opens above used number 4, and none of them may leave it occupied.
    EXPECT_FALSE(IsOpen(4));
}

TEST_F(FileTableTest, ErrorsCarryTheirText)
{
    try {
        OpenForInput(1, path("missing"));
        FAIL();
    } catch (const RuntimeError &e) {
        // what() puts the number before the text; description(), checked below, is the text alone.
        EXPECT_STREQ(e.what(), "Run-time error 53: File not found");
    }
    try {
        // Number 1 is free because the open above failed.
        WriteText(1, QByteArray("x"));
        FAIL();
    } catch (const RuntimeError &e) {
        EXPECT_EQ(e.description(), QStringLiteral("Bad file name or number"));
    }
}

// A local file that cannot be opened or written is told in the system's own
// words beside the usual text: only a missing file or folder is "not found",
// and a full disk is "Disk full" alone. The numbers stay those of the table.
TEST_F(FileTableTest, FailuresOfTheSystemCarryItsOwnWords)
{
    // Longer than the 255 bytes that common Linux file systems allow for one name.
    const QString longName = path(QString(300, QLatin1Char('n')));
    QDir(dir.path()).mkdir("locked");
    // The owner may list and enter the folder but not create files in it.
    ASSERT_TRUE(QFile::setPermissions(path("locked"), QFile::ReadOwner | QFile::ExeOwner));
    const struct
    {
        const char *what;
        std::function<void()> call;
        int number;
        QString description;
        bool asRoot = true; // root passes permission bits by
    } cases[] = {
        {"name too long for output", [&] { OpenForOutput(4, longName); }, ErrPathFileAccess,
            "Path/File access error (File name too long)"},
        {"name too long for input", [&] { OpenForInput(4, longName); }, ErrPathFileAccess,
            "Path/File access error (File name too long)"},
        {"name too long for binary", [&] { OpenForBinary(4, longName); }, ErrPathFileAccess,
            "Path/File access error (File name too long)"},
        {"full device",
            [&] {
                // This device opens normally and refuses the data with "no space left", so the
                // error belongs to the write.
                OpenForOutput(4, QStringLiteral("/dev/full"));
                WriteText(4, QByteArray(4096, 'x'));
            },
            ErrDiskFull, "Disk full (No space left on device)"},
        {"folder without write permission", [&] { OpenForOutput(4, path("locked/new")); },
            ErrPathFileAccess, "Path/File access error (Permission denied)", false},
        {"missing file is still missing", [&] { OpenForInput(4, path("missing")); },
            ErrFileNotFound, "File not found"},
        {"missing folder is still missing", [&] { OpenForOutput(4, path("none/x")); },
            ErrPathNotFound, "Path not found"},
    };
    for (const auto &c : cases) {
        if (!c.asRoot && ::geteuid() == 0)
            continue;
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const RuntimeError &e) {
            EXPECT_EQ(e.number(), c.number) << c.what;
            EXPECT_EQ(e.description(), c.description) << c.what;
        }
        // The full-device row leaves number 4 open, and the next rows need it free. Closing may
        // raise again there, which is of no interest here.
        try {
            CloseFile(4);
        } catch (const RuntimeError &) { }
    }
    // Restores the write permission before the temporary folder is cleaned up.
    QFile::setPermissions(path("locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(FileTableTest, ClosingANumberNotOpenDoesNothing)
{
    CloseFile(5);
    // Numbers outside the valid range are ignored as well, although opening with 0 is an error.
    CloseFile(0);
    CloseFile(100000);
    EXPECT_FALSE(IsOpen(5));
}

TEST_F(FileTableTest, OutputIsCreatedOrEmptiedAndGetsTheBytesOnly)
{
    // Longer than the eight bytes written next, so anything left of it would show in the
    // comparison.
    const QString file = write("out.txt", "old content that is longer");
    OpenForOutput(1, file);
    // Text is written one byte per character: the accented e becomes the single byte e9.
    WriteText(1, QStringLiteral("caf\u00e9"));
    // The length is given because the literal contains a zero byte. Four bytes here and four above
    // make the eight checked below.
    WriteText(1, QByteArray("\r\n\0x", 4));
    CloseFile(1);
    EXPECT_EQ(contents(file), QByteArray("caf\xe9\r\n\0x", 8));
    EXPECT_EQ(FileLength(file), 8);

    OpenForOutput(1, path("new.txt"));
    CloseFile(1);
    EXPECT_EQ(FileLength(path("new.txt")), 0);
}

TEST_F(FileTableTest, LargeBlocksArriveWhole)
{
    QByteArray block(8 * 1024 * 1024, Qt::Uninitialized);
    // The shifted term changes the pattern every 8192 bytes. With i * 7 alone it would repeat
    // every 256 bytes, and swapped blocks could go unnoticed.
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + (i >> 13));
    OpenForOutput(1, path("big"));
    WriteText(1, block);
    WriteText(1, block.left(1000));
    // Asked while the file is still open, so the length must already include both writes.
    EXPECT_EQ(OpenFileLength(1), block.size() + 1000);
    CloseFile(1);
    EXPECT_EQ(contents(path("big")), block + block.left(1000));
}

TEST_F(FileTableTest, AWriteThatDoesNotFitIsAnError)
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    OpenForOutput(1, QStringLiteral("/dev/full"));
    EXPECT_EQ(errorOf([] { WriteText(1, QByteArray(100000, 'x')); }), ErrDiskFull);
}

TEST_F(FileTableTest, AWritePastTheFileSizeLimitIsDiskFull)
{
    // The limit is the process's own: restored before the test ends.
    struct rlimit before
    {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // The default action of this signal ends the process; ignored, it lets the write fail with an
    // error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    // Lowers the soft limit alone, so that the old value can be set again afterwards.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    OpenForOutput(1, path("limited"));
    // The result is stored and compared only after the limit and the handler are restored, so both
    // are back before anything is judged.
    const int error = errorOf([] { WriteText(1, QByteArray(256 * 1024, 'x')); });
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    CloseFile(1);
    EXPECT_EQ(error, ErrDiskFull);
}

TEST_F(FileTableTest, RandomAccessIsOneBasedAndShortAtTheEnd)
{
    const QString file = write("data.bin", "0123456789");
    OpenForBinary(2, file);
    struct Case
    {
        qint64 position;
        qint64 length;
        QByteArray expected;
    } cases[] = {
        {1, 3, "012"},
        {8, 3, "789"},
        {8, 100, "789"},
        {10, 5, "9"},
        {11, 5, ""},
        {500, 5, ""},
        {1, 0, ""},
        {1, qint64(1) << 40, "0123456789"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReadBlock(2, c.position, c.length), c.expected) << c.position << "+" << c.length;
    // Positions start at 1, so 0 is an error, unlike a position past the end.
    EXPECT_EQ(errorOf([] { ReadBlock(2, 0, 1); }), ErrBadRecordNumber);

    WriteBlock(2, 3, "ab");
    // Position 11 follows directly on the tenth byte, so the file grows to twelve.
    WriteBlock(2, 11, "XY");
    EXPECT_EQ(ReadBlock(2, 1, 20), QByteArray("01ab456789XY"));
    CloseFile(2);
    EXPECT_EQ(FileLength(file), 12);
}

// Blocks read one after another (an upload) come back exact, also across the
// reads ahead, and a write through the table is seen by the next read.
TEST_F(FileTableTest, SequentialBlocksAreExactAndSeeWrites)
{
    // Not a multiple of the block size: 85 full blocks of 8196 bytes and a last one of 3341, 86 in
    // all.
    QByteArray bytes(700001, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xff);
    const QString file = write("seq.bin", bytes);
    OpenForBinary(3, file);
    // Blocks are kept while later ones are read (a sender queues them), and
    // changing one changes neither the file's bytes nor the blocks after it.
    std::vector<QByteArray> blocks;
    for (qint64 pos = 1; pos <= bytes.size(); pos += 8196) {
        blocks.push_back(ReadBlock(3, pos, 8196));
        // After every second read the block before the newest is altered, which hits indexes 0, 2,
        // 4 and so on. The loop below flips the same ones back, and this matches only while the
        // number of blocks is even.
        if (blocks.size() % 2 == 0)
            blocks[blocks.size() - 2][0] = char(~blocks[blocks.size() - 2][0]);
    }
    QByteArray back;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 2 == 0)
            blocks[i][0] = char(~blocks[i][0]);
        back += blocks[i];
    }
    EXPECT_EQ(back, bytes);
    // Jumps back to the second block, which starts at offset 8196.
    EXPECT_EQ(ReadBlock(3, 8197, 8196), bytes.mid(8196, 8196));
    EXPECT_EQ(ReadBlock(3, 1, 4), bytes.left(4));
    // Changes bytes that were just read; the next read must return XY and not an earlier copy.
    WriteBlock(3, 2, "XY");
    EXPECT_EQ(ReadBlock(3, 1, 4), QByteArray(1, bytes[0]) + "XY" + bytes.mid(3, 1));
    // Starts on the last byte but one, so two bytes remain however many are asked for.
    EXPECT_EQ(ReadBlock(3, bytes.size() - 1, 8196), bytes.right(2));
    CloseFile(3);
}

// A long upload keeps only its last blocks queued: storage the table takes
// again for later reads never changes a block still held, and every block
// reads as the file holds it.
TEST_F(FileTableTest, BlocksStillHeldSurviveLaterReads)
{
    QByteArray bytes(5 * 1024 * 1024 + 333, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / 4099) & 0xff);
    const QString file = write("long.bin", bytes);
    OpenForBinary(3, file);
    struct Held
    {
        qint64 offset;
        QByteArray block;
    };
    // 128 blocks of 8196 bytes are 1,049,088 bytes.
    std::deque<Held> window; // about 1 MiB, as a sender holds it
    std::vector<Held> kept; // a few held to the end
    for (qint64 pos = 1; pos <= bytes.size(); pos += 8196) {
        const QByteArray block = ReadBlock(3, pos, 8196);
        // Fatal, so a fault stops at the first wrong block and names its position instead of
        // repeating for the hundreds that follow.
        ASSERT_EQ(block, bytes.mid(pos - 1, 8196)) << pos;
        // Copies of a QByteArray share their bytes, so the held block would change if its storage
        // were overwritten by a later read.
        window.push_back({pos - 1, block});
        if (window.size() > 128)
            window.pop_front();
        // True for every 97th block starting with the first, which keeps seven of the 640.
        if (pos % (97 * 8196) == 1)
            kept.push_back({pos - 1, block});
    }
    // Compared again after all reads are done, when reused storage has had its chance to spoil a
    // block.
    for (const Held &h : window)
        EXPECT_EQ(h.block, bytes.mid(h.offset, h.block.size())) << h.offset;
    for (const Held &h : kept)
        EXPECT_EQ(h.block, bytes.mid(h.offset, h.block.size())) << h.offset;
    CloseFile(3);
}

TEST_F(FileTableTest, RandomAccessCreatesAMissingFileAndReadsAReadOnlyOne)
{
    // Unlike opening for input, opening for binary access creates the file.
    OpenForBinary(1, path("fresh"));
    EXPECT_EQ(OpenFileLength(1), 0);
    CloseFile(1);
    EXPECT_TRUE(QFile::exists(path("fresh")));

    const QString file = write("ro.bin", "abc");
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0400), 0);
    // Root is not held back by permission bits, so the refused write could not be seen.
    if (::geteuid() != 0) {
        OpenForBinary(1, file);
        EXPECT_EQ(ReadBlock(1, 2, 5), QByteArray("bc"));
        // The open itself succeeds on a file that can only be read; the error comes with the
        // write.
        EXPECT_NE(errorOf([] { WriteBlock(1, 1, "z"); }), 0);
    }
}

TEST_F(FileTableTest, DeleteAndLength)
{
    const QString file = write("gone", "12345");
    EXPECT_EQ(FileLength(file), 5);
    DeleteFile(file);
    EXPECT_FALSE(QFile::exists(file));
}

// The raw bytes of an input file and the fields expected from it, given as UTF-8.
struct FieldCase
{
    const char *name;
    QByteArray text;
    std::vector<const char *> fields;
};

// Adds the parameter to the existing fixture, so the helpers and the closing of files are shared.
class ReadFieldTest : public FileTableTest, public ::testing::WithParamInterface<FieldCase>
{
};

TEST_P(ReadFieldTest, SplitsFields)
{
    const FieldCase &c = GetParam();
    OpenForInput(1, write("in.txt", c.text));
    std::vector<std::string> got;
    // The limit of 50 ends the loop should the end of the file never be reported.
    while (!AtEndOfFile(1) && got.size() < 50)
        got.push_back(ReadField(1).toStdString());
    std::vector<std::string> expected(c.fields.begin(), c.fields.end());
    EXPECT_EQ(got, expected);
    // With all fields taken, and for an empty file at once, one more read must raise the error.
    EXPECT_EQ(errorOf([] { ReadField(1); }), ErrInputPastEnd);
}

// A comma or any of the three line endings closes a field, so "a,,b" and "," on two lines give
// five. Leading blanks and tabs are dropped, trailing blanks stay. A field that starts with a
// quote runs to the next quote, across lines if needed, and whatever follows up to the comma is
// discarded; a quote inside a field is ordinary text. Byte e9 is read as one character, c3 a9 in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(Table, ReadFieldTest,
    ::testing::Values(FieldCase {"Empty", "", {}}, FieldCase {"OneLineNoEnd", "abc", {"abc"}},
        FieldCase {"LfLines", "one\ntwo\n", {"one", "two"}},
        FieldCase {"CrLfLines", "one\r\ntwo\r\n", {"one", "two"}},
        FieldCase {"LoneCr", "one\rtwo", {"one", "two"}},
        FieldCase {"Commas", "a,b,c\n", {"a", "b", "c"}},
        FieldCase {"EmptyFields", "a,,b\n,\n", {"a", "", "b", "", ""}},
        FieldCase {"EmptyLine", "a\n\nb", {"a", "", "b"}},
        FieldCase {"LeadingBlanks", "  \t a,   b  \n", {"a", "b  "}},
        FieldCase {"Quoted", "\"x, y\"\n\"z\"", {"x, y", "z"}},
        FieldCase {"QuotedThenComma", "\"a\",b\r\n", {"a", "b"}},
        FieldCase {"QuotedThenJunk", "\"a\" junk,b", {"a", "b"}},
        FieldCase {"QuotedAcrossLine", "\"a\nb\",c", {"a\nb", "c"}},
        FieldCase {"QuotedUnterminated", "\"abc", {"abc"}},
        FieldCase {"QuoteInsideField", "ab\"c,d", {"ab\"c", "d"}},
        FieldCase {"ListingLine",
            "-rw-r--r--   1 ftp ftp   512 Dec 12 10:00 a.txt\r\n"
            "drwxr-xr-x   2 ftp ftp  4096 Jan  1  2020 dir, with comma\r\n",
            {"-rw-r--r--   1 ftp ftp   512 Dec 12 10:00 a.txt",
                "drwxr-xr-x   2 ftp ftp  4096 Jan  1  2020 dir", "with comma"}},
        FieldCase {"HighBytes", "caf\xe9,\xff", {"caf\xc3\xa9", "\xc3\xbf"}}),
    [](const ::testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });

TEST_F(FileTableTest, FileOfGivesTheOpenFile)
{
    OpenForOutput(7, path("raw"));
    QFile *file = FileOf(7);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName(), path("raw"));
}

} // namespace
