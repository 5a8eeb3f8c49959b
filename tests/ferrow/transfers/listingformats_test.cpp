// SPDX-License-Identifier: Apache-2.0
// The machine listing's facts, Unix and DOS/IIS LIST lines and the machine
// time text: pure functions, checked by tables.
#include "ferrow/core/listingformats.h"

#include <gtest/gtest.h>

namespace {

using ferrow::EntryKind;
using ferrow::RemoteEntry;

// What a case expects of an entry; name nullptr: no entry.
struct EntryCase
{
    const char *line;
    const char *name;
    EntryKind kind;
    qint64 size;
    const char *modified; // ISO 8601 in UTC; "" for none
    const char *unique = "";
    const char *perm = "";
    const char *linkTarget = "";
};

std::ostream &operator<<(std::ostream &os, const EntryCase &c)
{
    return os << '"' << c.line << '"';
}

void ExpectEntry(const std::optional<RemoteEntry> &entry, const EntryCase &c, bool exact)
{
    if (c.name == nullptr) {
        EXPECT_FALSE(entry.has_value()) << "named " << entry->name.constData();
        return;
    }
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, QByteArray(c.name));
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->size, c.size);
    if (*c.modified == '\0') {
        EXPECT_FALSE(entry->modified.isValid());
    } else {
        EXPECT_EQ(entry->modified,
            QDateTime::fromString(QString::fromLatin1(c.modified), Qt::ISODateWithMs));
        EXPECT_EQ(entry->modified.timeSpec(), Qt::UTC);
        EXPECT_EQ(entry->exactTime, exact);
    }
    EXPECT_EQ(entry->unique, QByteArray(c.unique));
    EXPECT_EQ(entry->perm, QByteArray(c.perm));
    EXPECT_EQ(entry->linkTarget, QByteArray(c.linkTarget));
}

constexpr qint64 Unknown = -1;
const char *const None = nullptr;

const EntryCase MachineCases[] = {
    {"type=file;size=1024;modify=20240102030405;unique=801U1;perm=adfrw; data.bin", "data.bin",
        EntryKind::File, 1024, "2024-01-02T03:04:05Z", "801U1", "adfrw"},
    {"type=dir;modify=20231231235959.5;perm=flcdmpe; logs", "logs", EntryKind::Folder, Unknown,
        "2023-12-31T23:59:59.500Z", "", "flcdmpe"},
    // Fact names and the type's value are read in any case; the unique and
    // perm values are kept as they came.
    {"Type=FILE;SIZE=7;Modify=20240102030405.123;UNIQUE=Ab;Perm=R; x", "x", EntryKind::File, 7,
        "2024-01-02T03:04:05.123Z", "Ab", "R"},
    // The MLST entry line begins with a blank; the line end is dropped.
    {" type=file;size=3; /upload/a.txt\r\n", "/upload/a.txt", EntryKind::File, 3, ""},
    // Everything after the blank that ends the facts is the name.
    {"type=file;size=1; with space; and semi;colon", "with space; and semi;colon", EntryKind::File,
        1, ""},
    {"type=file;size=1;   three leading", "  three leading", EntryKind::File, 1, ""},
    {"type=OS.unix=slink:/etc/target;size=12; link", "link", EntryKind::Link, 12, ""},
    {"type=OS.unix=chr-13/29; tty", "tty", EntryKind::Other, Unknown, ""},
    // Unknown facts are passed over; a fact given twice: the last counts.
    {"type=file;UNIX.mode=0644;x.odd=a=b;size=5;size=6; f", "f", EntryKind::File, 6, ""},
    // No type: a name of unknown kind.
    {"size=5; untyped", "untyped", EntryKind::Other, 5, ""},
    // Sizes beyond 2^53 or not plain digits are unknown; a bad time is none.
    {"type=file;size=9007199254740993; huge", "huge", EntryKind::File, Unknown, ""},
    {"type=file;size=9007199254740992; edge", "edge", EntryKind::File, 9007199254740992LL, ""},
    {"type=file;size=18446744073709551616; wider", "wider", EntryKind::File, Unknown, ""},
    {"type=file;size=-5;modify=2024010203040; neg", "neg", EntryKind::File, Unknown, ""},
    {"type=file;size=0x10;modify=20241302030405; hex", "hex", EntryKind::File, Unknown, ""},
    // The folder itself, its parent, dot names and lines that are no entry.
    {"type=cdir;modify=20240102030405; /upload", None, EntryKind::Other, 0, ""},
    {"type=pdir; ..", None, EntryKind::Other, 0, ""},
    {"Type=CDir; .", None, EntryKind::Other, 0, ""},
    {"type=dir; .", None, EntryKind::Other, 0, ""},
    {"type=dir; ..", None, EntryKind::Other, 0, ""},
    {"type=file; ", None, EntryKind::Other, 0, ""},
    {"type=file;", None, EntryKind::Other, 0, ""},
    {"type=file name", None, EntryKind::Other, 0, ""},
    {"type=file;;size=1; gap", None, EntryKind::Other, 0, ""},
    {"garbage; name", None, EntryKind::Other, 0, ""},
    {"=x; name", None, EntryKind::Other, 0, ""},
    {"", None, EntryKind::Other, 0, ""},
    {"\r\n", None, EntryKind::Other, 0, ""},
    {"type=file; a\nb", None, EntryKind::Other, 0, ""},
    {"type=file; a\rb", None, EntryKind::Other, 0, ""},
};

