// SPDX-License-Identifier: Apache-2.0
// put - and get -o -: standard input spooled to a temporary file, and the
// note that streams are neither resumed nor retried.
#include "stdstreams.h"

#include "totals.h"

#include <QDir>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace cli {

QString SpooledStandardInput()
{
    // Kept to the end of the process, which removes it.
    static std::unique_ptr<QTemporaryFile> spool;
    // A second call replaces the object, which removes the earlier file, so a returned path is
    // good only until the next call.
    spool
        = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/ferrow-in-XXXXXX"));
    if (!spool->open()) {
        err(QStringLiteral("ferrow: cannot create a temporary file in %1 for standard input")
                .arg(QDir::tempPath()));
        return QString();
    }
    // Left uninitialized because read fills it; only the n bytes just read are written out.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), size_t(buffer.size()));
        if (n == 0)
            break;
        if (n < 0) {
            // A signal that arrives before any data is not a failure; the read is made again.
            if (errno == EINTR)
                continue;
            err(QStringLiteral("ferrow: standard input cannot be read: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return QString();
        }
        // A short write counts as a failure, so a truncated spool is never returned as the whole
        // input.
        if (spool->write(buffer.constData(), n) != n) {
            err(QStringLiteral("ferrow: standard input cannot be spooled to %1: %2")
                    .arg(spool->fileName(), spool->errorString()));
            return QString();
        }
    }
    // Writes may still sit in the file object's buffer. Whoever opens the path must find all the
    // bytes, and an error in writing the last of them shows up here.
    if (!spool->flush()) {
        err(QStringLiteral("ferrow: standard input cannot be spooled to %1: %2")
                .arg(spool->fileName(), spool->errorString()));
        return QString();
    }
    return spool->fileName();
}

void NoteStreamLimits(const Options &options)
{
    static bool noted = false;
    // noted is set only when the note is printed, so a call that needs no note does not use it up.
    if (noted || (!options.resume && !options.hasRetries))
        return;
    noted = true;
    err(QStringLiteral("ferrow: note: a transfer from standard input or to standard output "
                       "is neither resumed (-c) nor retried (--retry)"));
}

} // namespace cli
