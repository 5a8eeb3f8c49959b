// SPDX-License-Identifier: Apache-2.0
// Listing records, byte counts and the upload chunk plan: pure functions,
// checked by tables and by random input.
#include "ferrow/core/listingparse.h"

#include <QRandomGenerator>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using ferrow::ListingEntry;

// When parsed is false, the test returns before it compares name and size, so the "" and 0 in
// those rows are only fillers.
struct RecordCase
{
    const char *record;
    bool parsed;
    const char *name;
    qint64 size;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const RecordCase &c)
{
    return os << '"' << c.record << '"';
}

// A run of blanks separates two fields, and a record needs four such gaps: "a b c d " gives an
// entry with an empty name, "a b c d" gives none. The size is read from the fifth field on. In "7
// 12 Jan 2020" the digits 7 and 12 run together to 712 and the J ends them; a fifth field that
// starts with a letter or a minus gives 0.
const RecordCase LastWordCases[] = {
    {"-rw-r--r-- 1 owner group 512 Jan 9 14:05 annual report.txt", true, "report.txt", 512},
    {"-rw-r--r--   1 ftp      ftp          1196 Mar 03 10:00 data.bin", true, "data.bin", 1196},
    {"-rw-r--r-- 1 owner group 5368709120 Jan 9 2020 big.iso", true, "big.iso", 5368709120LL},
    // No group field: the month is read as the size.
    {"-rw-r--r-- 1 owner 512 Jan 9 14:05 nogroup", true, "nogroup", 0},
    // A day field that begins with a digit joins the size's digits.
    {"-rw-r--r-- 1 o g 7 12 Jan 2020 f", true, "f", 712},
    {"a b c d ", true, "", 0},
    {"a b c d 42", true, "42", 42},
    {"total 12", false, "", 0},
    {"", false, "", 0},
    {"     ", false, "", 0},
    {"a b c d", false, "", 0},
    {"03-03-20  10:00AM  1196 data.bin", false, "", 0},
    {"-rw-r--r-- 1 o g -5 Jan 9 14:05 neg", true, "neg", 0},
};

