// SPDX-License-Identifier: Apache-2.0
#include "host/filetable.h"

#include "host/runtimeerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace host {

namespace {

constexpr int kMaxFileNumber = 511;

enum class Mode { Output, Input, Binary };

struct OpenFile
{
    Mode mode;
    QFile file;
    // What the numbers read and write: the file, or a caller's device
    // (OpenDevice), which stays the caller's and open after CloseFile.
    QIODevice *io = &file;
    bool external = false;
    // Random access reads ahead: an upload reads a file in blocks of a few
    // KiB, and one large read serves many of them without a seek, a size
    // query and a read each. Any write through the table drops it.
    QByteArray ahead;
    qint64 aheadStart = 0; // 0-based offset of ahead's first byte
    // Read-ahead storage given up, taken again for a later read once no
    // slice of it is alive any more: its pages stay mapped, so a long upload
    // does not fault fresh memory in for every block it reads.
    std::array<QByteArray, 8> spent;
    // The file's size when last asked, -1 when unknown: a read ahead asks the
    // system again only where it would run past it (the file may have grown),
    // so a long upload is not a size query per block it reads.
    qint64 knownSize = -1;
};

constexpr qint64 kReadAhead = 256 * 1024;

// How much one read from the file takes for blocks of LENGTH: whole blocks,
// so that the last one of a read ahead never reaches into the next.
qint64 readAheadFor(qint64 length)
{
    return std::max<qint64>(1, kReadAhead / length) * length;
}

void retireAhead(OpenFile &open)
{
    open.knownSize = -1;
    if (open.ahead.capacity() >= kReadAhead / 2) { // a read ahead, not a short tail
        std::move(open.spent.begin() + 1, open.spent.end(), open.spent.begin());
        open.spent.back() = std::move(open.ahead);
    }
    open.ahead = QByteArray();
}

QByteArray aheadStorage(OpenFile &open, qint64 size)
{
    for (QByteArray &kept : open.spent) {
        if (!kept.isNull() && kept.isDetached() && kept.capacity() >= size) {
            QByteArray bytes = std::exchange(kept, QByteArray());
            bytes.resize(size);
            return bytes;
        }
    }
    return QByteArray(size, Qt::Uninitialized);
}

// The table lives in the shared host library, so every control and host of
// a thread sees the same numbers; each thread has its own, so that sessions
// in two threads never take or close each other's numbers.
std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> &table()
{
    thread_local std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> files;
    return files;
}

[[noreturn]] void raise(int number, const QString &text)
{
    throw RuntimeError(number, text);
}

[[noreturn]] void raiseBadNumber()
{
    raise(ErrBadFileNumber, QStringLiteral("Bad file name or number"));
}

[[noreturn]] void raiseBadMode()
{
    raise(ErrBadFileMode, QStringLiteral("Bad file mode"));
}

[[noreturn]] void raiseAccess()
{
    raise(ErrPathFileAccess, QStringLiteral("Path/File access error"));
}

// A system call that failed with err, raised with the system's own words
// beside the error's usual text: a full disk (or quota, or the file size
// limit) as 61, anything else as 75, so that "Permission denied" or "Read-only
// file system" is never told as a missing file.
[[noreturn]] void raiseSystemError(int err)
{
    if (err == 0)
        raiseAccess();
    const QString words = QStringLiteral(" (") + qt_error_string(err) + QLatin1Char(')');
    if (err == ENOSPC || err == EDQUOT || err == EFBIG)
        raise(ErrDiskFull, QStringLiteral("Disk full") + words);
    raise(ErrPathFileAccess, QStringLiteral("Path/File access error") + words);
}

// Why path cannot be looked at, when that is not that it (or a folder on the
// way) is missing: 0 when it can, or is missing.
int lookupError(const QString &path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return 0;
    return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
}

void checkNumber(int fileNumber)
{
    if (fileNumber < 1 || fileNumber > kMaxFileNumber)
        raiseBadNumber();
}

OpenFile &entry(int fileNumber)
{
    checkNumber(fileNumber);
    OpenFile *open = table()[std::size_t(fileNumber)].get();
    if (!open)
        raiseBadNumber();
    return *open;
}

OpenFile &entry(int fileNumber, Mode a, Mode b)
{
    OpenFile &open = entry(fileNumber);
    if (open.mode != a && open.mode != b)
        raiseBadMode();
    return open;
}

// Turns a failed open (err: its errno) into the error a user can act on.
[[noreturn]] void raiseOpenFailure(const QString &path, const QFile &file, int err)
{
    // Only a missing file or folder is told as missing; any other failure
    // carries the system's words.
    if (err != 0 && err != ENOENT && err != ENOTDIR)
        raiseSystemError(err);
    const QFileInfo info(path);
    if (!info.absoluteDir().exists())
        raise(ErrPathNotFound, QStringLiteral("Path not found"));
    if (info.isDir())
        raiseAccess();
    if (file.error() == QFileDevice::OpenError && !info.exists())
        raise(ErrFileNotFound, QStringLiteral("File not found"));
    raiseAccess();
}

void open(int fileNumber, const QString &path, Mode mode)
{
    checkNumber(fileNumber);
    if (table()[std::size_t(fileNumber)])
        raise(ErrFileAlreadyOpen, QStringLiteral("File already open"));
    if (path.isEmpty())
        raiseBadNumber();
    if (mode == Mode::Input && !QFileInfo(path).isFile()) {
        if (const int err = lookupError(path))
            raiseSystemError(err);
        if (!QFileInfo(path).absoluteDir().exists())
            raise(ErrPathNotFound, QStringLiteral("Path not found"));
        raise(ErrFileNotFound, QStringLiteral("File not found"));
    }
    if (QFileInfo(path).isDir())
        raiseAccess();

    auto open = std::make_unique<OpenFile>();
    open->mode = mode;
    open->file.setFileName(path);
    bool ok = false;
    errno = 0;
    switch (mode) {
    case Mode::Output:
        // Unbuffered: large blocks go straight to the system, and a failed
        // write shows at once instead of at close.
        ok = open->file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        break;
    case Mode::Input:
        ok = open->file.open(QIODevice::ReadOnly);
        break;
    case Mode::Binary:
        ok = open->file.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
        // A file we may only read (an upload source) still opens.
        if (!ok && QFileInfo(path).isFile())
            ok = open->file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        break;
    }
    if (!ok)
        raiseOpenFailure(path, open->file, errno);
    table()[std::size_t(fileNumber)] = std::move(open);
}

void writeAll(QIODevice &file, const char *data, qint64 size)
{
    if (size == 0)
        return;
    errno = 0;
    const qint64 written = file.write(data, size);
    if (written != size) {
        // A write past the file size limit (ulimit -f, with SIGXFSZ ignored)
        // fails with EFBIG: no room for the file either.
        const int err = errno;
        const auto *device = qobject_cast<QFileDevice *>(&file);
        if (device && device->error() == QFileDevice::ResourceError && err != EFBIG
            && err != EDQUOT)
            raiseSystemError(ENOSPC);
        raiseSystemError(err);
    }
}

// LENGTH bytes of BYTES from OFFSET that share its storage instead of copying
// it (an upload takes every block of a read-ahead this way). Like a raw-data
// array the slice need not end in a '\0'; writing to it copies it first.
QByteArray sharedSlice(const QByteArray &bytes, qint64 offset, qint64 length)
{
    if (offset == 0 && length == bytes.size())
        return bytes;
    // data_ptr() only hands out the pointer; copying it adds a reference.
    QByteArray::DataPointer slice = const_cast<QByteArray &>(bytes).data_ptr();
    if (!slice.d_ptr())
        return bytes.mid(offset, length); // raw data: no storage to share
    slice.ptr += offset;
    slice.size = length;
    return QByteArray(std::move(slice));
}

void seekTo(QIODevice &file, qint64 position)
{
    if (position < 1)
        raise(ErrBadRecordNumber, QStringLiteral("Bad record number"));
    // A sequential device (a pipe) only goes on where it is.
    if (file.isSequential() ? file.pos() != position - 1 : !file.seek(position - 1))
        raiseAccess();
}

bool isFieldBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Consumes a line end at the current position: LF, CR LF or a lone CR.
bool takeLineEnd(QFile &file, char c)
{
    if (c == '\n')
        return true;
    if (c == '\r') {
        char next;
        if (file.peek(&next, 1) == 1 && next == '\n')
            file.getChar(&next);
        return true;
    }
    return false;
}

} // namespace

