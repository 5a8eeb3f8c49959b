// SPDX-License-Identifier: Apache-2.0
// Walking a local folder: links are reported, never followed; FIFOs,
// sockets and devices are reported, never opened.
#include "trees.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace trees {

namespace {

// What an entry that is neither file, folder nor link is, for messages;
// empty when it is gone.
QString otherKind(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

struct LocalWalker
{
    Walk walk;

    // false once the walk has failed
    bool folder(const QString &dir, const QByteArray &prefix, int depth)
    {
        const QFileInfoList entries = QDir(dir).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        if (!QDir(dir).isReadable()) {
            walk.failure = QStringLiteral("cannot read the local folder %1").arg(dir);
            return false;
        }
        for (const QFileInfo &info : entries) {
            const QByteArray name = QFile::encodeName(info.fileName());
            const QByteArray path = prefix.isEmpty() ? name : prefix + '/' + name;
            QString why;
            const NameVerdict verdict = CheckName(name, &why);
            if (verdict == NameVerdict::Skip)
                continue;
            if (verdict == NameVerdict::Refuse) {
                walk.refused << Refusal {path, why};
                continue;
            }
            Node node;
            node.path = path;
            node.modified = info.lastModified().toUTC();
            node.exactTime = true;
            if (info.isSymLink()) {
                node.kind = NodeKind::Link;
                node.linkTarget = QFile::encodeName(info.symLinkTarget());
                walk.nodes << node;
            } else if (info.isDir()) {
                if (depth + 1 > MaxDepth) {
                    walk.failure = QStringLiteral("the tree is deeper than %1 levels at %2")
                                       .arg(MaxDepth)
                                       .arg(ShownPath(path));
                    return false;
                }
                node.kind = NodeKind::Folder;
                walk.nodes << node;
                if (!folder(info.filePath(), path, depth + 1))
                    return false;
            } else if (info.isFile()) {
                node.kind = NodeKind::File;
                node.size = info.size();
                walk.nodes << node;
            } else {
                // No file to copy, and opening one may block for good (a
                // FIFO) or act on hardware: the plan skips it with a warning.
                node.kind = NodeKind::Other;
                node.what = otherKind(info.filePath());
                if (!node.what.isEmpty())
                    walk.nodes << node;
            }
        }
        return true;
    }
};

} // namespace

Walk WalkLocal(const QString &root)
{
    LocalWalker walker;
    const QFileInfo info(root);
    // isDir is also true for a link to a folder, hence the second test.
    if (!info.isDir() || info.isSymLink()) {
        walker.walk.failure = QStringLiteral("%1 is not a local folder").arg(root);
        return walker.walk;
    }
    // The result can be ignored because a failure is already recorded in the walk.
    walker.folder(root, QByteArray(), 0);
    return walker.walk;
}

} // namespace trees
