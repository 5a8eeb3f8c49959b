// SPDX-License-Identifier: Apache-2.0
// A remote walk through a session against pyftpdlib, whose FEAT lists UTF8:
// names beyond ASCII are listed and sent back as their own bytes in every
// names mode.
#include "trees/trees.h"

#include "ferrow/core/session.h"
#include "fixtures/realservers.h"

#include <QBuffer>
#include <QDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

// Runs one round trip once for each names mode of a session: create a file with a non-ASCII name
// on a real FTP server, walk the server, then fetch the file by the path the walk reported. The
// session must be connected before SessionSource walks through it, and the same session then does
// the download. The walk's byte paths are compared with the bytes used to create the file, so a
// mode that altered them would fail before the fetch.
class Names : public ::testing::TestWithParam<ferrow::Session::Names>
{
};

TEST_P(Names, AWalkListsAndFetchesNamesBeyondAscii)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    const QByteArray folder = QStringLiteral("Übersicht dé").toUtf8();
    const QByteArray file = QStringLiteral("prüfung ß.txt").toUtf8();
    ASSERT_TRUE(QDir().mkpath(QString::fromUtf8(server.rawLocalPath("/" + folder))));
    ASSERT_TRUE(server.addFileWithRawName(folder + '/' + file, "bytes beyond ascii"));

    ferrow::Session session;
    session.setHost(server.host());
    session.setPort(server.port());
    session.setUser(server.user());
    session.setPassword(server.password());
    session.setNames(GetParam());
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(connect->waitForFinished()) << connect->result().text.toStdString();
    // Auto is expected to end up with UTF-8 as well, so only Latin1 gives false.
    EXPECT_EQ(session.usesUtf8Names(), GetParam() != ferrow::Session::Names::Latin1);

    trees::SessionSource source(session, QStringLiteral("/"));
    const trees::Walk walk = trees::WalkRemote(source);
    ASSERT_TRUE(walk.ok()) << walk.failure.toStdString();
    EXPECT_TRUE(walk.refused.isEmpty());
    QList<QByteArray> paths;
    for (const trees::Node &node : walk.nodes)
        paths << node.path;
    EXPECT_TRUE(paths.contains(folder));
    // Fatal, unlike the check above: without the listed path there is nothing to fetch.
    ASSERT_TRUE(paths.contains(folder + '/' + file));

    // The remote path of the listed bytes fetches that very file.
    const QString remote = source.remotePath(folder + '/' + file);
    // Splits at the last slash, as get() takes folder and name separately: "/d/f" gives "/d" and
    // "f".
    const QString dir = remote.section(QLatin1Char('/'), 0, -2);
    const QString name = remote.section(QLatin1Char('/'), -1);
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    ferrow::Job *get = session.get(dir, name, &target);
    ASSERT_TRUE(get->waitForFinished()) << get->result().text.toStdString();
    EXPECT_EQ(target.data(), QByteArray("bytes beyond ascii"));
}

INSTANTIATE_TEST_SUITE_P(Modes, Names,
    ::testing::Values(
        ferrow::Session::Names::Latin1, ferrow::Session::Names::Utf8, ferrow::Session::Names::Auto),
    [](const auto &info) {
        // Auto leaves the switch and uses the final return, so the lambda returns a name on every
        // path.
        switch (info.param) {
        case ferrow::Session::Names::Latin1:
            return std::string("Latin1");
        case ferrow::Session::Names::Utf8:
            return std::string("Utf8");
        case ferrow::Session::Names::Auto:
            break;
        }
        return std::string("Auto");
    });

} // namespace
