// SPDX-License-Identifier: Apache-2.0
// Opening what was planned below a folder: links planted in place of a file
// or of a folder on the way are refused and nothing outside is touched; a
// FIFO is refused at once instead of blocking the open; a rename replaces a
// link rather than writing through it.
#include "trees/localfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using trees::LocalFolder;

// Each test gets its own temporary directory holding two siblings: the tree handed to LocalFolder,
// and a folder beside it with one file of known bytes. Anything that escapes the tree shows up as
// a change in that second folder.
class LocalFolderTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString root;
    QString outside;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.filePath(QStringLiteral("out"));
        outside = dir.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/sub")));
        ASSERT_TRUE(QDir().mkpath(outside));
        write(outside + QStringLiteral("/victim"), "precious");
    }
    // A failed ASSERT returns from this helper only; the calling test records the failure but
    // carries on. The bytes reach the disk when f closes at the end of the scope.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // An unopenable file yields a marker instead of empty bytes, so it can't pass for a file that
    // exists but was emptied.
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // symlink() fails if something already exists at the second path, so a test must clear that
    // spot first.
    void link(const QString &target, const QString &at)
    {
        ASSERT_EQ(
            ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    }
};

TEST_F(LocalFolderTest, APlantedFileLinkIsRefusedForEveryUse)
{
    link(outside + QStringLiteral("/victim"), root + QStringLiteral("/sub/b.txt"));
    auto folder = LocalFolder::open(root);
    ASSERT_TRUE(folder);
    for (LocalFolder::Mode mode :
        {LocalFolder::Mode::Read, LocalFolder::Mode::Write, LocalFolder::Mode::Create}) {
        QString why;
        EXPECT_EQ(folder->openFile("sub/b.txt", mode, &why), nullptr);
        EXPECT_TRUE(why.contains(QStringLiteral("is a symbolic link now"))) << why.toStdString();
    }
    QString why;
    // Taken before setTime, which reports success on a link. Second 1000 lies in 1970, far from
    // the time of the freshly written victim, so a stamp that followed the link would be noticed.
    const QDateTime old = QFileInfo(outside + QStringLiteral("/victim")).lastModified();
    EXPECT_TRUE(folder->setTime("sub/b.txt", QDateTime::fromSecsSinceEpoch(1000, Qt::UTC), &why))
        << why.toStdString();
    EXPECT_EQ(QFileInfo(outside + QStringLiteral("/victim")).lastModified(), old);
    EXPECT_EQ(read(outside + QStringLiteral("/victim")), QByteArray("precious"));
}

TEST_F(LocalFolderTest, AFolderTurnedIntoALinkLeadsNowhere)
{
    ASSERT_TRUE(QDir(root + QStringLiteral("/sub")).removeRecursively());
    link(outside, root + QStringLiteral("/sub"));
    auto folder = LocalFolder::open(root);
    ASSERT_TRUE(folder);
    QString why;
    EXPECT_EQ(folder->openFile("sub/victim", LocalFolder::Mode::Write, &why), nullptr);
    EXPECT_TRUE(why.contains(QStringLiteral("symbolic link"))) << why.toStdString();
    // Here the last name doesn't exist and only the parent is a link, so the refusal has to come
    // from walking the path, not from examining its end.
    EXPECT_EQ(folder->openFile("sub/new.txt", LocalFolder::Mode::Create, &why), nullptr);
    EXPECT_FALSE(folder->makeFolder("sub/deeper", &why));
    EXPECT_FALSE(folder->removeFile("sub/victim", &why));
    EXPECT_FALSE(folder->folder("sub", &why));
    // One exact listing covers three calls: new.txt and deeper were not created, and victim was
    // not removed.
    EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList {QStringLiteral("victim")});
    EXPECT_EQ(read(outside + QStringLiteral("/victim")), QByteArray("precious"));
}

TEST_F(LocalFolderTest, AFifoIsRefusedWithoutBlocking)
{
    // Nothing opens the other end of this pipe, so an ordinary blocking open would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/sub/pipe")).constData(), 0600), 0);
    auto folder = LocalFolder::open(root);
    ASSERT_TRUE(folder);
    for (LocalFolder::Mode mode : {LocalFolder::Mode::Read, LocalFolder::Mode::Write}) {
        QString why;
        EXPECT_EQ(folder->openFile("sub/pipe", mode, &why), nullptr);
        EXPECT_TRUE(why.contains(QStringLiteral("FIFO"))) << why.toStdString();
    }
    EXPECT_EQ(folder->entry("sub/pipe").kind, LocalFolder::Kind::Other);
}

TEST_F(LocalFolderTest, ATemporaryRenamedOverALinkReplacesTheLink)
{
    link(outside + QStringLiteral("/victim"), root + QStringLiteral("/sub/b.txt"));
    auto folder = LocalFolder::open(root);
    ASSERT_TRUE(folder);
    QByteArray temporary;
    QString why;
    // The name comes back relative to the opened folder, the form rename takes, and lies in the
    // target's own directory.
    auto file = folder->createTemporary("sub/b.txt", temporary, &why);
    ASSERT_TRUE(file) << why.toStdString();
    EXPECT_TRUE(temporary.startsWith("sub/.b.txt.")) << temporary.constData();
    file->write("fresh");
    // Stamped after the write, since writing moves the modification time. 86400 is one day after
    // the epoch and is expected to outlast both the close and the rename.
    EXPECT_TRUE(LocalFolder::setTime(*file, QDateTime::fromSecsSinceEpoch(86400, Qt::UTC)));
    // Closes the file so that its content is complete before it takes the final name.
    file.reset();
    ASSERT_TRUE(folder->rename(temporary, "sub/b.txt", &why)) << why.toStdString();
    const QFileInfo now(root + QStringLiteral("/sub/b.txt"));
    // Needed beside the content check: read() follows links, so "fresh" alone would also appear if
    // the bytes had gone through the link into victim.
    EXPECT_FALSE(now.isSymLink());
    EXPECT_EQ(read(now.filePath()), QByteArray("fresh"));
    EXPECT_EQ(now.lastModified().toUTC().toSecsSinceEpoch(), 86400);
    EXPECT_EQ(read(outside + QStringLiteral("/victim")), QByteArray("precious"));
}

TEST_F(LocalFolderTest, PathsThatLeaveTheFolderAreRefused)
{
    auto folder = LocalFolder::open(root);
    ASSERT_TRUE(folder);
    // From out, the first two paths both resolve to the real victim, the second by stepping into
    // sub and then up twice. The others are an empty path and one with an empty component.
    for (const QByteArray path : {"../outside/victim", "sub/../../outside/victim", "", "sub//x"}) {
        QString why;
        EXPECT_EQ(folder->openFile(path, LocalFolder::Mode::Write, &why), nullptr)
            << path.constData();
        EXPECT_FALSE(why.isEmpty()) << path.constData();
    }
    EXPECT_EQ(read(outside + QStringLiteral("/victim")), QByteArray("precious"));
}

} // namespace
