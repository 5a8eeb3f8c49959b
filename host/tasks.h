#pragma once

#include "host/export.h"

#include <functional>
#include <vector>

namespace host {

// Runs every task to its end, all on the calling (UI) thread, and returns when
// the last one has ended. Each task has a stack of its own (with a guard page
// below it); when a task waits in PumpEvents it hands over instead of running
// the event loop itself, and the loop on the calling stack runs the events
// (blocking while none are pending) and then resumes every task still
// running, in turn. So several blocking callers (one engine each) wait at the
// same time, each seeing every pass of the loop, and nothing spins.
//
// A task must not switch away inside a catch handler (no PumpEvents there):
// the thread's record of the exception being handled is shared by all tasks.
// The first exception a task lets escape is rethrown once all have ended. With
// one task, or when called from inside a task, the tasks run one after
// another on the caller's stack.
HOST_EXPORT void RunConcurrently(const std::vector<std::function<void()>> &tasks);

// True while the caller runs inside a task of RunConcurrently.
HOST_EXPORT bool InConcurrentTask();

namespace detail {
// Called by PumpEvents: inside a task, hands over to the loop and returns true
// once resumed; outside, false.
bool YieldFromTask();
} // namespace detail

} // namespace host
