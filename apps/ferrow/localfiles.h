// SPDX-License-Identifier: Apache-2.0
#pragma once

// The local files the client opens itself, relative to an open folder and
// never through a link: a tree's files below its root, and a resumed
// download of a file the user named, below its folder. The engine then
// reads or writes the opened file as a device.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

class QFile;

namespace trees {
class LocalFolder;
}

namespace cli {

struct Job;

// The local side of one download try. A new copy is written into a
// temporary beside its name and renamed over the name when the try ends, so
// that a link planted at the name is replaced, never written through; a copy
// that is continued (-c, or a retry after a partial try) is opened where it
// stands without following a link, and a link there is a failure of that
// file. A folder on the way that turned into a link fails every open below
// it: nothing outside the folder is read, written or made.
class DownloadTarget
{
public:
    // A tree's file (job.root), or the file the user named, below its folder.
    explicit DownloadTarget(const Job &job);
    ~DownloadTarget(); // a temporary still there is removed
    DownloadTarget(const DownloadTarget &) = delete;
    DownloadTarget &operator=(const DownloadTarget &) = delete;

    // Opens the file for one try, continued (resume) or new; false with why,
    // a sentence naming the file.
    bool open(bool resume, QString &why);
    QFile *device() const { return m_file.get(); }
    // The try continues an existing copy (the engine resumes it).
    bool continues() const { return m_temporary.isEmpty(); }
    // The bytes the open file holds.
    qint64 size() const;
    // After a failed try: a new copy that received bytes takes the name (kept
    // for -c, as a download by path keeps them), one that received none goes
    // and the file at the name stays as it was.
    void failed();
    // After a successful try: the time (when valid) set on the open file,
    // then the new copy renamed over the name; false with why.
    bool finish(const QDateTime &time, QString &why);

private:
    void dropTemporary();

    std::shared_ptr<const trees::LocalFolder> m_folder;
    QByteArray m_relative;
    QString m_shown; // the path for messages
    std::unique_ptr<QFile> m_file;
    QByteArray m_temporary; // a new copy's name below m_folder; empty when continued
};

// The source file of a tree's upload, opened for reading below the job's
// root without following a link; none, with why, when it is a link now, no
// regular file, or cannot be opened.
std::unique_ptr<QFile> OpenTreeSource(const Job &job, QString &why);

} // namespace cli
