// SPDX-License-Identifier: Apache-2.0
#pragma once

// cp: a file or a tree copied from one server to another. Each file is
// downloaded on a connection to the source and uploaded on one to the
// target at the same time, through a pipe of bounded size (no temporary
// file); with --fxp the servers move the bytes between themselves (PASV on
// the source, PORT to it on the target), and a copy that either refuses
// goes through the client with a note. A copy succeeds only when SIZE on
// both sides agrees afterwards.

#include "commands.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <deque>

namespace cli {

// The device between a download and an upload: what the download writes,
// the upload reads, in order. It holds what it was given until it is read
// (bytesToWrite); the session's download gives a device no more while it
// holds 2 MiB, so a slow target holds the source back instead of filling
// memory. The writer ends it with finish() (readChannelFinished), or with
// fail(), after which a read fails with the reason as errorString().
class CopyPipe : public QIODevice
{
    Q_OBJECT
public:
    explicit CopyPipe(QObject *parent = nullptr);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override { return m_held; }

    void finish();
    void fail(const QString &why);
    bool failed() const { return m_failed; }
    // The most bytes it held at once.
    qint64 highWater() const { return m_highWater; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    std::deque<QByteArray> m_blocks;
    qint64 m_head = 0; // bytes of the first block read already
    qint64 m_held = 0;
    qint64 m_highWater = 0;
    bool m_finished = false;
    bool m_failed = false;
};

// cp SOURCE TARGET: one job, the source file; a target URL ending in / keeps
// the source's name.
bool planCopy(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs);
// One copy on a logged-in session to the source; the target's session is
// opened on first use and kept for the next file.
Outcome runCopy(RunState &run, Session &source, const Job &job, JobTrack &track);
// Runs the jobs of cp (a tree: walked first, its folders made on the
// target); the exit status.
int RunCopy(const Options &options, const Command &command, const QList<Job> &jobs);

} // namespace cli
