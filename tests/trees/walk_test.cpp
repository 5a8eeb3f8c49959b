// SPDX-License-Identifier: Apache-2.0
// Walks of what a hostile server might list, through a source that answers
// from a table: the safety rules, links, loops and depth.
#include "trees/trees.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using ferrow::EntryKind;
using ferrow::RemoteEntry;

// Drives trees::WalkRemote with listings from a table and trees::WalkLocal with a real temporary
// folder. entry() builds one listed item and TableSource answers the walk's requests from its maps
// while counting them, so a test can check both the nodes found and how far the walk went. paths()
// reduces a walk to its paths in order, which most of the order checks compare. The remote tests
// cover refused names, links, endless nesting, failed listings and time requests; the local ones
// cover order, links and special files.
RemoteEntry entry(const QByteArray &name, EntryKind kind, const QByteArray &unique = {})
{
    RemoteEntry e;
    e.name = name;
    e.kind = kind;
    // Other kinds get -1, so that no size is claimed for a folder or link.
    e.size = kind == EntryKind::File ? 4 : -1;
    e.unique = unique;
    return e;
}

// Folders by path; a folder not in the table lists what `every` lists (a
// folder that holds itself without end), or fails when `every` is empty.
class TableSource : public trees::RemoteSource
{
public:
    // Keys are paths relative to the walked root, without a leading slash; the root itself is the
    // empty key.
    QHash<QByteArray, QList<RemoteEntry>> folders;
    QList<RemoteEntry> every;
    // Counts failed listings too, which lets a test bound how often the walk asked.
    int listings = 0;
    QHash<QByteArray, QDateTime> times;

    bool list(const QByteArray &path, QList<RemoteEntry> &entries, QString &why) override
    {
        ++listings;
        // Tested with contains(), so a folder entered with an empty list counts as listed and
        // empty, not as absent.
        if (folders.contains(path)) {
            entries = folders.value(path);
            return true;
        }
        if (every.isEmpty()) {
            why = QStringLiteral("550 no such folder");
            return false;
        }
        entries = every;
        return true;
    }
    // A path without an entry yields an invalid QDateTime.
    QDateTime exactTime(const QByteArray &path) override { return times.value(path); }
};

QStringList paths(const trees::Walk &walk)
{
    QStringList out;
    for (const trees::Node &n : walk.nodes)
        out << QString::fromUtf8(n.path);
    return out;
}

// A refused name does not fail the walk: its neighbours are still walked, and each refusal is
// recorded in listing order. The second "ok" is refused as a duplicate, while "." and ".." appear
// in neither list.
TEST(RemoteWalk, HostileNamesAreRefusedAndCounted)
{
    TableSource source;
    source.folders[""] = {entry(".", EntryKind::Folder), entry("..", EntryKind::Folder),
        entry("../x", EntryKind::File), entry("/etc/passwd", EntryKind::File),
        entry("a/b", EntryKind::Folder), entry(QByteArray("n\0l", 3), EntryKind::File),
        entry("line\nbreak", EntryKind::File), entry("ok", EntryKind::File),
        entry("ok", EntryKind::File), entry("sub", EntryKind::Folder)};
    source.folders["sub"] = {entry("..", EntryKind::Folder), entry("inner", EntryKind::File)};
    const trees::Walk walk = trees::WalkRemote(source);
    EXPECT_TRUE(walk.ok()) << walk.failure.toStdString();
    EXPECT_EQ(paths(walk), (QStringList {"ok", "sub", "sub/inner"}));
    QStringList refused;
    for (const trees::Refusal &r : walk.refused)
        refused << trees::ShownPath(r.path);
    EXPECT_EQ(
        refused, (QStringList {"../x", "/etc/passwd", "a/b", "n\\x00l", "line\\x0Abreak", "ok"}));
}

TEST(RemoteWalk, LinksAreReportedNotFollowed)
{
    TableSource source;
    RemoteEntry link = entry("up", EntryKind::Link);
    link.linkTarget = "..";
    source.folders[""] = {link, entry("f", EntryKind::File)};
    const trees::Walk walk = trees::WalkRemote(source);
    ASSERT_TRUE(walk.ok());
    ASSERT_EQ(walk.nodes.size(), 2);
    EXPECT_EQ(walk.nodes[0].kind, trees::NodeKind::Link);
    EXPECT_EQ(walk.nodes[0].linkTarget, QByteArray(".."));
    // One listing, that of the root: the link's target was not asked for.
    EXPECT_EQ(source.listings, 1);
}

TEST(RemoteWalk, AFolderThatHoldsItselfEndsAtTheDepthLimit)
{
    TableSource source;
    // With no folders entered, every path including the root gives this same list, so the nesting
    // has no end of its own and only the walk's limit can stop it.
    source.every = {entry("again", EntryKind::Folder), entry("f", EntryKind::File)};
    const trees::Walk walk = trees::WalkRemote(source);
    EXPECT_FALSE(walk.ok());
    EXPECT_NE(walk.failure.indexOf(QLatin1String("deeper than 64 levels")), -1)
        << walk.failure.toStdString();
    // Each level costs one listing, and the root adds one to the permitted depth.
    EXPECT_LE(source.listings, trees::MaxDepth + 1);
}

