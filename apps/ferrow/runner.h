// SPDX-License-Identifier: Apache-2.0
#pragma once

// Running the jobs of one command line: grouped by server, shared out over
// up to -j connections a server, each failed try judged and, when it failed
// for a passing reason, tried again after a pause; what a failed transfer
// kept is said.

#include "commands.h"
#include "options.h"

#include <QList>

namespace cli {

// Runs the planned jobs of `command`; the exit status of the run. succeeded
// and started, when given, receive the number of jobs that succeeded and of
// those that were begun (an interruption keeps the others from starting).
int RunJobs(const Options &options, const Command &command, const QList<Job> &jobs,
    int *succeeded = nullptr, int *started = nullptr);

} // namespace cli
