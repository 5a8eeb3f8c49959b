// SPDX-License-Identifier: Apache-2.0
// --log FILE: every command and reply and every message of a run, each with
// its time, appended to a file only the user may read; the password never.
#include "clirun.h"

#include "fixtures/realservers.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using fixtures::RealFtpServer;

TEST(ClientLog, TranscriptAndMessagesWithTimesPasswordMasked)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, QList<qint64> {1000});
    QTemporaryDir work;
    const QString log = work.filePath(QStringLiteral("ferrow.log"));
    auto ferrow = [&](const QStringList &args) {
        clirun::Run run;
        run.args = QStringList {QStringLiteral("--quiet"), QStringLiteral("--log"), log} + args;
        run.password = server.password();
        run.workDir = work.path();
        return clirun::RunCliProgram(run);
    };
    clirun::Result r
        = ferrow({"get", clirun::Url(server, "/" + RealFtpServer::SampleName(1000)), "-o", "x"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Nothing of the transcript on the terminal without --verbose.
    EXPECT_FALSE(r.err.contains("RETR")) << r.err.toStdString();
    r = ferrow({"get", clirun::Url(server, "/missing.bin")});
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();

    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_EQ(QFileInfo(log).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    for (const char *expected : {"> USER ", "> PASS ****", "> RETR ", "< 226", "exit status 0",
             "missing.bin", "exit status 8"})
        EXPECT_TRUE(text.contains(QLatin1String(expected))) << expected << "\n"
                                                            << text.toStdString();
    EXPECT_FALSE(text.contains(server.password())) << text.toStdString();
    const QRegularExpression stamped(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();

    // A log that cannot be opened stops the run before it connects.
    clirun::Run bad;
    bad.args = QStringList {"--log", "/nonexistent-folder/x.log", "get",
        clirun::Url(server, "/" + RealFtpServer::SampleName(1000))};
    bad.password = server.password();
    bad.workDir = work.path();
    r = clirun::RunCliProgram(bad);
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("cannot open the log file")) << r.err.toStdString();
}

} // namespace