int FreeFileNumber()
{
    for (int n = 1; n <= kMaxFileNumber; ++n) {
        if (!table()[std::size_t(n)])
            return n;
    }
    raise(ErrTooManyFiles, QStringLiteral("Too many files"));
}

void OpenForOutput(int fileNumber, const QString &path)
{
    open(fileNumber, path, Mode::Output);
}

void OpenForInput(int fileNumber, const QString &path)
{
    open(fileNumber, path, Mode::Input);
}

void OpenForBinary(int fileNumber, const QString &path)
{
    open(fileNumber, path, Mode::Binary);
}

void OpenDevice(int fileNumber, QIODevice *device)
{
    if (fileNumber < 1 || fileNumber > kMaxFileNumber)
        raise(ErrBadFileNumber, QStringLiteral("Bad file name or number"));
    if (table()[std::size_t(fileNumber)])
        raise(ErrFileAlreadyOpen, QStringLiteral("File already open"));
    if (!device || !device->isOpen())
        raise(ErrFileNotFound, QStringLiteral("File not found"));
    auto open = std::make_unique<OpenFile>();
    open->mode = Mode::Binary;
    open->io = device;
    open->external = true;
    table()[std::size_t(fileNumber)] = std::move(open);
}

QIODevice *DeviceOf(int fileNumber)
{
    return entry(fileNumber).io;
}