class MachineEntryParse : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(MachineEntryParse, ReadsFactsAndName)
{
    const EntryCase &c = GetParam();
    ExpectEntry(ferrow::ParseMachineEntry(QByteArray(c.line)), c, true);
}

INSTANTIATE_TEST_SUITE_P(Lines, MachineEntryParse, ::testing::ValuesIn(MachineCases));

TEST(MachineEntryParse, NulInNameIsNoEntry)
{
    EXPECT_FALSE(ferrow::ParseMachineEntry(QByteArray("type=file; a\0b", 14)).has_value());
    EXPECT_FALSE(ferrow::ParseMachineEntry(QByteArray("type=fi\0le; ab", 14)).has_value());
}

// Year-less dates are placed against this moment.
const QDateTime Now(QDate(2024, 3, 10), QTime(12, 0), Qt::UTC);

const EntryCase ListCases[] = {
    {"-rw-r--r--    1 ftp      ftp          1196 Mar 03 10:00 data.bin", "data.bin",
        EntryKind::File, 1196, "2024-03-03T10:00:00Z"},
    {"drwxr-xr-x    2 ftp      ftp          4096 Jan  5  2021 old logs", "old logs",
        EntryKind::Folder, 4096, "2021-01-05T00:00:00Z"},
    // Year-less dates: this year up to a week ahead, otherwise last year.
    {"-rw-r--r-- 1 o g 5 Mar 16 09:30 soon", "soon", EntryKind::File, 5, "2024-03-16T09:30:00Z"},
    {"-rw-r--r-- 1 o g 5 Mar 18 09:30 lastyear", "lastyear", EntryKind::File, 5,
        "2023-03-18T09:30:00Z"},
    {"-rw-r--r-- 1 o g 5 Dec 31 23:59 december", "december", EntryKind::File, 5,
        "2023-12-31T23:59:00Z"},
    // 29 February of the latest leap year not ahead.
    {"-rw-r--r-- 1 o g 5 Feb 29 08:00 leap", "leap", EntryKind::File, 5, "2024-02-29T08:00:00Z"},
    // Blanks inside and before the name are the name's, but for the one separator.
    {"-rw-r--r-- 1 owner group 512 Jan 9 14:05 annual report.txt", "annual report.txt",
        EntryKind::File, 512, "2024-01-09T14:05:00Z"},
    {"-rw-r--r-- 1 owner group 512 Jan 9 14:05   spaced", "  spaced", EntryKind::File, 512,
        "2024-01-09T14:05:00Z"},
    {"-rw-r--r-- 1 owner group 512 Jan 9 14:05 Jan 9 2020 x", "Jan 9 2020 x", EntryKind::File, 512,
        "2024-01-09T14:05:00Z"},
    // No group column; an owner named like a month.
    {"-rw-r--r-- 1 owner 512 Jan 9 14:05 nogroup", "nogroup", EntryKind::File, 512,
        "2024-01-09T14:05:00Z"},
    {"-rw-r--r-- 1 may 7 2048 Feb 1 2022 owner", "owner", EntryKind::File, 2048,
        "2022-02-01T00:00:00Z"},
    // Links: the name and the target apart.
    {"lrwxrwxrwx 1 o g 11 Mar 01 10:00 current -> releases/v2", "current", EntryKind::Link, 11,
        "2024-03-01T10:00:00Z", "", "", "releases/v2"},
    {"lrwxrwxrwx 1 o g 11 Mar 01 10:00 a -> b -> c", "a", EntryKind::Link, 11,
        "2024-03-01T10:00:00Z", "", "", "b -> c"},
    // " -> " in a file's name is part of it.
    {"-rw-r--r-- 1 o g 1 Mar 01 10:00 x -> y", "x -> y", EntryKind::File, 1,
        "2024-03-01T10:00:00Z"},
    // Devices carry "major, minor" instead of a size; other kinds.
    {"crw-rw-rw- 1 root root 1, 3 Mar 01 10:00 null", "null", EntryKind::Other, Unknown,
        "2024-03-01T10:00:00Z"},
    {"brw-rw---- 1 root disk 8,   0 Mar 01 10:00 sda", "sda", EntryKind::Other, Unknown,
        "2024-03-01T10:00:00Z"},
    {"prw-r--r-- 1 o g 0 Mar 01 10:00 fifo", "fifo", EntryKind::Other, 0, "2024-03-01T10:00:00Z"},
    {"srwxr-xr-x 1 o g 0 Mar 01 10:00 sock", "sock", EntryKind::Other, 0, "2024-03-01T10:00:00Z"},
    // Marks after the mode; sizes beyond 2^53.
    {"-rw-r--r--+ 1 o g 5368709120 Jan 9 2020 big.iso", "big.iso", EntryKind::File, 5368709120LL,
        "2020-01-09T00:00:00Z"},
    {"-rw-r--r-- 1 o g 9007199254740993 Jan 9 2020 huge", "huge", EntryKind::File, Unknown,
        "2020-01-09T00:00:00Z"},
    {"-rw-r--r-- 1 o g 99999999999999999999999 Jan 9 2020 wider", "wider", EntryKind::File, Unknown,
        "2020-01-09T00:00:00Z"},
    {"-rw-r--r-- 1 o g 5 Jan 9 14:05 crlf\r\n", "crlf", EntryKind::File, 5, "2024-01-09T14:05:00Z"},
    // DOS/IIS: folders, sizes, 12-hour and 24-hour clocks, four-digit years.
    {"01-02-24  03:04PM       <DIR>          site folder", "site folder", EntryKind::Folder,
        Unknown, "2024-01-02T15:04:00Z"},
    {"12-31-99  12:00AM                 1234 old.txt", "old.txt", EntryKind::File, 1234,
        "1999-12-31T00:00:00Z"},
    {"07-04-2023  12:30PM              0 empty.dat", "empty.dat", EntryKind::File, 0,
        "2023-07-04T12:30:00Z"},
    {"03-03-20  10:00  1196 data.bin", "data.bin", EntryKind::File, 1196, "2020-03-03T10:00:00Z"},
    {"03-03-20  10:00AM  18446744073709551616 huge.bin", "huge.bin", EntryKind::File, Unknown,
        "2020-03-03T10:00:00Z"},
    {"03-03-20  10:00AM  <dir>  lower", "lower", EntryKind::Folder, Unknown,
        "2020-03-03T10:00:00Z"},
    // No entry: totals, dot names, broken dates, odd lines.
    {"total 12", None, EntryKind::Other, 0, ""},
    {"drwxr-xr-x 2 o g 4096 Mar 01 10:00 .", None, EntryKind::Other, 0, ""},
    {"drwxr-xr-x 2 o g 4096 Mar 01 10:00 ..", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g 5 Mar 01 10:00 ", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g 5 Mar 01 10:00", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g 5 Mar 32 10:00 day", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g 5 Feb 30 2020 day", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g 5 Mar 01 25:00 hour", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g five Mar 01 10:00 size", None, EntryKind::Other, 0, ""},
    {"-rw-r--r-- 1 o g 5 Mar 01 10:00 a\nb", None, EntryKind::Other, 0, ""},
    {"?rw-r--r-- 1 o g 5 Mar 01 10:00 mode", None, EntryKind::Other, 0, ""},
    {"-rw-r--r 1 o g 5 Mar 01 10:00 short", None, EntryKind::Other, 0, ""},
    {"hello world this is not a listing line", None, EntryKind::Other, 0, ""},
    {"13-01-24  03:04PM  <DIR>  month", None, EntryKind::Other, 0, ""},
    {"01-02-24  13:04PM  <DIR>  hour", None, EntryKind::Other, 0, ""},
    {"01-02-24  03:04PM  12a  size", None, EntryKind::Other, 0, ""},
    {"01-02-24  03:04PM  <DIR>", None, EntryKind::Other, 0, ""},
    {"12-31-9999  12:00AM    3 far", None, EntryKind::Other, 0, ""},
    {"01-02-24  03:04PM  <DIR>  ..", None, EntryKind::Other, 0, ""},
    {"", None, EntryKind::Other, 0, ""},
    {"\r\n", None, EntryKind::Other, 0, ""},
};

