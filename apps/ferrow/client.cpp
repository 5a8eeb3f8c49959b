// SPDX-License-Identifier: Apache-2.0
// The client's entry: the command line's URLs (a get or rm pattern turned
// into the names it matches), planned by their sub-command's row, handed to
// the runner.
#include "client.h"

#include "commands.h"
#include "copy.h"
#include "ftpurl.h"
#include "logfile.h"
#include "proxy.h"
#include "runner.h"
#include "sites.h"
#include "totals.h"
#include "treecommands.h"
#include "wildcards.h"

#include <QCoreApplication>

#include <cstdio>

namespace cli {

namespace {

int runClient(const Options &options)
{
    if (options.verb == Verb::Sites) {
        const SiteConfig config = ReadSiteConfig(SiteConfigPath());
        if (!config.error.isEmpty()) {
            err(QStringLiteral("ferrow: ") + config.error);
            return ExitUsage;
        }
        if (config.sites.isEmpty())
            err(QStringLiteral("ferrow: no sites in %1").arg(config.path));
        std::fputs(SitesText(config).toUtf8().constData(), stdout);
        return ExitOk;
    }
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
    if (!CheckProxies(options, urls))
        return ExitUsage;
    const Command *command = FindCommand(options.verb);
    QList<Job> jobs;
    if (!command) {
        Usage(QStringLiteral("no command given"));
        return ExitUsage;
    }
    // The names a pattern stands for come from the server, before the plan.
    int skipped = 0;
    if ((options.verb == Verb::Get || options.verb == Verb::Rm)
        && !ExpandWildcards(options, urls, skipped))
        return ExitFailed;
    if (!command->plan(options, urls, jobs))
        return TakePlanStatus();
    if (options.verb == Verb::Copy || options.verb == Verb::CopyTree)
        return RunCopy(options, *command, jobs);
    if (options.recursive && options.verb != Verb::Ls)
        return RunTree(options, *command, jobs.first());
    const int status = RunJobs(options, *command, jobs);
    // A skipped match is a file the command did not fetch.
    if (status == ExitOk && skipped > 0) {
        err(QStringLiteral("ferrow: get: %1 matching file(s) skipped").arg(skipped));
        return ExitFailed;
    }
    return status;
}

} // namespace

int RunClient(const Options &options)
{
    if (!options.logFile.isEmpty()) {
        QString why;
        if (!OpenLogFile(options.logFile, why)) {
            err(QStringLiteral("ferrow: ") + why);
            return ExitLocalFile;
        }
        LogLine(QStringLiteral("ferrow: run: ")
            + QCoreApplication::arguments().mid(1).join(QLatin1Char(' ')));
    }
    const int status = runClient(options);
    LogLine(QStringLiteral("ferrow: exit status %1").arg(status));
    CloseLogFile();
    return status;
}

} // namespace cli