bool IsOpen(int fileNumber)
{
    return fileNumber >= 1 && fileNumber <= kMaxFileNumber && table()[std::size_t(fileNumber)];
}

void CloseFile(int fileNumber)
{
    if (!IsOpen(fileNumber))
        return;
    std::unique_ptr<OpenFile> open = std::move(table()[std::size_t(fileNumber)]);
    if (open->external)
        return;
    errno = 0;
    const bool flushed = open->mode == Mode::Input || open->file.flush();
    const int err = errno;
    open->file.close();
    if (!flushed)
        raiseSystemError(err);
}

void WriteText(int fileNumber, const QByteArray &bytes)
{
    OpenFile &open = entry(fileNumber, Mode::Output, Mode::Binary);
    retireAhead(open);
    writeAll(*open.io, bytes.constData(), bytes.size());
}

void WriteText(int fileNumber, const QString &text)
{
    WriteText(fileNumber, text.toLatin1());
}

QByteArray ReadBlock(int fileNumber, qint64 position, qint64 length)
{
    OpenFile &open = entry(fileNumber, Mode::Binary, Mode::Binary);
    if (length < 0)
        raise(ErrInvalidCall, QStringLiteral("Invalid procedure call or argument"));
    if (position < 1)
        raise(ErrBadRecordNumber, QStringLiteral("Bad record number"));
    const qint64 offset = position - 1;
    if (length == 0)
        return {};
    if (offset >= open.aheadStart && offset + length <= open.aheadStart + open.ahead.size())
        return sharedSlice(open.ahead, offset - open.aheadStart, length);
    // Outside what was read ahead (or running past the end of the file): read
    // again from the file, so a block at the end gives the bytes up to the end.
    const qint64 knownSize = open.knownSize;
    retireAhead(open);
    // A read that follows the previous one needs no seek.
    if (open.io->pos() != offset)
        seekTo(*open.io, position);
    const qint64 wanted = readAheadFor(length);
    open.knownSize = knownSize >= offset + wanted ? knownSize : open.io->size();
    const qint64 available = std::max<qint64>(0, open.knownSize - offset);
    if (available == 0)
        return {};
    QByteArray bytes = aheadStorage(open, std::min(wanted, available));
    errno = 0;
    const qint64 got = open.io->read(bytes.data(), bytes.size());
    if (got < 0)
        raiseSystemError(errno);
    if (got < bytes.size())
        open.knownSize = -1; // the file became shorter
    bytes.resize(got);
    if (bytes.size() <= length)
        return bytes;
    open.ahead = bytes;
    open.aheadStart = offset;
    return sharedSlice(open.ahead, 0, length);
}

void WriteBlock(int fileNumber, qint64 position, const QByteArray &bytes)
{
    OpenFile &open = entry(fileNumber, Mode::Binary, Mode::Binary);
    retireAhead(open);
    seekTo(*open.io, position);
    writeAll(*open.io, bytes.constData(), bytes.size());
}

QString ReadField(int fileNumber)
{
    OpenFile &open = entry(fileNumber, Mode::Input, Mode::Input);
    QFile &file = open.file;
    if (file.atEnd())
        raise(ErrInputPastEnd, QStringLiteral("Input past end of file"));

    char c = 0;
    bool have = file.getChar(&c);
    while (have && isFieldBlank(c))
        have = file.getChar(&c);
    if (!have)
        return {};

    QByteArray field;
    if (c == '"') {
        while ((have = file.getChar(&c)) && c != '"')
            field.append(c);
        // What follows the closing quote, up to the separator, is not part
        // of the field.
        while (have && (have = file.getChar(&c))) {
            if (c == ',' || takeLineEnd(file, c))
                break;
        }
        return QString::fromLatin1(field);
    }
    while (have) {
        if (c == ',' || takeLineEnd(file, c))
            break;
        field.append(c);
        have = file.getChar(&c);
    }
    return QString::fromLatin1(field);
}

bool AtEndOfFile(int fileNumber)
{
    return entry(fileNumber).file.atEnd();
}

void DeleteFile(const QString &path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || info.isDir()) {
        if (!path.isEmpty() && !info.absoluteDir().exists())
            raise(ErrPathNotFound, QStringLiteral("Path not found"));
        raise(ErrFileNotFound, QStringLiteral("File not found"));
    }
    errno = 0;
    if (!QFile::remove(path))
        raiseSystemError(errno);
}

qint64 FileLength(const QString &path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        raise(ErrFileNotFound, QStringLiteral("File not found"));
    return info.size();
}

qint64 OpenFileLength(int fileNumber)
{
    return entry(fileNumber).io->size();
}

QFile *FileOf(int fileNumber)
{
    return &entry(fileNumber).file;
}

} // namespace host
