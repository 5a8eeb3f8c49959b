// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the client decides about a failed operation, and the figures it prints
// for people: pure functions of their inputs.

#include "ferrow/core/failurekind.h"

#include <QString>

namespace cli {

// Whether a try that failed with this kind of failure (and the reply code
// of a server's refusal) failed for a passing reason worth another try: the
// connection lost or reset, a time-out, a stall, or the replies 421, 425,
// 426, 450 and 451 (to any command, the login's too). Every other failure (a
// missing file, no permission, a wrong password, a TLS failure, a local file
// that cannot be written) is final. A connection refused, or to a host not
// found, is final for a server never reached, and passing for one that
// answered before in this run (answeredBefore: it is restarting). A server
// that took the connection and never greeted (command "GREETING") counts as
// one try unless it answered before.
bool IsPassingFailure(ferrow::FailureKind kind, const QString &code, bool answeredBefore = false,
    const QString &command = QString());

// The pause before try number attempt + 2 (attempt 0: the first retry), in
// ms: 1 s, 2 s, 4 s ... up to 30 s, each moved by up to a tenth either way
// by jitter (from -1 to 1), so that many clients do not come back at once.
int RetryPauseMs(int attempt, double jitter);

// The failure leaves the control connection gone or no longer to be trusted
// (the next try needs a new one).
bool ConnectionIsGone(ferrow::FailureKind kind, const QString &code);

// Whether what a failed transfer left is worth resuming (-c): not after the
// server's permanent refusal (a 5xx), a TLS failure, a reply that made no
// sense, a bad argument or a refused login, which another try meets again.
bool WorthResuming(ferrow::FailureKind kind, const QString &code);

// A refusal that came after all the data went through: the server says the
// file it made or sent is not sound, so the next try sends it whole.
bool WantsWholeRetry(const QString &code);

// The transfer failed because the server refused (with this reply code)
// resumeCommand, the command it resumes by: REST for a download, SIZE for an
// upload.
bool CannotResume(ferrow::FailureKind kind, const QString &code, const QString &failedCommand,
    const QString &resumeCommand);

// Bytes in binary units people read: "512 B", "1.5 KiB", "640 MiB", "1.0 GiB".
QString HumanBytes(qint64 bytes);
// A rate in the same units per second: "640 MiB/s".
QString HumanRate(double bytesPerSecond);
// A duration: "0.02 s", "1.6 s", "2 min 5 s", "1 h 2 min".
QString HumanDuration(qint64 nanoseconds);
// "01h:02m:03s", as the panel of the GUI shows a time.
QString ClockText(qint64 seconds);
// "1.0 GiB in 1.6 s, 640 MiB/s"; the rate over the whole time measured.
QString TransferSummary(qint64 bytes, qint64 nanoseconds);
// 3221225472 as "3,221,225,472".
QString GroupedCount(qint64 n);

} // namespace cli
