// SPDX-License-Identifier: Apache-2.0
// ferrow: the command-line FTP client built on the core's sessions and jobs
// (no GUI library is loaded).
#include "client.h"
#include "options.h"
#include "sites.h"

#include "host/winsock.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

// Qt's own diagnostics (a missing runtime folder of the offscreen platform and
// the like) mean nothing to a user of the client; FERROW_DEBUG shows them.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg || qEnvironmentVariableIsSet("FERROW_DEBUG"))
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(quietMessages);
    // A write past the file size limit (ulimit -f) then fails with EFBIG and
    // is reported like any failed write, instead of killing the client with a
    // partial file and no word.
    std::signal(SIGXFSZ, SIG_IGN);
    // Qt's own event dispatcher makes fewer system calls per pass than the GLib
    // one (no wake-up write for every posted event), which a batch of small
    // files pays many times over.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Ferrow"));
    QCoreApplication::setApplicationName(QStringLiteral("ferrow"));
    QCoreApplication::setApplicationVersion(QStringLiteral("12.0"));

    QStringList arguments = QCoreApplication::arguments().mid(1);
    cli::ParsedOptions parsed = cli::ParseOptions(arguments);
    if (parsed.error.isEmpty()) {
        // A SITE:PATH word stands for the site's URL, with its options first.
        QString siteError;
        const QStringList expanded = cli::WithSites(arguments, parsed.options.urls, siteError);
        if (!siteError.isEmpty()) {
            std::fprintf(stderr, "ferrow: %s\n", qPrintable(siteError));
            return cli::ExitUsage;
        }
        if (expanded != arguments)
            parsed = cli::ParseOptions(expanded);
    }
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "ferrow: %s\nTry 'ferrow --help' for more information.\n",
            qPrintable(parsed.error));
        return cli::ExitUsage;
    }
    if (parsed.options.help) {
        std::fputs(qPrintable(cli::UsageText()), stdout);
        return cli::ExitOk;
    }
    if (parsed.options.version) {
        // The libraries the client runs with now, not those it was built against.
        std::printf("ferrow %s\nQt %s\n%s\n", qPrintable(QCoreApplication::applicationVersion()),
            qVersion(), qPrintable(host::TlsLibraryVersion()));
        return cli::ExitOk;
    }
    return cli::RunClient(parsed.options);
}
