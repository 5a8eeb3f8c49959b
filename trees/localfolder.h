// SPDX-License-Identifier: Apache-2.0
#pragma once

// A local folder held open by its descriptor. What a tree, a segmented
// download or a resume planned is opened relative to it, one name at a time
// with O_NOFOLLOW: a link planted after the plan (in place of a file or of a
// folder on the way) is refused, never followed, so nothing outside the
// folder is read or written. Opens never block: a FIFO, a socket or a device
// met where a file was planned is refused without being opened for use.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class QFile;

namespace trees {

class LocalFolder
{
public:
    LocalFolder() = default; // not open
    ~LocalFolder();
    LocalFolder(LocalFolder &&other) noexcept;
    LocalFolder &operator=(LocalFolder &&other) noexcept;
    LocalFolder(const LocalFolder &) = delete;
    LocalFolder &operator=(const LocalFolder &) = delete;

    // The folder the user named (a link the user names is taken as named).
    static std::optional<LocalFolder> open(const QString &path, QString *why = nullptr);
    // The folder at `relative` below this one (names joined by '/'), each
    // step opened without following a link.
    std::optional<LocalFolder> folder(const QByteArray &relative, QString *why = nullptr) const;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // The path it was opened by, for messages.
    const QString &path() const { return m_path; }
    // path() joined with a relative name, for messages.
    QString shown(const QByteArray &relative) const;

    enum class Kind { Missing, File, Folder, Link, Other };
    struct Entry
    {
        Kind kind = Kind::Missing;
        qint64 size = -1; // files
        unsigned permissions = 0; // files: the permission bits (0777)
        QString what; // Other: "a FIFO", "a socket", "a device"
    };
    // What `relative` is now, without following a final link; Missing also
    // when a folder on the way is no folder any more.
    Entry entry(const QByteArray &relative) const;

    enum class Mode {
        Read, // an existing file, for reading
        Write, // an existing file, for writing where it stands (resume, ranges)
        Create, // a new file; an existing name is an error
    };
    // A regular file at `relative`, opened unbuffered (the caller's QFile
    // owns the descriptor); none, with why, when it is a link, no regular
    // file, or cannot be opened.
    std::unique_ptr<QFile> openFile(
        const QByteArray &relative, Mode mode, QString *why = nullptr) const;
    // A new file beside `relative` (its folder, a hidden name made from it),
    // created exclusively; name set to its relative path.
    std::unique_ptr<QFile> createTemporary(
        const QByteArray &relative, QByteArray &name, QString *why = nullptr) const;

    bool makeFolder(const QByteArray &relative, QString *why = nullptr) const;
    // A file or a link (the link itself).
    bool removeFile(const QByteArray &relative, QString *why = nullptr) const;
    bool removeFolder(const QByteArray &relative, QString *why = nullptr) const;
    // from replaces to in one step; a link at to is replaced, not followed.
    bool rename(const QByteArray &from, const QByteArray &to, QString *why = nullptr) const;
    // The modification time of `relative` (a link's own time, never its
    // target's).
    bool setTime(const QByteArray &relative, const QDateTime &utc, QString *why = nullptr) const;
    // The modification time of an open file.
    static bool setTime(QFile &file, const QDateTime &utc, QString *why = nullptr);

private:
    LocalFolder(int fd, QString path);
    // The folder holding `relative` and its last name; none when a folder on
    // the way cannot be opened (why says which and how).
    std::optional<std::pair<LocalFolder, QByteArray>> parentOf(
        const QByteArray &relative, QString *why) const;
    // Why a system call on `relative` failed, in words that name the path.
    QString failure(const QByteArray &relative, int error) const;

    int m_fd = -1;
    QString m_path;
};

} // namespace trees
