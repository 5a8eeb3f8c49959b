#pragma once

#include "options.h"

#include <QString>
#include <QTextStream>

namespace cli {

// Exit statuses of the command-line client.
enum ExitStatus { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitInterrupted = 130 };

// Runs one command line's worth of operations; messages go to stderr,
// listings, sizes and raw replies to stdout.
int RunClient(const Options &options);

// "ferrow: CODE TEXT" with the reply's line ends folded into blanks.
QString FailureLine(const QString &code, const QString &text);

} // namespace cli
