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
// REST, or -c on a partial file that has no record.
std::optional<Outcome> PlanSegmentedGet(RunState &run, Session &s, const Job &job, JobTrack &track);

// One range job: the range fetched from where its bytes end, the record
// written after each call; the job that completes the file's last range
// renames it to its name.
Outcome RunRange(RunState &run, Session &s, const Job &job, JobTrack &track);

// Says, for each segmented download of the run that did not complete, what
// is kept and that -c resumes it.
void ReportUnfinishedSegments(const RunState &run);

} // namespace cli
