// SPDX-License-Identifier: Apache-2.0
// Server text on the terminal: what a hostile server puts in its replies is
// shown, never obeyed.
#include "answeringserver.h"
#include "clirun.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using clirun::Result;

namespace {

struct EscapeCase
{
    const char *name;
    QStringList options;
};

class ServerTextOnTheTerminal : public ::testing::TestWithParam<EscapeCase>
{
};

// A refusal that would set the window title, clear the screen and print a
// false success in red (C0 escapes, a UTF-8 C1 CSI, a lone C1 byte) is shown
// escaped in the error line and in --verbose, never obeyed.
TEST_P(ServerTextOnTheTerminal, ControlCharactersAreShownEscaped)
{
    AnsweringServer server([](const QByteArray &line) -> QByteArray {
        if (line.startsWith("DELE"))
            return "550 \x1b]0;owned\x07\x1b[2J\xc2\x9b"
                   "31mdone\x9b"
                   "0m\x7f\r\n";
        return "250 ok\r\n";
    });
    QTemporaryDir work;
    clirun::Run run;
    run.args = GetParam().options
        + QStringList {"rm", QStringLiteral("ftp://u@127.0.0.1:%1/f.bin").arg(server.port())};
    run.password = QStringLiteral("pw");
    run.workDir = work.path();
    run.timeoutMs = 60000;
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, 8) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("550 \\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B31mdone\\x9B0m\\x7F")))
        << r.err.toStdString();
    for (const QChar c : r.err) {
        const ushort u = c.unicode();
        ASSERT_FALSE((u < 0x20 && u != '\n') || (u >= 0x7f && u <= 0x9f))
            << "control character " << u << " in: " << r.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Client, ServerTextOnTheTerminal,
    ::testing::Values(EscapeCase {"ErrorLine", {}}, EscapeCase {"Verbose", {"--verbose"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
