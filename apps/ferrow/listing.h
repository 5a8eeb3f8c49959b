// SPDX-License-Identifier: Apache-2.0
#pragma once

// ls: a folder's listing as the server's lines (LF line ends), as names
// (-1) or as JSON objects (--json); a file's own entry; a whole tree (-r).

#include "commands.h"

#include "ferrow/core/listingformats.h"

namespace cli {

Outcome RunLs(RunState &run, Session &s, const Job &job, JobTrack &track);

// One entry as ls --json prints it (one object a line). path: the entry's
// path below the listed folder (-r), or empty for the name alone.
QByteArray EntryJson(
    const ferrow::RemoteEntry &entry, const QByteArray &path, const QByteArray &listLine);

} // namespace cli