class LastWordParse : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(LastWordParse, ReadsSizeAndLastWord)
{
    const RecordCase &c = GetParam();
    const auto entry = ferrow::ParseListingLastWord(QString::fromLatin1(c.record));
    // This has to be an ASSERT: if an expected entry is missing, the test must stop here, before
    // the lines below dereference an empty optional.
    ASSERT_EQ(entry.has_value(), c.parsed);
    if (c.parsed) {
        EXPECT_EQ(entry->name, QString::fromLatin1(c.name));
        EXPECT_EQ(entry->size, c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, LastWordParse, ::testing::ValuesIn(LastWordCases));

// The name is all that follows the one blank after the eighth field, so a record ending in that
// blank has an empty name, while one ending with the eighth field gives no entry.
const RecordCase NinthFieldCases[] = {
    {"-rw-r--r-- 1 owner group 512 Jan 9 14:05 annual report.txt", true, "annual report.txt", 512},
    {"-rw-r--r--   1 ftp      ftp          1196 Mar 03 10:00 data.bin", true, "data.bin", 1196},
    // Extra blanks before the name belong to it.
    {"-rw-r--r-- 1 owner group 512 Jan 9 14:05   spaced", true, "  spaced", 512},
    {"-rw-r--r-- 1 owner group 9 Jan 9 14:05 ", true, "", 9},
    {"-rw-r--r-- 1 o g 7 12 Jan 2020 f", true, "f", 712},
    {"-rw-r--r-- 1 owner group 5368709120 Jan 9 2020 big file.iso", true, "big file.iso",
        5368709120LL},
    // No group: field 8 is the name's first word, the size is the month.
    {"-rw-r--r-- 1 owner 512 Jan 9 14:05 my file", true, "file", 0},
    {"-rw-r--r-- 1 owner 512 Jan 9 14:05 nogroup", false, "", 0},
    {"total 12", false, "", 0},
    {"", false, "", 0},
    {"nonblank", false, "", 0},
    {" ", false, "", 0},
    {"03-03-20  10:00AM  1196 data.bin", false, "", 0},
};

class NinthFieldParse : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(NinthFieldParse, ReadsSizeAndWholeName)
{
    const RecordCase &c = GetParam();
    const auto entry = ferrow::ParseListingNinthField(QString::fromLatin1(c.record));
    ASSERT_EQ(entry.has_value(), c.parsed);
    if (c.parsed) {
        EXPECT_EQ(entry->name, QString::fromLatin1(c.name));
        EXPECT_EQ(entry->size, c.size);
    }
}

// Each row becomes a test numbered by its place in the table, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Records, NinthFieldParse, ::testing::ValuesIn(NinthFieldCases));

// Random records of blanks, digits and letters: no crash, and the name is
// always a tail of the record, so nothing was read outside it.
TEST(ListingParseFuzz, RandomRecordsStayInside)
{
    // The fixed seed yields the same records on each run, so a failure can be repeated.
    QRandomGenerator rng(20240607);
    static const char alphabet[] = "  -.:eE+0123456789abcJanrwx";
    for (int round = 0; round < 20000; ++round) {
        const int length = int(rng.bounded(90));
        QString record;
        // sizeof counts the closing NUL and bounded() excludes its limit; the minus one therefore
        // keeps the NUL out of the records. The blank stands twice in the alphabet to make field
        // gaps more frequent.
        for (int i = 0; i < length; ++i)
            record.append(QLatin1Char(alphabet[rng.bounded(int(sizeof alphabet - 1))]));
        for (const auto &entry :
            {ferrow::ParseListingLastWord(record), ferrow::ParseListingNinthField(record)}) {
            if (!entry)
                continue;
            ASSERT_TRUE(record.endsWith(entry->name)) << record.toStdString();
            ASSERT_GE(entry->size, 0) << record.toStdString();
        }
    }
}

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4. NaN and negative values give 0, and
// values too large for qint64 give its maximum, since converting them directly is undefined in
// C++.
TEST(ByteCount, RoundsAndHoldsItsRange)
{
    struct Case
    {
        double value;
        qint64 count;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {std::nan(""), 0},
        {2.5, 2},
        {3.5, 4},
        {512, 512},
        {5368709120.0, 5368709120LL},
        {1e30, std::numeric_limits<qint64>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<qint64>::max()},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ferrow::ByteCountFromNumber(c.value), c.count) << c.value;
}

// Plain narrowing would keep the low 32 bits and turn 5368709120 into 1073741824, a believable but
// wrong size. Negative values in range pass unchanged.
TEST(ByteCount, SaturatesToThirtyTwoBits)
{
    struct Case
    {
        qint64 value;
        qint32 result;
    } cases[] = {
        {0, 0},
        {2147483647LL, 2147483647},
        {2147483648LL, 2147483647},
        {5368709120LL, 2147483647},
        {std::numeric_limits<qint64>::max(), 2147483647},
        {-1, -1},
        {std::numeric_limits<qint64>::min(), std::numeric_limits<qint32>::min()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ferrow::SaturateToInt32(c.value), c.result) << c.value;
}

// In every row chunkSize * chunkCount + remainder equals length, which a new row must keep to: 127
// * 8196 + 7684 = 1048576.
struct PlanCase
{
    qint64 length;
    qint32 chunkSize;
    qint64 chunkCount;
    qint32 remainder;
};

std::ostream &operator<<(std::ostream &os, const PlanCase &c)
{
    return os << c.length;
}

// Up to 1196 bytes, the file is one chunk of its own length. From there to 8196 the rows fit 1196
// plus whole thousands, with the rest as remainder: 8195 is 7196 + 999. Longer files use chunks of
// 8196.
const PlanCase PlanCases[] = {
    {0, 0, 0, 0},
    {1, 1, 1, 0},
    {500, 500, 1, 0},
    {999, 999, 1, 0},
    {1195, 1195, 1, 0},
    {1196, 1196, 1, 0},
    {1196 + 304, 1196, 1, 304},
    {4196 + 804, 4196, 1, 804},
    {8195, 7196, 1, 999},
    {8196, 8196, 1, 0},
    {8197, 8196, 1, 1},
    {2 * 8196, 8196, 2, 0},
    {2 * 8196 + 304, 8196, 2, 304},
    {12 * 8196 + 500, 8196, 12, 500},
    {1048576, 8196, 127, 7684},
    // Past 4 GiB the counts stay exact.
    {5368709120LL, 8196, 655040, 1280},
};

class ChunkPlanTable : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(ChunkPlanTable, CutsTheFile)
{
    const PlanCase &c = GetParam();
    const ferrow::ChunkPlan plan = ferrow::MakeChunkPlan(c.length);
    EXPECT_EQ(plan.chunkSize, c.chunkSize);
    EXPECT_EQ(plan.chunkCount, c.chunkCount);
    EXPECT_EQ(plan.remainderBytes, c.remainder);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChunkPlanTable, ::testing::ValuesIn(PlanCases));

} // namespace
