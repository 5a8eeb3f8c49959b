// SPDX-License-Identifier: Apache-2.0
// The log file of --log: lines with UTC times, written as they happen.
#include "logfile.h"

#include "ftpurl.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

int s_log = -1;

} // namespace

bool OpenLogFile(const QString &path, QString &why)
{
    CloseLogFile();
    // The transcript names users, folders and files: for the user alone.
    s_log = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (s_log < 0) {
        why = QStringLiteral("cannot open the log file %1: %2")
                  .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::fcntl(s_log, F_SETFL, ::fcntl(s_log, F_GETFL) & ~O_NONBLOCK);
    return true;
}

void LogLine(const QString &line)
{
    if (s_log < 0)
        return;
    const QByteArray bytes
        = (QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ "))
            + EscapedControls(line) + QLatin1Char('\n'))
              .toUtf8();
    // One write a line: lines of several runs appending to one log stay whole.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(s_log, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a log that cannot be written fails no transfer
        done += n;
    }
}

void CloseLogFile()
{
    if (s_log >= 0)
        ::close(s_log);
    s_log = -1;
}

} // namespace cli
