// SPDX-License-Identifier: Apache-2.0
#pragma once

// --log FILE: the run's transcript (every command and reply, PASS masked) and
// its messages, each line with the time, appended to a file only the user
// may read.

#include <QString>

namespace cli {

// Opens (creates with mode 0600, or appends to) the log; false with why.
bool OpenLogFile(const QString &path, QString &why);
// One line into the log, when one is open.
void LogLine(const QString &line);
void CloseLogFile();

} // namespace cli
