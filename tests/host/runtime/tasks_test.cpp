// SPDX-License-Identifier: Apache-2.0
// Tasks on stacks of their own: blocking waits in PumpEvents overlap instead
// of nesting, and an escaping exception reaches the caller.
#include "host/runtime.h"
#include "host/tasks.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

// Frames with a buffer each, so that the sanitized build guards them on the
// stack; the deepest throws.
[[gnu::noinline]] int ThrowFromDepth(int depth)
{
    volatile char buffer[200];
    buffer[0] = char(depth);
    if (depth == 0)
        throw std::runtime_error("deep");
    return ThrowFromDepth(depth - 1) + buffer[0];
}

// Whether the stack below the caller, where the unwound frames were, is free
// of the sanitizer's guards (always, in a build without it).
[[gnu::noinline]] bool StackBelowIsClean()
{
#if defined(__SANITIZE_ADDRESS__)
    const char *frame = static_cast<const char *>(__builtin_frame_address(0));
    return __asan_region_is_poisoned(const_cast<char *>(frame) - 2048, 1536) == nullptr;
#else
    return true;
#endif
}

TEST(Tasks, AnExceptionCaughtInsideATaskLeavesItsStackClean)
{
    // Unwinding on a task's stack must clear the guards of the frames it
    // leaves, or the sanitized build reports the next frames there falsely.
    bool caught = false;
    bool clean = false;
    QStringList log;
    host::RunConcurrently({[&] {
                               WaitFor(20, log, "a");
                               try {
                                   ThrowFromDepth(8);
                               } catch (const std::runtime_error &) {
                                   caught = true;
                               }
                               clean = StackBelowIsClean();
                           },
        [&] { WaitFor(10, log, "b"); }});
    EXPECT_TRUE(caught);
    EXPECT_TRUE(clean);
}

} // namespace
