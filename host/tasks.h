// SPDX-License-Identifier: Apache-2.0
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

// Starts body as a task of its own on the calling thread and returns at once:
// the task runs from the thread's event loop (which must run: exec(), or any
// wait in PumpEvents), and each time it waits in PumpEvents it hands back to
// the loop, which resumes it whenever it is about to wait itself. So a
// blocking body runs beside everything else on the thread without nesting an
// event loop. finished is called from the loop once the body has returned
// (the task's stack is gone by then). The body must not let an exception
// escape (one that does is printed and dropped). Several tasks may run at
// once; each thread has its own.
HOST_EXPORT void StartTask(std::function<void()> body, std::function<void()> finished);

// True while the caller runs inside a task (of RunConcurrently or StartTask).
HOST_EXPORT bool InConcurrentTask();

namespace detail {
// Called by PumpEvents: inside a task, hands over to the loop and returns true
// once resumed; outside, false.
bool YieldFromTask();
} // namespace detail

} // namespace host
