// SPDX-License-Identifier: Apache-2.0
// Line ends of --ascii transfers: CR LF on the wire, LF on the local disk.
#include "lineends.h"

#include "trees/localfolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <sys/stat.h>

namespace cli {

namespace {

// Converts line ends block by block, with a flag telling whether the previous byte was a CR, so
// that a CR LF pair split between two blocks is still recognised. One direction fills a temporary
// copy that the caller reads; the other writes a temporary beside the file and renames it over the
// original once its writes and flush have succeeded. Each file starts with the flag false and
// passes the same variable through its blocks.
constexpr qint64 kBlock = 256 * 1024;

bool writeAll(QIODevice &to, const QByteArray &bytes)
{
    return bytes.isEmpty() || to.write(bytes) == bytes.size();
}

} // namespace

// A CR is held back in cr until the next byte decides its fate: "a\r" then "\nb" gives "a" then
// "\nb", while "\rx" comes out unchanged. A CR still held when the input ends is left to the
// caller to write.
QByteArray CrlfToLf(const QByteArray &block, bool &cr)
{
    QByteArray out;
    out.reserve(block.size() + 1);
    for (const char c : block) {
        if (cr && c != '\n')
            out += '\r'; // a CR alone stays
        cr = c == '\r';
        if (!cr)
            out += c;
    }
    return out;
}

QByteArray LfToCrlf(const QByteArray &block, bool &cr)
{
    QByteArray out;
    out.reserve(block.size() + block.size() / 32 + 1);
    for (const char c : block) {
        // With cr carried over, a block ending in CR followed by one starting with LF gains no
        // second CR.
        if (c == '\n' && !cr)
            out += '\r';
        out += c;
        cr = c == '\r';
    }
    return out;
}

std::unique_ptr<QTemporaryFile> NetworkLineEnds(QIODevice &source, QString &why)
{
    auto copy = std::make_unique<QTemporaryFile>(
        QDir::tempPath() + QStringLiteral("/ferrow-ascii-XXXXXX"));
    if (!copy->open()) {
        why = QStringLiteral("cannot create a temporary file in %1: %2")
                  .arg(QDir::tempPath(), copy->errorString());
        return nullptr;
    }
    if (!source.isSequential())
        source.seek(0);
    bool cr = false;
    while (!source.atEnd()) {
        const QByteArray block = source.read(kBlock);
        // An empty block at the end just finishes the copy; an empty block before the end is a
        // read error.
        if (block.isEmpty() && source.atEnd())
            break;
        if (block.isEmpty()) {
            why = QStringLiteral("cannot read the local file: %1").arg(source.errorString());
            return nullptr;
        }
        if (!writeAll(*copy, LfToCrlf(block, cr))) {
            why = QStringLiteral("cannot write %1: %2").arg(copy->fileName(), copy->errorString());
            return nullptr;
        }
    }
    // Rewound so that the caller reads the copy from its first byte.
    if (!copy->flush() || !copy->seek(0)) {
        why = QStringLiteral("cannot write %1: %2").arg(copy->fileName(), copy->errorString());
        return nullptr;
    }
    return copy;
}

bool UnixLineEnds(const trees::LocalFolder &folder, const QByteArray &name, QString &why)
{
    if (folder.entry(name).kind != trees::LocalFolder::Kind::File)
        return true; // a device or a pipe took the bytes as they came
    auto in = folder.openFile(name, trees::LocalFolder::Mode::Read, &why);
    if (!in)
        return false;
    QByteArray temporary;
    auto out = folder.createTemporary(name, temporary, &why);
    if (!out)
        return false;
    bool cr = false;
    bool ok = true;
    while (ok && !in->atEnd()) {
        const QByteArray block = in->read(kBlock);
        if (block.isEmpty())
            break;
        ok = writeAll(*out, CrlfToLf(block, cr));
    }
    // CrlfToLf still holds a CR that ends the file; without this write that last byte would be
    // lost.
    if (ok && cr)
        ok = writeAll(*out, QByteArray(1, '\r'));
    struct stat st = {};
    if (ok && ::fstat(in->handle(), &st) == 0) {
        ::fchmod(out->handle(), st.st_mode & 07777);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out->handle(), times);
    }
    ok = ok && out->flush();
    if (!ok) {
        why = QStringLiteral("%1: %2").arg(folder.shown(name), out->errorString());
        out.reset();
        folder.removeFile(temporary);
        return false;
    }
    out.reset();
    if (!folder.rename(temporary, name, &why)) {
        folder.removeFile(temporary);
        return false;
    }
    return true;
}

} // namespace cli
