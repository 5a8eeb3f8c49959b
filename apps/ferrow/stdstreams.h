// SPDX-License-Identifier: Apache-2.0
#pragma once

// Standard input and output as the files of a transfer: put - and get -o -.

#include "options.h"

#include <QString>

namespace cli {

// Standard input read to its end into a private temporary file (removed when
// the client exits), for an upload that needs its length before it starts;
// empty once a failure is said.
QString SpooledStandardInput();

// When -c or --retry was asked for a transfer from or to a stream, the note
// that neither applies (once per run).
void NoteStreamLimits(const Options &options);

} // namespace cli
