// SPDX-License-Identifier: Apache-2.0
// A download the server refuses for good: the local file is as it was, and
// no advice to resume it follows.
#include "answeringserver.h"
#include "clirun.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using clirun::Result;

namespace {

struct RefusedCase
{
    const char *name;
    QByteArray before; // the local file's bytes before the run; null: no file
};

class RefusedDownload : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(RefusedDownload, LeavesTheFileAndGivesNoResumeAdvice)
{
    // SIZE tells 1000 bytes, then RETR is refused: no data ever comes.
    AnsweringServer server([](const QByteArray &line) -> QByteArray {
        const QByteArray verb = line.split(' ').first().toUpper();
        if (verb == "SIZE")
            return "213 1000\r\n";
        if (verb == "RETR")
            return "550 Permission denied.\r\n";
        if (verb == "TYPE" || verb == "PORT" || verb == "EPRT")
            return "200 ok\r\n";
        if (verb == "CWD")
            return "250 ok\r\n";
        return "502 not here\r\n";
    });
    QTemporaryDir work;
    const QString local = work.filePath("f.bin");
    const RefusedCase &c = GetParam();
    if (!c.before.isNull()) {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.before);
    }
    clirun::Run run;
    run.args = QStringList {"--active", "get",
        QStringLiteral("ftp://u@127.0.0.1:%1/f.bin").arg(server.port()), "-o", local};
    run.password = QStringLiteral("pw");
    run.workDir = work.path();
    run.timeoutMs = 60000;
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("550")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("-c resumes it")) << r.err.toStdString();
    if (!c.before.isNull()) {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), c.before);
        EXPECT_FALSE(r.err.contains("incomplete")) << r.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Client, RefusedDownload,
    ::testing::Values(RefusedCase {"NoLocalFile", QByteArray()},
        RefusedCase {"ExistingLocalFile", QByteArray("nineteen bytes here")}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
