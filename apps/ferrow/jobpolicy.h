#pragma once

// What the client decides about a failed operation, and the figures it prints
// for people: pure functions of their inputs.

#include <QString>

namespace cli {

// Whether an operation that failed with this engine code and text failed for
// a passing reason worth another try: the connection lost or reset, a
// time-out, a stall, or the replies 421, 425, 426, 450 and 451. Every other
// refusal (a missing file, no permission, a wrong password, a local file that
// cannot be written) is final.
bool IsPassingFailure(const QString &code, const QString &text);

// The failure says the control connection is gone or no longer to be trusted
// (the next try needs a new one).
bool ConnectionIsGone(const QString &code, const QString &text);

// A refusal that came after all the data went through: the server says the
// file it made or sent is not sound, so the next try sends it whole.
bool WantsWholeRetry(const QString &code);

// The transfer failed because the server cannot resume it: it refused
// resumeCommand (REST for a download, SIZE for an upload).
bool CannotResume(const QString &text, const QString &resumeCommand);

// Bytes in binary units people read: "512 B", "1.5 KiB", "640 MiB", "1.0 GiB".
QString HumanBytes(qint64 bytes);
// A rate in the same units per second: "640 MiB/s".
QString HumanRate(double bytesPerSecond);
// A duration: "0.02 s", "1.6 s", "2 min 5 s", "1 h 2 min".
QString HumanDuration(qint64 nanoseconds);
// "1.0 GiB in 1.6 s, 640 MiB/s"; the rate over the whole time measured.
QString TransferSummary(qint64 bytes, qint64 nanoseconds);
// 3221225472 as "3,221,225,472".
QString GroupedCount(qint64 n);

} // namespace cli
