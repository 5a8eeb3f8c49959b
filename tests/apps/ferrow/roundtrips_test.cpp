// SPDX-License-Identifier: Apache-2.0
// The commands a tree costs: put -r and get -r of 300 files in ten folders
// over four connections, counted in the --verbose transcript against
// pyftpdlib (MLSD) and vsftpd (LIST). One CWD per folder and connection, one
// PWD per connection, no SIZE (the walk told the sizes), and MDTM only where
// the listing's time is not exact, once per file moved, on its connection,
// before its RETR.
#include "clirun.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "treefiles.h"

#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using fixtures::RealFtpServer;

namespace {

using clirun::Result;
using namespace treefiles;

constexpr int kFolders = 10;
constexpr int kFiles = 300;
constexpr int kConnections = 4;

// One command of the transcript: the connection's mark ("[2]") and the line.
struct Sent
{
    QString connection;
    QString verb;
    QString argument;
};

QList<Sent> SentCommands(const QString &err)
{
    static const QRegularExpression line(QStringLiteral("^(\\[\\d+\\] )?> (\\S+) ?(.*)$"));
    QList<Sent> out;
    for (const QString &l : err.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            out << Sent {m.captured(1).trimmed(), m.captured(2).toUpper(), m.captured(3)};
    }
    return out;
}

int Count(const QList<Sent> &sent, const char *verb)
{
    return int(std::count_if(sent.cbegin(), sent.cend(),
        [verb](const Sent &s) { return s.verb == QLatin1String(verb); }));
}

struct Counts
{
    int cwd, pwd, size, mdtm, logins;
};

Counts CountsOf(const QList<Sent> &sent)
{
    return {Count(sent, "CWD"), Count(sent, "PWD"), Count(sent, "SIZE"), Count(sent, "MDTM"),
        Count(sent, "PASS")};
}

class TreeRoundTrips : public testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    bool machineListings() const { return GetParam() == RealFtpServer::Kind::Pyftpdlib; }
};

TEST_P(TreeRoundTrips, CommandsPerFolderAndConnectionNotPerFile)
{
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    const QString src = work.filePath("src");
    for (int i = 0; i < kFiles; ++i)
        writeFile(src + QStringLiteral("/d%1/f%2.dat").arg(i % kFolders).arg(i),
            fixtures::PatternBytes(i, 200 + i), kTime + i);
    const QString url = clirun::Url(server, "/upload/tree/");
    auto run = [&](const QStringList &args) {
        clirun::Run r;
        r.args = QStringList {"--verbose", "-j", QString::number(kConnections)} + args;
        r.password = server.password();
        r.workDir = work.path();
        return clirun::RunCliProgram(r);
    };

    // Up: one CWD per folder and connection (and one for the root, to see
    // whether it is there), one PWD per connection, nothing else asked.
    Result r = run({"put", "-r", src, url});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QList<Sent> sent = SentCommands(r.err);
    Counts c = CountsOf(sent);
    EXPECT_EQ(c.logins, kConnections + 1); // the walk's and the transfers'
    EXPECT_LE(c.cwd, kFolders * kConnections + 1);
    EXPECT_LE(c.pwd, c.logins);
    EXPECT_EQ(c.size, 0);
    EXPECT_EQ(c.mdtm, 0);
    EXPECT_EQ(Count(sent, "STOR"), kFiles);

    // Down: the walk lists each folder (LIST after a CWD to it); the files
    // then cost one CWD per folder and connection and no SIZE.
    r = run({"get", "-r", url, "-o", work.filePath("back")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(joined(describe(work.filePath("back"), false)), joined(describe(src, false)));
    sent = SentCommands(r.err);
    c = CountsOf(sent);
    const int listings = Count(sent, "MLSD") + Count(sent, "LIST");
    EXPECT_EQ(listings, kFolders + 1);
    const int walkCwd = machineListings() ? 0 : listings;
    EXPECT_LE(c.cwd, walkCwd + kFolders * kConnections);
    EXPECT_LE(c.pwd, c.logins);
    EXPECT_EQ(c.size, 0);
    EXPECT_EQ(Count(sent, "RETR"), kFiles);
    if (machineListings()) {
        EXPECT_EQ(c.mdtm, 0);
        return;
    }
    // LIST tells no exact time: each file's MDTM once, on the connection
    // that moves it, before its RETR there.
    EXPECT_EQ(c.mdtm, kFiles);
    QHash<QString, QString> timeAsked; // connection: the file whose MDTM went last
    for (const Sent &s : std::as_const(sent)) {
        if (s.verb == QLatin1String("MDTM")) {
            timeAsked[s.connection] = s.argument;
        } else if (s.verb == QLatin1String("RETR")) {
            EXPECT_EQ(timeAsked.value(s.connection).toStdString(), s.argument.toStdString())
                << s.connection.toStdString();
            timeAsked.remove(s.connection);
        }
    }
    // Each copy has its server file's time.
    EXPECT_EQ(joined(describe(work.filePath("back"), true)),
        joined(describe(server.localPath("/upload/tree"), true)));
}

INSTANTIATE_TEST_SUITE_P(Servers, TreeRoundTrips,
    testing::Values(RealFtpServer::Kind::Pyftpdlib, RealFtpServer::Kind::Vsftpd),
    [](const testing::TestParamInfo<RealFtpServer::Kind> &info) {
        return std::string(
            info.param == RealFtpServer::Kind::Pyftpdlib ? "pyftpdlib_MLSD" : "vsftpd_LIST");
    });

} // namespace