TEST(RemoteWalk, AFolderWithTheSameUniqueFactEndsTheWalk)
{
    TableSource source;
    // The root's listing shows "self" for the first time. Listing "self" shows the same unique
    // value again, which must stop the walk after two listings, long before the depth limit.
    source.every = {entry("self", EntryKind::Folder, "dev1.ino7")};
    const trees::Walk walk = trees::WalkRemote(source);
    EXPECT_FALSE(walk.ok());
    EXPECT_NE(walk.failure.indexOf(QLatin1String("walked before")), -1)
        << walk.failure.toStdString();
    EXPECT_LE(source.listings, 2);
}

TEST(RemoteWalk, AFolderThatCannotBeListedEndsTheWalk)
{
    TableSource source;
    // "gone" is named by the root but has no list of its own, and every is empty, so list() fails
    // with the 550 text that the walk's failure must quote.
    source.folders[""] = {entry("gone", EntryKind::Folder)};
    const trees::Walk walk = trees::WalkRemote(source);
    EXPECT_FALSE(walk.ok());
    EXPECT_NE(walk.failure.indexOf(QLatin1String("cannot list gone: 550")), -1)
        << walk.failure.toStdString();
}

TEST(RemoteWalk, ExactTimesAreAskedForInexactFilesOnly)
{
    TableSource source;
    RemoteEntry exact = entry("exact", EntryKind::File);
    exact.modified = QDateTime(QDate(2020, 1, 1), QTime(1, 2, 3), Qt::UTC);
    exact.exactTime = true;
    RemoteEntry rough = entry("rough", EntryKind::File);
    rough.modified = QDateTime(QDate(2020, 1, 1), QTime(1, 2, 0), Qt::UTC);
    source.folders[""] = {exact, rough};
    source.times["rough"] = QDateTime(QDate(2020, 1, 1), QTime(1, 2, 44), Qt::UTC);
    // A decoy: if the walk asked for the time of a file whose time is already exact, 1999 would
    // replace 2020 and the first comparison below would fail.
    source.times["exact"] = QDateTime(QDate(1999, 1, 1), QTime(0, 0, 0), Qt::UTC);
    trees::RemoteWalkOptions options;
    options.exactTimes = true;
    const trees::Walk walk = trees::WalkRemote(source, options);
    ASSERT_EQ(walk.nodes.size(), 2);
    EXPECT_EQ(walk.nodes[0].modified, exact.modified);
    EXPECT_EQ(walk.nodes[1].modified, source.times["rough"]);
    EXPECT_TRUE(walk.nodes[1].exactTime);
}

TEST(LocalWalk, FoldersBeforeTheirFilesAndLinksNotFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("a/empty")));
    QFile f(root.filePath(QStringLiteral("a/one")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    // The link points back at the walked folder, so following it would lead round in a circle.
    ASSERT_TRUE(QFile::link(dir.path(), root.filePath(QStringLiteral("a/loop"))));
    const trees::Walk walk = trees::WalkLocal(dir.path());
    ASSERT_TRUE(walk.ok()) << walk.failure.toStdString();
    // The indexes 2 and 3 below rely on this order.
    EXPECT_EQ(paths(walk), (QStringList {"a", "a/empty", "a/loop", "a/one"}));
    EXPECT_EQ(walk.nodes[2].kind, trees::NodeKind::Link);
    EXPECT_EQ(walk.nodes[3].size, 3);
}

// A FIFO and a socket are nodes of their own, saying what they are, so that
// the plan can skip them with a warning instead of opening them.
TEST(LocalWalk, FifosAndSocketsAreReportedAsWhatTheyAre)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("sub")));
    // Opening this FIFO for reading in the usual blocking way would hang the test, since nothing
    // writes to it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath("sub/p")).constData(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(root.filePath("s"));
    // Strictly less, so at least one zero byte of the cleared address remains after the path to
    // end it.
    ASSERT_LT(size_t(socketPath.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    // bind() is what creates the socket's entry in the folder; no listen() or connection is needed
    // for the walk to see it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const trees::Walk walk = trees::WalkLocal(dir.path());
    ::close(sock);
    ASSERT_TRUE(walk.ok()) << walk.failure.toStdString();
    EXPECT_EQ(paths(walk), (QStringList {"s", "sub", "sub/p"}));
    EXPECT_EQ(walk.nodes[0].kind, trees::NodeKind::Other);
    EXPECT_EQ(walk.nodes[0].what.toStdString(), "a socket");
    EXPECT_EQ(walk.nodes[2].kind, trees::NodeKind::Other);
    EXPECT_EQ(walk.nodes[2].what.toStdString(), "a FIFO");
}

} // namespace
