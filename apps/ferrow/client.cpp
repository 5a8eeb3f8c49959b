// SPDX-License-Identifier: Apache-2.0
// The client's entry: the command line's URLs (a get or rm pattern turned
// into the names it matches), planned by their sub-command's row, handed to
// the runner.
#include "client.h"

#include "commands.h"
#include "copy.h"
#include "ftpurl.h"
#include "runner.h"
#include "totals.h"
#include "treecommands.h"
#include "wildcards.h"

namespace cli {

int RunClient(const Options &options)
{
    if (options.insecure)
        err(QStringLiteral("ferrow: warning: --insecure: server certificates are not verified; "
                           "anyone in the path can read and change the session"));
    QList<FtpUrl> urls;
    for (const QString &text : options.urls) {
        const ParsedUrl parsed = ParseFtpUrl(text);
        if (!parsed.url) {
            Usage(parsed.error);
            return ExitUsage;
        }
        urls << *parsed.url;
    }
    const Command *command = FindCommand(options.verb);
    QList<Job> jobs;
    if (!command) {
        Usage(QStringLiteral("no command given"));
        return ExitUsage;
    }
    // The names a pattern stands for come from the server, before the plan.
    if ((options.verb == Verb::Get || options.verb == Verb::Rm) && !ExpandWildcards(options, urls))
        return ExitFailed;
    if (!command->plan(options, urls, jobs))
        return ExitUsage;
    if (options.verb == Verb::Copy || options.verb == Verb::CopyTree)
        return RunCopy(options, *command, jobs);
    if (options.recursive)
        return RunTree(options, *command, jobs.first());
    return RunJobs(options, *command, jobs);
}

} // namespace cli