class ListLineParse : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(ListLineParse, ReadsKindSizeTimeAndName)
{
    const EntryCase &c = GetParam();
    ExpectEntry(ferrow::ParseListLine(QByteArray(c.line), Now), c, false);
}

INSTANTIATE_TEST_SUITE_P(Lines, ListLineParse, ::testing::ValuesIn(ListCases));

TEST(ListLineParse, NulInNameIsNoEntry)
{
    const QByteArray line("-rw-r--r-- 1 o g 5 Mar 01 10:00 a\0b", 35);
    EXPECT_FALSE(ferrow::ParseListLine(line, Now).has_value());
}

// The year turns: a year-less December date read in early January is last
// year's, a January one is this year's.
TEST(ListLineParse, YearlessDateAcrossNewYear)
{
    const QDateTime january(QDate(2025, 1, 2), QTime(0, 30), Qt::UTC);
    const auto december = ferrow::ParseListLine("-rw-r--r-- 1 o g 5 Dec 31 23:00 d", january);
    ASSERT_TRUE(december.has_value());
    EXPECT_EQ(december->modified, QDateTime(QDate(2024, 12, 31), QTime(23, 0), Qt::UTC));
    // Read on 30 December, a 2 January date is (just ahead of the clock) next year's.
    const QDateTime lateDecember(QDate(2024, 12, 30), QTime(12, 0), Qt::UTC);
    const auto ahead = ferrow::ParseListLine("-rw-r--r-- 1 o g 5 Jan 02 08:00 j", lateDecember);
    ASSERT_TRUE(ahead.has_value());
    EXPECT_EQ(ahead->modified, QDateTime(QDate(2025, 1, 2), QTime(8, 0), Qt::UTC));
}

