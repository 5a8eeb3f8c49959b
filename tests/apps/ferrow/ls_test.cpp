// SPDX-License-Identifier: Apache-2.0
// ls in each form against pyftpdlib (MLSD) and vsftpd (LIST): the server's
// lines with LF ends, names only, one JSON object an entry, a file's own
// entry, and a whole tree.
#include "clirun.h"

#include "fixtures/realservers.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

class ClientListing : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    QTemporaryDir work;

    void SetUp() override
    {
        FIXTURES_START_SERVER(server);
        ASSERT_TRUE(QDir().mkpath(server.localPath(QStringLiteral("/upload/lsdir/sub"))));
        ASSERT_TRUE(server.addFile(QStringLiteral("upload/lsdir/a.txt"), "hello"));
        ASSERT_TRUE(server.addFile(QStringLiteral("upload/lsdir/sub/b.bin"), "abc"));
    }
    clirun::Result ferrow(const QStringList &args)
    {
        clirun::Run run;
        run.args = QStringList {QStringLiteral("--quiet")} + args;
        run.password = server.password();
        run.workDir = work.path();
        return clirun::RunCliProgram(run);
    }
    QString url(const QString &path) const { return clirun::Url(server, path); }
    static QStringList lines(const QString &out)
    {
        QStringList l = out.split(QLatin1Char('\n'));
        l.removeAll(QString());
        return l;
    }
    static QSet<QString> lineSet(const QString &out)
    {
        const QStringList l = lines(out);
        return QSet<QString>(l.begin(), l.end());
    }
    static QHash<QString, QJsonObject> objects(const QString &out)
    {
        QHash<QString, QJsonObject> byName;
        for (const QString &line : lines(out)) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
            const QJsonObject o = doc.object();
            byName.insert(o.value(QStringLiteral("path"))
                              .toString(o.value(QStringLiteral("name")).toString()),
                o);
        }
        return byName;
    }
};

TEST_P(ClientListing, EachForm)
{
    // The server's lines, with LF line ends.
    clirun::Result r = ferrow({"ls", url("/upload/lsdir/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(r.outBytes.contains('\r')) << r.outBytes.toHex().toStdString();
    EXPECT_TRUE(r.out.contains("a.txt") && r.out.contains("sub")) << r.out.toStdString();

    r = ferrow({"ls", "-1", url("/upload/lsdir/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(lineSet(r.out), QSet<QString>({"a.txt", "sub"})) << r.out.toStdString();

    r = ferrow({"ls", "--json", url("/upload/lsdir/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const auto entries = objects(r.out);
    ASSERT_EQ(entries.size(), 2) << r.out.toStdString();
    const QJsonObject a = entries.value("a.txt"), sub = entries.value("sub");
    EXPECT_EQ(a.value("type").toString(), "file");
    EXPECT_EQ(a.value("size").toInt(), 5);
    EXPECT_TRUE(a.value("time").toString().endsWith('Z')) << r.out.toStdString();
    EXPECT_FALSE(a.value("permissions").toString().isEmpty()) << r.out.toStdString();
    EXPECT_EQ(sub.value("type").toString(), "folder");
    // MLSD times are exact; LIST times are to the minute at best.
    EXPECT_EQ(a.value("exact_time").toBool(), GetParam() == RealFtpServer::Kind::Pyftpdlib);

    // A URL that names a file lists that file.
    r = ferrow({"ls", url("/upload/lsdir/a.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_EQ(lines(r.out).size(), 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("a.txt"));
    r = ferrow({"ls", "--json", url("/upload/lsdir/a.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(objects(r.out).value("a.txt").value("size").toInt(), 5) << r.out.toStdString();
    r = ferrow({"ls", url("/upload/lsdir/missing.txt")});
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();

    // The tree, folders before what they hold.
    r = ferrow({"ls", "-r", url("/upload/lsdir/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(lineSet(r.out), QSet<QString>({"a.txt", "sub/", "sub/b.bin"})) << r.out.toStdString();
    EXPECT_LT(lines(r.out).indexOf("sub/"), lines(r.out).indexOf("sub/b.bin"));
    r = ferrow({"ls", "-r", "--json", url("/upload/lsdir/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(objects(r.out).value("sub/b.bin").value("size").toInt(), 3) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientListing,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

} // namespace
