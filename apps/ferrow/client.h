#pragma once

// The command-line client as one call, and its exit statuses.

#include "options.h"

namespace cli {

// Exit statuses of the command-line client.
enum ExitStatus { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitInterrupted = 130 };

// Runs one command line's worth of operations; messages go to stderr,
// listings, sizes and raw replies to stdout.
int RunClient(const Options &options);

} // namespace cli
