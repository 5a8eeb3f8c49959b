// SPDX-License-Identifier: Apache-2.0
// Named sites of the config file: SITE:PATH stands for the site's URL with
// its options, `ferrow sites` lists them, and a config that holds a password
// or cannot be read is refused with its line.
#include "clirun.h"

#include "fixtures/realservers.h"
#include "sites.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

// Each test gets its own temporary folder, which is both the client's working directory and the
// home of its config. A test calls config() first and ferrow() after it, since the client finds
// the file through XDG_CONFIG_HOME.
class ClientSites : public ::testing::Test
{
protected:
    QTemporaryDir work;
    // WriteOnly truncates, so each call replaces the whole config and a test can call it in a
    // loop. The file is closed when f goes out of scope, before any client run. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    void config(const QByteArray &text)
    {
        ASSERT_TRUE(QDir().mkpath(work.filePath("config/ferrow")));
        QFile f(work.filePath("config/ferrow/config"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    clirun::Result ferrow(const QStringList &args, const QString &password = QString())
    {
        clirun::Run run;
        run.args = args;
        run.password = password;
        run.workDir = work.path();
        run.env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath("config"));
        return clirun::RunCliProgram(run);
    }
};

TEST_F(ClientSites, ASiteStandsForItsUrlAndOptions)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {2000});
    ASSERT_TRUE(QDir().mkpath(server.localPath("/upload/site")));
    ASSERT_TRUE(server.addFile("upload/site/a.txt", "from the site"));
    // The log's path is quoted inside the options because its name holds a space; unquoted it
    // would be split in two.
    config("# test sites\n[mine]\nurl = " + clirun::Url(server, "/upload/site/").toUtf8()
        + "\noptions = --quiet --log \"" + work.filePath("site log.txt").toUtf8() + "\"\n");

    clirun::Result r = ferrow({"get", "mine:a.txt", "-o", "a.txt"}, server.password());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile got(work.filePath("a.txt"));
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll(), QByteArray("from the site"));
    // The site's options applied: its log was written.
    EXPECT_TRUE(QFile::exists(work.filePath("site log.txt")));

    // With nothing after the colon the site's own folder is listed; a.txt is the one file put
    // there, so the output can be compared whole.
    r = ferrow({"ls", "-1", "mine:"}, server.password());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "a.txt\n");

    r = ferrow({"sites"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("mine\t" + clirun::Url(server, "/upload/site/")))
        << r.out.toStdString();
    // A word that is no site stays what it was: here a URL the parser refuses.
    r = ferrow({"get", "other:a.txt"}, server.password());
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
}

TEST_F(ClientSites, ConfigsThatCannotBeUsedAreRefusedWithTheirLine)
{
    const struct
    {
        QByteArray text;
        const char *said;
    } cases[] = {
        {"[a]\nurl = ftp://h/\npassword = secret\n", "line 3: passwords do not go in the config"},
        {"url = ftp://h/\n", "line 1: url comes before any [site]"},
        {"[a]\nurl = http://h/\n", "line 2: url must be an ftp:// or ftps:// URL"},
        {"[a]\nurl = ftp://h/\n[a]\nurl = ftp://g/\n", "line 3: the site a is named twice"},
        {"[a]\noptions = --quiet\n", "the site a has no url"},
        {"[a]\nurl = ftp://h/\noptions = \"--log x\n", "line 3: an unclosed quote"},
    };
    for (const auto &c : cases) {
        config(c.text);
        const clirun::Result r = ferrow({"get", "a:f"});
        EXPECT_EQ(r.exitCode, 2) << c.text.constData();
        // Exit code 2 is not enough: an unknown site gives it too, as other:a.txt does above. The
        // text shows which rule refused the config.
        EXPECT_TRUE(r.err.contains(QLatin1String(c.said))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("secret"));
    }
}

} // namespace
