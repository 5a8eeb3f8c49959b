// SPDX-License-Identifier: Apache-2.0
// The timer control: ticks while enabled with a non-zero interval, never otherwise.

#include "socket_support.h"

#include "host/timer.h"

#include <gtest/gtest.h>

using sockettest::PumpFor;
using sockettest::PumpUntil;

namespace {

struct TimerCase
{
    const char *name;
    qint32 interval;
    bool enabled;
    bool ticks;
};

void PrintTo(const TimerCase &c, std::ostream *os)
{
    *os << c.name;
}

class TimerTicks : public ::testing::TestWithParam<TimerCase>
{
};

TEST_P(TimerTicks, OnlyWhileEnabledWithAnInterval)
{
    host::Timer timer;
    int ticks = 0;
    QObject::connect(&timer, &host::Timer::Tick, [&] { ++ticks; });
    timer.SetInterval(GetParam().interval);
    timer.SetEnabled(GetParam().enabled);
    // Both properties read back as written even when the timer does not run: IntervalZero still
    // reports enabled as true.
    EXPECT_EQ(timer.Interval(), GetParam().interval);
    EXPECT_EQ(timer.Enabled(), GetParam().enabled);
    if (GetParam().ticks) {
        // Three ticks, not one, show that the timer repeats.
        EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
    } else {
        // Twelve times the 10 ms interval of the Disabled case, so a timer that ran by mistake
        // would have time to show it.
        PumpFor(120);
        EXPECT_EQ(ticks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TimerTicks,
    ::testing::Values(TimerCase {"Enabled", 10, true, true},
        TimerCase {"Disabled", 10, false, false}, TimerCase {"IntervalZero", 0, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Timer, DisablingStopsAndEnablingResumes)
{
    host::Timer timer;
    int ticks = 0;
    QObject::connect(&timer, &host::Timer::Tick, [&] {
        ++ticks;
        timer.SetEnabled(false); // stops itself, as a time-out tick does
    });
    timer.SetInterval(10);
    // SetEnabled has not been called yet, so this wait also shows that a new timer is enabled and
    // a non-zero interval alone starts it.
    ASSERT_TRUE(PumpUntil([&] { return ticks == 1; }));
    PumpFor(80);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(timer.Enabled());
    timer.SetEnabled(true);
    timer.SetEnabled(true); // writing the same value again changes nothing
    // The handler disables the timer again on this tick, so the count rests at 2 and the exact
    // comparison cannot be overrun.
    EXPECT_TRUE(PumpUntil([&] { return ticks == 2; }));
}

} // namespace
