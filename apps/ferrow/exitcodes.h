// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client's exit statuses, chosen by the kind of the failure the engine
// recorded, and the one line that tells a failure on the terminal.

#include "outcome.h"

#include <QString>

namespace cli {

// Exit statuses of the command-line client, in the table script writers know
// from wget.
enum ExitStatus {
    ExitOk = 0,
    ExitFailed = 1, // a failure of no other kind
    ExitUsage = 2, // the command line cannot be run
    ExitLocalFile = 3, // a local file cannot be read or written
    ExitNetwork = 4, // a connection refused, unreachable, reset, or a time-out
    ExitTls = 5, // TLS: a handshake or a certificate that fails verification
    ExitLogin = 6, // the server refused the login
    ExitProtocol = 7, // a reply that makes no sense
    ExitRefused = 8, // the server refused a command (550 and the like)
    ExitInterrupted = 130,
};

// The exit status of a run whose first failure is this one.
ExitStatus ExitStatusFor(const Outcome &o);

// The exit statuses as --help lists them.
QString ExitStatusHelp();

// The connection was made and the server never greeted.
bool NoGreeting(const Outcome &o);

// The line that tells a failure: the server's own reply once when it
// refused ("ferrow: nope.bin: 550 No such file or directory."), else what
// the engine found; a refused login as "ferrow: login refused: 530 ...".
// name: the file of the job, empty for a failure of the connection.
QString FailureMessage(const Outcome &o, const QString &name);

} // namespace cli
