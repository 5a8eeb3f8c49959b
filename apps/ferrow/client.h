// SPDX-License-Identifier: Apache-2.0
#pragma once

// The command-line client as one call, and its exit statuses.

#include "exitcodes.h"
#include "options.h"

namespace cli {

// Runs one command line's worth of operations; messages go to stderr,
// listings, sizes and raw replies to stdout.
int RunClient(const Options &options);

} // namespace cli
