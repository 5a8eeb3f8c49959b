// SPDX-License-Identifier: Apache-2.0
#include "lumetra/progresscalc.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace lumetra;
using host::TriState;

namespace {

// Expected texts hold a comma between thousands and a point before decimals, so the default locale
// is pinned to English (United States) for each test and restored afterwards.
class KbTextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override { QLocale::setDefault(m_saved); }

private:
    QLocale m_saved;
};

} // namespace

// Two digits are a minimum, not a limit: 7 is padded to "07", while 100 and 596523 keep all their
// digits. A negative number gives "00".
TEST(TwoDigitText, Table)
{
    const struct
    {
        qint64 n;
        const char *text;
    } rows[] = {{0, "00"}, {7, "07"}, {9, "09"}, {10, "10"}, {59, "59"}, {99, "99"}, {100, "100"},
        {596523, "596523"}, {-3, "00"}};
    for (const auto &row : rows)
        EXPECT_EQ(TwoDigitText(row.n), QString::fromLatin1(row.text)) << row.n;
}

// Hours are not folded into days and may grow past two digits. For 2147483646 seconds, 596523
// hours take 2147482800, and the 846 left over are 14 minutes and 6 seconds.
TEST(TimeText, Table)
{
    const struct
    {
        qint64 seconds;
        const char *text;
    } rows[] = {
        {0, "00h:00m:00s"},
        {59, "00h:00m:59s"},
        {60, "00h:01m:00s"},
        {3599, "00h:59m:59s"},
        {3600, "01h:00m:00s"},
        {3600 + 2 * 60 + 5, "01h:02m:05s"},
        {100 * 3600, "100h:00m:00s"},
        // Past what a 16-bit hours count holds: the true hours, not a wrap.
        {32768LL * 3600, "32768h:00m:00s"},
        {2147483646, "596523h:14m:06s"},
        // A negative count never shows a minus sign or a wrapped figure.
        {-5, "00h:00m:00s"},
        {-86399, "00h:00m:00s"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(TimeText(row.seconds), QString::fromLatin1(row.text)) << row.seconds;
}

// A KB is 1000 bytes here, not 1024: 1234567 bytes give 1,234.57. Rounding to two decimals lifts
// 999 bytes to 1.00 and drops 2 bytes to 0.00. Values below one keep the zero before the point
// under both On and SystemDefault.
TEST_F(KbTextTest, Table)
{
    const struct
    {
        double bytes;
        TriState leading;
        const char *text;
    } rows[] = {
        {0, TriState::SystemDefault, "0.00"},
        {400, TriState::On, "0.40"},
        {100, TriState::SystemDefault, "0.10"},
        {999, TriState::On, "1.00"},
        {1234567, TriState::SystemDefault, "1,234.57"},
        {2147483647, TriState::SystemDefault, "2,147,483.65"},
        {2, TriState::SystemDefault, "0.00"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(KbText(row.bytes, row.leading, TriState::Off), QString::fromLatin1(row.text))
            << row.bytes;
}

// The start goes in as text made by host::DateTimeText and the current time as a QDateTime, so the
// date as well as the time must survive the trip through text for the rows that cross midnight.
TEST(ElapsedSeconds, Table)
{
    const QDate day(2026, 3, 10);
    const struct
    {
        QDateTime start;
        QDateTime now;
        qint64 elapsed;
    } rows[] = {
        {QDateTime(day, QTime(12, 0, 0)), QDateTime(day, QTime(12, 0, 0)), 0},
        {QDateTime(day, QTime(12, 0, 0)), QDateTime(day, QTime(12, 0, 4)), 4},
        {QDateTime(day, QTime(9, 58, 55)), QDateTime(day, QTime(11, 1, 0)), 3725},
        // Past midnight the count goes on instead of turning negative.
        {QDateTime(day, QTime(23, 59, 50)), QDateTime(day.addDays(1), QTime(0, 0, 10)), 20},
        {QDateTime(day, QTime(0, 0, 1)), QDateTime(day.addDays(1), QTime(0, 0, 0)), 86399},
        {QDateTime(day, QTime(18, 0, 0)), QDateTime(day.addDays(2), QTime(18, 0, 0)), 2 * 86400},
        // A clock set back shows no time rather than a negative one.
        {QDateTime(day, QTime(12, 0, 10)), QDateTime(day, QTime(12, 0, 0)), 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ElapsedSeconds(host::DateTimeText(row.start), row.now), row.elapsed)
            << row.start.toString().toStdString() << " -> " << row.now.toString().toStdString();
}

// A null string and text that is no date both count as no start and yield 0.
TEST(ElapsedSeconds, NoStartYetGivesZero)
{
    EXPECT_EQ(ElapsedSeconds(QString(), QDateTime(QDate(2026, 3, 10), QTime(12, 0))), 0);
    EXPECT_EQ(
        ElapsedSeconds(QStringLiteral("garbage"), QDateTime(QDate(2026, 3, 10), QTime(12, 0))), 0);
}

// The first three numbers are the inputs of ComputeFigures; the rest is what it must return. A
// figure that is not known is still compared, and is expected to be 0.
struct FiguresCase
{
    const char *name;
    qint32 toGet, received;
    qint64 elapsed;
    bool rateKnown;
    qint32 rate;
    bool remainingKnown;
    qint64 remaining;
};

class ComputeFiguresTest : public ::testing::TestWithParam<FiguresCase>
{
};

TEST_P(ComputeFiguresTest, Computes)
{
    const FiguresCase &c = GetParam();
    const TickFigures f = ComputeFigures(c.toGet, c.received, c.elapsed);
    EXPECT_EQ(f.rateKnown, c.rateKnown);
    EXPECT_EQ(f.rate, c.rate);
    EXPECT_EQ(f.remainingKnown, c.remainingKnown);
    EXPECT_EQ(f.remaining, c.remaining);
}

// Halves round to the even neighbour: 5 bytes in 2 s is 2.5 and gives 2, 7 in 2 s is 3.5 and gives
// 4. The remaining time divides by that rounded rate: 995 / 2 = 497.5 gives 498. It is unknown
// only when a known rate rounds to 0, which would be the divisor; with no rate at all it is a
// known 0. Receiving more than expected also leaves 0, not a negative time.
INSTANTIATE_TEST_SUITE_P(Table, ComputeFiguresTest,
    ::testing::Values(FiguresCase {"HalfDone", 800, 400, 4, true, 100, true, 4},
        FiguresCase {"HalfRateDown", 1000, 5, 2, true, 2, true, 498},
        FiguresCase {"HalfRateUp", 1000, 7, 2, true, 4, true, 248},
        FiguresCase {"NothingYet", 1000, 0, 5, false, 0, true, 0},
        FiguresCase {"NoTimeYet", 1000, 100, 0, false, 0, true, 0},
        FiguresCase {"RateRoundsToZero", 1000, 1, 3, true, 0, false, 0},
        FiguresCase {"HalfByteIsZero", 1000, 1, 2, true, 0, false, 0},
        FiguresCase {"MoreThanExpected", 1000, 1200, 2, true, 600, true, 0},
        FiguresCase {"HugeRemaining", 2147483647, 1, 1, true, 1, true, 2147483646},
        FiguresCase {"NegativeReceived", 1000, -500, 3, false, 0, true, 0},
        FiguresCase {"NegativeToGet", -1000, 500, 1, true, 500, true, 0},
        FiguresCase {"MaxCounts", 2147483647, 2147483647, 1, true, 2147483647, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Each percent is worth 43 twips, so a full bar is 4300 wide.
TEST(BarWidth, FollowsWholePercent)
{
    EXPECT_FLOAT_EQ(BarWidthTwips(0), 0.0f);
    EXPECT_FLOAT_EQ(BarWidthTwips(50), 2150.0f);
    EXPECT_FLOAT_EQ(BarWidthTwips(1), 43.0f);
    EXPECT_FLOAT_EQ(BarWidthTwips(100), 4300.0f);
}

TEST(Animation, FortyOneStepsFromTheStart)
{
    // Stage of each tick's step and how long each stage lasts, counted apart
    // from the table: 3, 11, 7 the first time round, then 3, 11, 6.
    const int lengths[] = {3, 11, 7, 3, 11, 6};
    std::vector<int> expectedStages;
    // Stages repeat in the order 0, 1, 2, so i % 3 names the stage that lasts lengths[i] ticks;
    // the six lengths add up to 41.
    for (int i = 0; i < 6; ++i)
        expectedStages.insert(expectedStages.end(), lengths[i], i % 3);
    ASSERT_EQ(expectedStages.size(), 41u);

    AnimationFrame frame;
    frame.position = {2640, 2760, 765};
    for (size_t tick = 0; tick < expectedStages.size(); ++tick) {
        ASSERT_EQ(frame.stage, expectedStages[tick]) << "tick " << tick + 1;
        // The test shows the current picture before each step. Exactly one may be visible
        // afterwards, so a step that changes stage must hide the old picture and show the next.
        frame.visible[frame.stage] = true;
        StepAnimation(frame);
        int shown = 0;
        for (bool v : frame.visible)
            shown += v ? 1 : 0;
        EXPECT_EQ(shown, 1) << "tick " << tick + 1;
        EXPECT_TRUE(frame.visible[frame.stage]) << "tick " << tick + 1;
    }
    // The forty-first tick hands stage 2 back to stage 0, every picture at its start.
    EXPECT_EQ(frame.stage, 0);
    EXPECT_FLOAT_EQ(frame.position[0], 2640);
    EXPECT_FLOAT_EQ(frame.position[1], 2760);
    // Picture 2 restarts at 800, not at the 765 it was first given. Being 35 further along, it
    // needs one tick less on its second run, 6 instead of 7.
    EXPECT_FLOAT_EQ(frame.position[2], 800);
}

// The 21 ticks cover one first round of 3, 11 and 7.
TEST(Animation, PathsOfEachPicture)
{
    AnimationFrame frame;
    frame.position = {2640, 2760, 765};
    std::vector<float> lefts0, lefts1, tops2;
    for (int tick = 0; tick < 21; ++tick) {
        const int stage = frame.stage;
        StepAnimation(frame);
        // The tick that hands over to the next stage is left out, as it records no further move of
        // the old picture. Stage 0 thus yields 2 positions from its 3 ticks, stage 1 yields 10
        // from 11 and stage 2 yields 6 from 7.
        if (stage == frame.stage) {
            (stage == 0 ? lefts0 : stage == 1 ? lefts1 : tops2).push_back(frame.position[stage]);
        }
    }
    EXPECT_EQ(lefts0, (std::vector<float> {2680, 2720}));
    ASSERT_EQ(lefts1.size(), 10u);
    EXPECT_FLOAT_EQ(lefts1.front(), 2910);
    // Ten moves of 150 from 2760 end at 4260.
    EXPECT_FLOAT_EQ(lefts1.back(), 4260);
    EXPECT_EQ(tops2, (std::vector<float> {790, 815, 840, 865, 890, 915}));
}
