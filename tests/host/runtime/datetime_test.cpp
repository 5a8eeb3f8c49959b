// SPDX-License-Identifier: Apache-2.0
#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace host;

namespace {

TEST(AppFolder, IsTheProgramsFolderWithoutTrailingSeparator)
{
    const QString folder = AppFolder();
    EXPECT_FALSE(folder.isEmpty());
    EXPECT_FALSE(folder.endsWith(u'/'));
    // Joining the folder, one slash and the program's file name has to give an existing file.
    EXPECT_TRUE(QFileInfo::exists(
        folder + u'/' + QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
}

// The test clock outlasts a single test, so TearDown removes it even when a test ends early. An
// empty function brings back the real clock.
class ClockTest : public ::testing::Test
{
protected:
    void TearDown() override { SetClockForTesting({}); }
};

TEST_F(ClockTest, NowFollowsTheTestClockAndThenTheRealOne)
{
    const QDateTime fixed(QDate(2031, 7, 4), QTime(23, 5, 9));
    SetClockForTesting([fixed] { return fixed; });
    EXPECT_EQ(Now(), fixed);
    SetClockForTesting({});
    // Allows a few seconds between the two readings.
    EXPECT_LT(qAbs(Now().secsTo(QDateTime::currentDateTime())), 5);
}

TEST_F(ClockTest, TextKeepsTheSecondsAndReadsBack)
{
    // A leap day and single-digit times, to check that the text is padded with zeros.
    const QDateTime when(QDate(2024, 2, 29), QTime(7, 8, 9));
    const QString text = DateTimeText(when);
    EXPECT_EQ(text, QStringLiteral("2024-02-29 07:08:09"));
    EXPECT_EQ(DateTimeFromText(text), when);
    EXPECT_EQ(HourOf(text), 7);
    EXPECT_EQ(MinuteOf(text), 8);
    EXPECT_EQ(SecondOf(text), 9);
}

TEST_F(ClockTest, PartsOfTimesAcrossTheDay)
{
    struct Case
    {
        // Midnight, just after noon and the last second of the day; a twelve-hour reading or a
        // shifted hour would show here.
        QTime time;
    } cases[] = {{QTime(0, 0, 0)}, {QTime(12, 0, 1)}, {QTime(23, 59, 59)}, {QTime(9, 30, 0)}};
    for (const Case &c : cases) {
        const QString text = DateTimeText(QDateTime(QDate(2020, 1, 1), c.time));
        EXPECT_EQ(HourOf(text), c.time.hour()) << text.toStdString();
        EXPECT_EQ(MinuteOf(text), c.time.minute()) << text.toStdString();
        EXPECT_EQ(SecondOf(text), c.time.second()) << text.toStdString();
    }
    // A bare time of day reads as one too.
    EXPECT_EQ(HourOf(QStringLiteral("17:45:30")), 17);
    EXPECT_EQ(SecondOf(QStringLiteral("17:45:30")), 30);
}

TEST_F(ClockTest, UnreadableTextIsATypeMismatch)
{
    // The parser answers with an invalid value, whereas HourOf raises an error for the same text.
    EXPECT_FALSE(DateTimeFromText(QStringLiteral("yesterday")).isValid());
    try {
        HourOf(QStringLiteral("yesterday"));
        FAIL() << "no error";
    } catch (const RuntimeError &e) {
        EXPECT_EQ(e.number(), ErrTypeMismatch);
    }
}

} // namespace
