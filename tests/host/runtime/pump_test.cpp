// SPDX-License-Identifier: Apache-2.0
#include "host/runtime.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

using namespace host;

namespace {

TEST(PumpEvents, RunsAPostedEventAndReturns)
{
    int runs = 0;
    QMetaObject::invokeMethod(
        qApp, [&runs] { ++runs; }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        qApp, [&runs] { ++runs; }, Qt::QueuedConnection);
    PumpEvents();
    EXPECT_EQ(runs, 2);
}

TEST(PumpEvents, WaitsForATimerWithoutSpinning)
{
    bool fired = false;
    QTimer::singleShot(100, qApp, [&fired] { fired = true; });
    int passes = 0;
    while (!fired && passes < 1000) {
        PumpEvents();
        ++passes;
    }
    EXPECT_TRUE(fired);
    // A loop that sleeps in the dispatcher wakes a handful of times for one
    // timer; a spinning one would pass thousands of times in 100 ms.
    EXPECT_LT(passes, 20);
}

TEST(PumpEvents, RunsTheHandlersOfANestedWait)
{
    // A handler that itself waits (as a method called from an event does)
    // still lets the outer wait's events through.
    bool inner = false;
    bool outer = false;
    QTimer::singleShot(10, qApp, [&] {
        QTimer::singleShot(10, qApp, [&inner] { inner = true; });
        while (!inner)
            PumpEvents();
    });
    QTimer::singleShot(30, qApp, [&outer] { outer = true; });
    while (!outer || !inner)
        PumpEvents();
    EXPECT_TRUE(inner);
    EXPECT_TRUE(outer);
}

} // namespace
