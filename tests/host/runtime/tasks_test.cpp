// Tasks on stacks of their own: blocking waits in PumpEvents overlap instead
// of nesting, and an escaping exception reaches the caller.
#include "host/runtime.h"
#include "host/tasks.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// Waits (pumping) until a timer started now has fired.
void WaitFor(int ms, QStringList &log, const QString &name)
{
    bool fired = false;
    QTimer::singleShot(ms, [&] { fired = true; });
    log << name + " waits";
    while (!fired)
        host::PumpEvents();
    log << name + " done";
}

TEST(Tasks, WaitsOverlap)
{
    QStringList log;
    QElapsedTimer clock;
    clock.start();
    host::RunConcurrently({[&] { WaitFor(600, log, "a"); }, [&] { WaitFor(100, log, "b"); },
        [&] { WaitFor(300, log, "c"); }});
    // Each started before any ended, and the short waits ended first.
    EXPECT_EQ(log, QStringList({"a waits", "b waits", "c waits", "b done", "c done", "a done"}));
    EXPECT_FALSE(host::InConcurrentTask());
}

TEST(Tasks, AnEscapingExceptionComesBackAfterAllEnded)
{
    QStringList log;
    bool otherEnded = false;
    EXPECT_THROW(host::RunConcurrently({[&] {
                                            WaitFor(50, log, "a");
                                            throw std::runtime_error("boom");
                                        },
                     [&] {
                         WaitFor(200, log, "b");
                         otherEnded = true;
                     }}),
        std::runtime_error);
    EXPECT_TRUE(otherEnded);
}

} // namespace
