// SPDX-License-Identifier: Apache-2.0
// ferrow-console HOST PORT USER REMOTE_DIR REMOTE_FILE LOCAL_FILE
//
// Connects (passive mode), prints the listing of REMOTE_DIR, downloads
// REMOTE_FILE from it into LOCAL_FILE and prints the progress the engine
// reports. The password comes from FERROW_PASSWORD, never from the command
// line. Exit status 0 on success, 1 on a failure (printed with its code, text
// and kind), 2 for a usage error.
#include <ferrow/engine.h>
#include <forms/control.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {

int Fail(ferrow::engine &ftp, const char *what)
{
    std::printf("%s failed: %s %s (kind %d, command %s)\n", what,
        qPrintable(ftp.GetLastErrorCode()), qPrintable(ftp.GetLastErrorString()),
        int(ftp.GetLastErrorKind()), qPrintable(ftp.GetLastErrorCommand()));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The engine is a widget (it can sit on a form), so the program has a
    // QApplication; a console program needs no display for it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 7) {
        std::fprintf(
            stderr, "usage: ferrow-console HOST PORT USER REMOTE_DIR REMOTE_FILE LOCAL_FILE\n");
        return 2;
    }

    // A program is its own container: user mode, errors of handlers recorded.
    host::SimpleContainer container;
    ferrow::engine ftp;
    ftp.SetContainer(&container);
    ftp.InitProperties();
    ftp.SetRemoteHost(args[1]);
    ftp.SetRemotePort(args[2].toInt());
    ftp.SetUserName(args[3]);
    ftp.SetPassword(qEnvironmentVariable("FERROW_PASSWORD"));
    ftp.SetPassiveMode(true);

    // The events come while a method waits, on this thread: direct
    // connections, reading the by-reference counts at once.
    QObject::connect(
        &ftp, &ferrow::engine::ReceiveProgress, &ftp,
        [](qint32 total, qint32 &got) { std::printf("progress %d of %d\n", got, total); },
        Qt::DirectConnection);

    if (!ftp.Connect())
        return Fail(ftp, "connect");
    std::printf("connected to %s\n", qPrintable(args[1]));

    // DirListing lists the current folder into a file: change there first.
    QString cwd = QStringLiteral("CWD ") + args[4];
    QString reply;
    if (!ftp.Execute(cwd, reply) || !reply.startsWith(QLatin1Char('2'))) {
        std::printf("cd failed: %s", qPrintable(reply));
        return 1;
    }
    QTemporaryDir scratch;
    QString listingFile = scratch.filePath(QStringLiteral("listing.txt"));
    if (!ftp.DirListing(listingFile))
        return Fail(ftp, "list");
    QFile listing(listingFile);
    if (listing.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : listing.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                std::printf("listed: %s\n", line.trimmed().constData());
        }
    }

    // The arguments are by reference (late-bound hosts pass their variables):
    // lvalues, which GetFile reads and does not change.
    QString directory; // the current folder already
    QString name = args[5];
    QString local = args[6];
    bool ascii = false;
    if (!ftp.GetFile(directory, name, local, ascii))
        return Fail(ftp, "download");
    std::printf("downloaded %lld bytes into %s\n", QFile(local).size(), qPrintable(local));

    ftp.Disconnect();
    ftp.Terminate();
    return 0;
}