struct TimeCase
{
    const char *text;
    const char *utc; // ISO 8601; "" for invalid
};

std::ostream &operator<<(std::ostream &os, const TimeCase &c)
{
    return os << '"' << c.text << '"';
}

const TimeCase TimeCases[] = {
    {"20240102030405", "2024-01-02T03:04:05Z"},
    {"19700101000000", "1970-01-01T00:00:00Z"},
    {"20240229235959", "2024-02-29T23:59:59Z"},
    {"20240102030405.1", "2024-01-02T03:04:05.100Z"},
    {"20240102030405.123456", "2024-01-02T03:04:05.123Z"},
    {"20230229000000", ""},
    {"20241301000000", ""},
    {"20240101240000", ""},
    {"20240101006000", ""},
    {"20240101000060", ""},
    {"2024010203040", ""},
    {"202401020304051", ""},
    {"20240102030405.", ""},
    {"20240102030405.1a", ""},
    {"2024-01-02T03:04", ""},
    {" 20240102030405", ""},
    {"", ""},
};

class MachineTimeParse : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P(MachineTimeParse, ReadsUtc)
{
    const TimeCase &c = GetParam();
    const QDateTime parsed = ferrow::ParseMachineTime(QByteArray(c.text));
    if (*c.utc == '\0') {
        EXPECT_FALSE(parsed.isValid()) << parsed.toString(Qt::ISODate).toStdString();
        return;
    }
    EXPECT_EQ(parsed, QDateTime::fromString(QString::fromLatin1(c.utc), Qt::ISODateWithMs));
    EXPECT_EQ(parsed.timeSpec(), Qt::UTC);
}

INSTANTIATE_TEST_SUITE_P(Texts, MachineTimeParse, ::testing::ValuesIn(TimeCases));

TEST(MachineTimeText, WritesUtcToTheSecond)
{
    EXPECT_EQ(ferrow::MachineTimeText(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 999), Qt::UTC)),
        QByteArray("20240102030405"));
    // Another zone's time is written as UTC.
    EXPECT_EQ(ferrow::MachineTimeText(
                  QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::OffsetFromUTC, 3600)),
        QByteArray("20240102020405"));
    EXPECT_TRUE(ferrow::MachineTimeText(QDateTime()).isEmpty());
    const QDateTime back = ferrow::ParseMachineTime(
        ferrow::MachineTimeText(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58), Qt::UTC)));
    EXPECT_EQ(back, QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58), Qt::UTC));
}

