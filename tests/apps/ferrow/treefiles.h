// SPDX-License-Identifier: Apache-2.0
#pragma once

// Trees on disk for the tree tests: files with given times, and a listing of
// a tree (folders, sizes, checksums, times) to compare two of them.

#include "fixtures/scriptedftpserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <string>
#include <utime.h>

namespace treefiles {

inline void writeFile(const QString &path, const QByteArray &bytes, qint64 mtime)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    struct utimbuf times = {time_t(mtime), time_t(mtime)};
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
}

// Every entry under root: "d path" or "f path size sha mtime" (times only
// when asked), sorted.
inline QStringList describe(const QString &root, bool times)
{
    QStringList out;
    QDirIterator it(
        root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = QDir(root).relativeFilePath(info.filePath());
        if (info.isDir()) {
            out << QStringLiteral("d ") + rel;
            continue;
        }
        QFile f(info.filePath());
        f.open(QIODevice::ReadOnly);
        QString line
            = QStringLiteral("f %1 %2 %3")
                  .arg(rel)
                  .arg(info.size())
                  .arg(QString::fromLatin1(
                      QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex()));
        if (times)
            line += QLatin1Char(' ') + QString::number(info.lastModified().toSecsSinceEpoch());
        out << line;
    }
    out.sort();
    return out;
}

inline std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

constexpr qint64 kTime = 1600000000; // 2020-09-13

// Nested and empty folders, names with spaces and beyond ASCII, a zero-byte
// file and one of a few MiB.
inline void makeTree(const QString &root)
{
    writeFile(root + "/top.txt", "top\n", kTime);
    writeFile(root + "/zero", QByteArray(), kTime + 10);
    writeFile(root + "/a/b/c/deep.txt", "deep\n", kTime + 20);
    writeFile(root + "/with space/n\xc3\xa4me \xe2\x82\xac.dat", QByteArray(777, 'x'), kTime + 30);
    writeFile(root + "/big/few.bin", fixtures::PatternBytes(0, 3 * 1024 * 1024 + 17), kTime + 40);
    QDir().mkpath(root + "/empty");
    QDir().mkpath(root + "/a/empty inner");
}

} // namespace treefiles
