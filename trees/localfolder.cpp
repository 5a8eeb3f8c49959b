// SPDX-License-Identifier: Apache-2.0
// Local files and folders opened relative to an open folder, one name at a
// time, never following a link.
#include "localfolder.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trees {

namespace {

// What a mode that is no regular file's is, for messages.
QString kindText(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    // A read-only open succeeds on a folder, so openFile() can get here with one; entry() sorts
    // folders out before it asks.
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    return QStringLiteral("not a regular file");
}

void say(QString *why, const QString &text)
{
    if (why)
        *why = text;
}

// A name a relative path may hold: not empty, not "." or "..".
bool plainName(const QByteArray &name)
{
    // A slash is not tested because the callers cut the path at slashes first. A zero byte would
    // end the C string early: "a\0b" would reach the system call as "a".
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('\0');
}

} // namespace

// Takes over the descriptor: the object closes it when destroyed, so the caller must not. The path
// serves only for messages; lookups below the folder start from the descriptor and keep working on
// the same folder even if it is renamed.
LocalFolder::LocalFolder(int fd, QString path)
    : m_fd(fd)
    , m_path(std::move(path))
{ }

LocalFolder::~LocalFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The moved-from object is left with -1, so its destructor does not close the descriptor now owned
// here.
LocalFolder::LocalFolder(LocalFolder &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
{ }

LocalFolder &LocalFolder::operator=(LocalFolder &&other) noexcept
{
    // Without this test, a move to itself would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

std::optional<LocalFolder> LocalFolder::open(const QString &path, QString *why)
{
    // No O_NOFOLLOW here: the path given for the root may itself be or contain a link. The refusal
    // of links starts below it, in folder().
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        say(why,
            QStringLiteral("cannot open the local folder %1: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    return LocalFolder(fd, path);
}

QString LocalFolder::shown(const QByteArray &relative) const
{
    if (relative.isEmpty())
        return m_path;
    // A root of "/" already ends in a slash, so "a" is shown as "/a" and not "//a".
    return m_path.endsWith(QLatin1Char('/'))
        ? m_path + QFile::decodeName(relative)
        : m_path + QLatin1Char('/') + QFile::decodeName(relative);
}

QString LocalFolder::failure(const QByteArray &relative, int error) const
{
    // O_NOFOLLOW gives ELOOP for a final link; O_DIRECTORY ENOTDIR for a
    // link or a file where a folder was: the entry itself tells which.
    if (error == ELOOP || error == ENOTDIR || error == EEXIST) {
        // Looks at the entry again after the failure, so the message describes what stands there
        // now. An EEXIST that is not about a link falls through to the plain system text.
        const Entry now = entry(relative);
        if (now.kind == Kind::Link)
            return QStringLiteral("%1 is a symbolic link now (it was none when the run planned "
                                  "it): not followed, nothing read or written through it")
                .arg(shown(relative));
        if (error == ENOTDIR)
            return QStringLiteral("%1: a folder on its way is no folder any more (a link or a "
                                  "file took its place): not followed")
                .arg(shown(relative));
    }
    return QStringLiteral("%1: %2").arg(
        shown(relative), QString::fromLocal8Bit(std::strerror(error)));
}

std::optional<LocalFolder> LocalFolder::folder(const QByteArray &relative, QString *why) const
{
    // Works on a duplicate, because the loop closes each descriptor once the next is open and m_fd
    // has to survive. An empty path skips the loop and yields this folder again.
    int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        say(why,
            QStringLiteral("%1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        return std::nullopt;
    }
    qsizetype start = 0;
    // Opens one component at a time, since O_NOFOLLOW guards only the last component of a path.
    // For "a/b", the first round takes "a" and sets start to 2, the second takes "b" and sets it
    // to 4, past the end. A leading or doubled slash gives an empty name and is refused.
    while (start < relative.size()) {
        qsizetype slash = relative.indexOf('/', start);
        if (slash < 0)
            slash = relative.size();
        const QByteArray name = relative.mid(start, slash - start);
        if (!plainName(name)) {
            ::close(fd);
            say(why, QStringLiteral("%1: not a path below the folder").arg(shown(relative)));
            return std::nullopt;
        }
        const int next
            = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        if (next < 0) {
            // Names the path only as far as the walk got: for "a/b/c" failing at b, the message
            // speaks of "a/b". The message is built only on request, which also keeps entry(),
            // called by failure() and passing no why, from coming back here.
            if (why)
                *why = failure(relative.left(slash), error);
            return std::nullopt;
        }
        fd = next;
        start = slash + 1;
    }
    return LocalFolder(fd, shown(relative));
}

// Splits off the last name and opens the folder that holds it, for system calls that take a
// descriptor and a name. The returned folder owns that descriptor, so it must stay alive until the
// call is done. Without a slash the parent is this folder itself.
std::optional<std::pair<LocalFolder, QByteArray>> LocalFolder::parentOf(
    const QByteArray &relative, QString *why) const
{
    const qsizetype slash = relative.lastIndexOf('/');
    const QByteArray name = relative.mid(slash + 1);
    if (!plainName(name)) {
        say(why, QStringLiteral("%1: not a path below the folder").arg(shown(relative)));
        return std::nullopt;
    }
    QString inner;
    auto parent = folder(slash < 0 ? QByteArray() : relative.left(slash), &inner);
    if (!parent) {
        say(why, inner);
        return std::nullopt;
    }
    return std::make_pair(std::move(*parent), name);
}

// Returns the untouched default Entry when the parent cannot be reached or the lookup fails,
// without telling the reasons apart. A link is reported as a link, not as what it points to.
LocalFolder::Entry LocalFolder::entry(const QByteArray &relative) const
{
    Entry e;
    const qsizetype slash = relative.lastIndexOf('/');
    auto parent = folder(slash < 0 ? QByteArray() : relative.left(slash));
    if (!parent)
        return e;
    struct stat st = {};
    const QByteArray name = relative.mid(slash + 1);
    if (::fstatat(parent->m_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return e;
    if (S_ISLNK(st.st_mode)) {
        e.kind = Kind::Link;
    } else if (S_ISDIR(st.st_mode)) {
        e.kind = Kind::Folder;
    } else if (S_ISREG(st.st_mode)) {
        e.kind = Kind::File;
        e.size = st.st_size;
        e.permissions = unsigned(st.st_mode & 0777);
    } else {
        e.kind = Kind::Other;
        e.what = kindText(st.st_mode);
    }
    return e;
}

std::unique_ptr<QFile> LocalFolder::openFile(
    const QByteArray &relative, Mode mode, QString *why) const
{
    auto parent = parentOf(relative, why);
    if (!parent)
        return nullptr;
    // Never blocking: a FIFO opened for reading or writing waits for its
    // other end; O_NONBLOCK opens it at once (or fails) and fstat tells.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Without a buffer in QFile, no late flush can follow setTime() on the open file and change
    // its time again.
    QIODevice::OpenMode qtMode = QIODevice::Unbuffered;
    switch (mode) {
    case Mode::Read:
        flags |= O_RDONLY;
        qtMode |= QIODevice::ReadOnly;
        break;
    case Mode::Write:
        // Neither O_CREAT nor O_TRUNC: the file must exist, and opening leaves its contents in
        // place.
        flags |= O_RDWR;
        qtMode |= QIODevice::ReadWrite;
        break;
    case Mode::Create:
        // O_EXCL makes this fail if the name exists in any form, a dangling link included, so
        // nothing present is opened or overwritten.
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        qtMode |= QIODevice::WriteOnly;
        break;
    }
    const int fd = ::openat(parent->first.m_fd, parent->second.constData(), flags, 0666);
    if (fd < 0) {
        const int error = errno;
        if (error == ENXIO) // a FIFO with no reader
            say(why,
                QStringLiteral("%1 is a FIFO, not a regular file: skipped").arg(shown(relative)));
        else
            say(why, failure(relative, error));
        return nullptr;
    }
    // Checks the opened descriptor, not the name, so the answer holds for the very file that will
    // be used. The zeroed st tells the two failures apart below: a mode of 0 means fstat() itself
    // failed.
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno;
        ::close(fd);
        say(why,
            st.st_mode != 0 ? QStringLiteral("%1 is %2, not a regular file: skipped")
                                  .arg(shown(relative), kindText(st.st_mode))
                            : failure(relative, error));
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    // From a successful open on, the QFile closes the descriptor; until then this function has to.
    if (!file->open(fd, qtMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        say(why, QStringLiteral("%1: %2").arg(shown(relative), file->errorString()));
        return nullptr;
    }
    return file;
}

std::unique_ptr<QFile> LocalFolder::createTemporary(
    const QByteArray &relative, QByteArray &name, QString *why) const
{
    const qsizetype slash = relative.lastIndexOf('/');
    const QByteArray prefix = slash < 0 ? QByteArray() : relative.left(slash + 1);
    const QByteArray last = relative.mid(slash + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // For "a/b.txt" this gives "a/.b.txt.ferrow-" and a random part, in the same folder as the
        // file. The last name is cut to 200 bytes: with the dot, the 8 bytes of ".ferrow-" and at
        // most 7 base-36 digits of a 32-bit number it stays within 216, below the usual limit of
        // 255.
        const QByteArray candidate = prefix + '.' + last.left(200) + ".ferrow-"
            + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        QString inner;
        auto file = openFile(candidate, Mode::Create, &inner);
        if (file) {
            name = candidate;
            return file;
        }
        // Tells a taken name from a real failure: if nothing stands at the candidate, as with a
        // folder that is not writable, another name would not help and the error is returned at
        // once.
        if (entry(candidate).kind == Kind::Missing) {
            say(why, inner);
            return nullptr;
        }
        // Taken: another name.
    }
    say(why, QStringLiteral("%1: no free temporary name beside it").arg(shown(relative)));
    return nullptr;
}

bool LocalFolder::makeFolder(const QByteArray &relative, QString *why) const
{
    auto parent = parentOf(relative, why);
    if (!parent)
        return false;
    // An existing folder is a failure here, not a success. The process's umask reduces the 0777.
    if (::mkdirat(parent->first.m_fd, parent->second.constData(), 0777) == 0)
        return true;
    say(why, failure(relative, errno));
    return false;
}

bool LocalFolder::removeFile(const QByteArray &relative, QString *why) const
{
    auto parent = parentOf(relative, why);
    if (!parent)
        return false;
    // With flags of 0 this removes the entry itself: for a link the link goes and its target
    // stays.
    if (::unlinkat(parent->first.m_fd, parent->second.constData(), 0) == 0)
        return true;
    say(why, failure(relative, errno));
    return false;
}

bool LocalFolder::removeFolder(const QByteArray &relative, QString *why) const
{
    auto parent = parentOf(relative, why);
    if (!parent)
        return false;
    // AT_REMOVEDIR accepts only an empty folder, so the contents have to be removed first.
    if (::unlinkat(parent->first.m_fd, parent->second.constData(), AT_REMOVEDIR) == 0)
        return true;
    say(why, failure(relative, errno));
    return false;
}

bool LocalFolder::rename(const QByteArray &from, const QByteArray &to, QString *why) const
{
    auto source = parentOf(from, why);
    if (!source)
        return false;
    // Names in one folder (a temporary beside its file) take one walk.
    const auto folderOf = [](const QByteArray &path) {
        // Without a slash, lastIndexOf() gives -1; the maximum turns that into 0 and so into an
        // empty path, the folder itself.
        return path.left(qMax<qsizetype>(0, path.lastIndexOf('/')));
    };
    if (folderOf(from) == folderOf(to)) {
        const QByteArray name = to.mid(to.lastIndexOf('/') + 1);
        if (!plainName(name)) {
            say(why, QStringLiteral("%1: not a path below the folder").arg(shown(to)));
            return false;
        }
        // An existing file at the new name is replaced in one step, so a reader finds either the
        // old file or the new one.
        if (::renameat(source->first.m_fd, source->second.constData(), source->first.m_fd,
                name.constData())
            == 0)
            return true;
        say(why, failure(to, errno));
        return false;
    }
    auto target = parentOf(to, why);
    if (!target)
        return false;
    if (::renameat(source->first.m_fd, source->second.constData(), target->first.m_fd,
            target->second.constData())
        == 0)
        return true;
    say(why, failure(to, errno));
    return false;
}

namespace {

// Fills the pair that utimensat() and futimens() expect: access time first, left as it is by
// UTIME_OMIT, then the modification time.
void timesOf(const QDateTime &utc, struct timespec (&times)[2])
{
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    const qint64 ms = utc.toMSecsSinceEpoch();
    times[1].tv_sec = time_t(ms / 1000);
    times[1].tv_nsec = long(ms % 1000) * 1000000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which the
    // calls reject. For -1 ms, 0 s and -1000000 ns become -1 s and 999000000 ns.
    if (times[1].tv_nsec < 0) {
        times[1].tv_sec -= 1;
        times[1].tv_nsec += 1000000000;
    }
}

} // namespace

bool LocalFolder::setTime(const QByteArray &relative, const QDateTime &utc, QString *why) const
{
    auto parent = parentOf(relative, why);
    if (!parent)
        return false;
    struct timespec times[2];
    timesOf(utc, times);
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself if one has taken the file's place, not
    // that of its target.
    if (::utimensat(parent->first.m_fd, parent->second.constData(), times, AT_SYMLINK_NOFOLLOW)
        == 0)
        return true;
    say(why, failure(relative, errno));
    return false;
}

// Works through the open descriptor, so a rename of the file in between does not matter. The
// message holds only the system's text, without a path, which the caller can add.
bool LocalFolder::setTime(QFile &file, const QDateTime &utc, QString *why)
{
    struct timespec times[2];
    timesOf(utc, times);
    if (::futimens(file.handle(), times) == 0)
        return true;
    say(why, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

} // namespace trees
