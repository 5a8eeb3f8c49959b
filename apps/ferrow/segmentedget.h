// SPDX-License-Identifier: Apache-2.0
#pragma once

// get --segments: whether a download goes in ranges, its plan and record,
// the jobs of its ranges, and what an unfinished one keeps.

#include "commands.h"

#include <optional>

namespace cli {

// Plans a segmented download of the job's file on this session and queues
// a job for each range still to fetch (RunState::rangeJobs); the outcome is
// deferred to those jobs. nullopt when the file goes on one connection
// instead: one range asked, --ascii, a size the server does not tell, a file
// under the minimum (FERROW_SEGMENT_MIN_BYTES, default 4 MiB), a refused
// REST, a server seen ignoring REST in this run, a target that is no
// regular file, or -c on a partial file that has no record. The partial file
// and its record are made in the target's folder, held open (a tree's file:
// below job.root), never by path.
std::optional<Outcome> PlanSegmentedGet(RunState &run, Session &s, const Job &job, JobTrack &track);

// One range job: the server asked that the file is the one planned (SIZE,
// MDTM), the range fetched from where its bytes end, the record written
// after each call; the job that completes the file's last range compares
// the overlaps, asks the server once more and renames it to its name. A
// file that changed on the server starts again once with a new plan (the
// job of range -1 makes it); one whose server ignores REST goes on one
// connection.
Outcome RunRange(RunState &run, Session &s, const Job &job, JobTrack &track);

// Says, for each segmented download of the run that did not complete, what
// its record keeps and that -c resumes it (or that it starts again, when no
// sound record is kept).
void ReportUnfinishedSegments(const RunState &run);

} // namespace cli