TEST(PlainName, RefusesWhatCannotBeOneEntry)
{
    for (const char *good : {"a", "a b", " lead", "...", ".hidden", "a\\b", "\xC3\xBC"})
        EXPECT_TRUE(ferrow::IsPlainName(good)) << good;
    for (const char *bad : {"", ".", "..", "a/b", "/abs", "../x", "a\rb", "a\nb", "x/"})
        EXPECT_FALSE(ferrow::IsPlainName(bad)) << bad;
    EXPECT_FALSE(ferrow::IsPlainName(QByteArray("a\0b", 3)));
}

} // namespace

namespace {

// Why a line gives no entry: what a listing means by it, an entry whose name
// no entry may have (given back as listed, for a warning), or a line of no
// form read here.
TEST(ReadListingLine, TellsNoEntryFromAnUnusableNameFromGarble)
{
    using ferrow::ListingLine;
    const struct
    {
        bool machine;
        QByteArray line;
        ListingLine what;
        QByteArray name; // Entry, UnusableName: the name as listed
        EntryKind kind = EntryKind::File;
    } cases[] = {
        {true, "type=file;size=3; a.txt\r\n", ListingLine::Entry, "a.txt"},
        {true, "type=cdir; /pub", ListingLine::NoEntry, ""},
        {true, "Type=PDIR; ..", ListingLine::NoEntry, ""},
        {true, "type=dir; .", ListingLine::NoEntry, ""},
        {true, "   ", ListingLine::NoEntry, ""},
        {true, QByteArray("type=file;size=3; a\0b", 21), ListingLine::UnusableName,
            QByteArray("a\0b", 3)},
        {true, "type=dir; x\ry\r\n", ListingLine::UnusableName, "x\ry", EntryKind::Folder},
        {true, "type=file;size=3; ", ListingLine::UnusableName, ""},
        {true, "nonsense without facts", ListingLine::Unreadable, ""},
        {true, "type=file;size=3;a.txt", ListingLine::Unreadable, ""},
        {false, "-rw-r--r-- 1 o g 5 Jan 01  2020 ok\r\n", ListingLine::Entry, "ok"},
        {false, "total 12", ListingLine::NoEntry, ""},
        {false, "drwxr-xr-x 2 o g 4096 Jan 01  2020 ..", ListingLine::NoEntry, ""},
        {false, "-rw-r--r-- 1 o g 5 Jan 01  2020 a\rb", ListingLine::UnusableName, "a\rb"},
        {false, QByteArray("-rw-r--r-- 1 o g 5 Jan 01  2020 n\0", 34), ListingLine::UnusableName,
            QByteArray("n\0", 2)},
        {false, "lrwxrwxrwx 1 o g 5 Jan 01  2020 l\rk -> t", ListingLine::UnusableName, "l\rk",
            EntryKind::Link},
        {false, "-rw-r--r-- 1 o g 5 Jan 01  2020 ", ListingLine::UnusableName, ""},
        {false, "01-02-20  10:00AM  12 a\rb", ListingLine::UnusableName, "a\rb"},
        {false, "-rw-r--r-- 1 o g 5 Jan 01  2020", ListingLine::Unreadable, ""},
        {false, "garbled line, no listing at all", ListingLine::Unreadable, ""},
        {false, "?rw-r--r-- 1 o g 5 Jan 01  2020 x", ListingLine::Unreadable, ""},
        {false, "-rw-r--r-- 1 o g 5 Xyz 01  2020 a\rb", ListingLine::Unreadable, ""},
    };
    for (const auto &c : cases) {
        RemoteEntry entry;
        const ListingLine what = ferrow::ReadListingLine(c.line, c.machine, Now, entry);
        EXPECT_EQ(int(what), int(c.what)) << c.line.toHex().toStdString();
        if (what == ListingLine::Entry || what == ListingLine::UnusableName) {
            EXPECT_EQ(entry.name, c.name) << c.line.toHex().toStdString();
            EXPECT_EQ(entry.kind, c.kind) << c.line.toHex().toStdString();
        }
        if (c.what == ListingLine::UnusableName)
            EXPECT_FALSE(ferrow::IsPlainName(entry.name)) << c.line.toHex().toStdString();
    }
}

} // namespace
