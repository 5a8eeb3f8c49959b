// SPDX-License-Identifier: Apache-2.0
// Server text on the terminal: what a hostile server puts in its replies is
// shown, never obeyed.
#include "answeringserver.h"
#include "clirun.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using clirun::Result;

namespace {

// Runs the client in a fresh empty folder, with the password "pw".
Result RunInEmptyFolder(const QStringList &args)
{
    QTemporaryDir work;
    clirun::Run run;
    run.args = args;
    run.password = QStringLiteral("pw");
    run.workDir = work.path();
    run.timeoutMs = 60000;
    return clirun::RunCliProgram(run);
}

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
    const Result r = RunInEmptyFolder(GetParam().options
        + QStringList {"rm", QStringLiteral("ftp://u@127.0.0.1:%1/f.bin").arg(server.port())});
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

namespace {

struct SizeCase
{
    const char *name;
    QByteArray reply; // to SIZE
    int exitCode;
    const char *out; // stdout, or what stderr holds when it fails
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.reply.constData();
}

class SizeReplies : public ::testing::TestWithParam<SizeCase>
{
};

// size prints the 64-bit size the server tells, and a reply that is no size
// fails with the protocol status and the server's words; never a 0.
TEST_P(SizeReplies, PrintTheSizeOrFailWithTheServersWords)
{
    const SizeCase &c = GetParam();
    AnsweringServer server([&c](const QByteArray &line) -> QByteArray {
        if (line.startsWith("SIZE"))
            return c.reply + "\r\n";
        if (line.startsWith("TYPE"))
            return "200 ok\r\n";
        if (line.startsWith("CWD"))
            return "250 ok\r\n";
        return "502 not here\r\n";
    });
    const Result r = RunInEmptyFolder(
        QStringList {"size", QStringLiteral("ftp://u@127.0.0.1:%1/f.bin").arg(server.port())});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    if (c.exitCode == 0)
        EXPECT_EQ(r.out, QString::fromLatin1(c.out)) << r.err.toStdString();
    else
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.out))) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Client, SizeReplies,
    ::testing::Values(SizeCase {"FiveGiB", "213 5368709120", 0, "5368709120\n"},
        SizeCase {"Empty", "213 0", 0, "0\n"}, SizeCase {"Letters", "213 abc", 7, "213 abc"},
        SizeCase {"Negative", "213 -5", 7, "213 -5"},
        SizeCase {"Huge", "213 99999999999999999999", 7, "213 99999999999999999999"},
        SizeCase {"Refused", "550 no such file", 8, "550 no such file"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A reply that no command wants (a code outside 1xx to 5xx) fails the
// command with the server's own words, as a refusal does.
TEST(ServerWords, AReplyOfNoKnownCodeIsShownAsTheServerSaidIt)
{
    AnsweringServer server([](const QByteArray &line) -> QByteArray {
        if (line.startsWith("CWD"))
            return "999 nonsense from the server\r\n";
        return "502 not here\r\n";
    });
    const Result r = RunInEmptyFolder(
        QStringList {"get", QStringLiteral("ftp://u@127.0.0.1:%1/dir/f.bin").arg(server.port())});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("999 nonsense from the server")) << r.err.toStdString();
}

} // namespace

namespace {

// A PASV reply that makes no sense, after a refused EPSV, is told in its own
// words, not in those of the EPSV refusal that had the same code.
TEST(ServerWords, ABadPasvReplyIsToldAsItself)
{
    AnsweringServer server([](const QByteArray &line) -> QByteArray {
        if (line.startsWith("EPSV"))
            return "500 EPSV not understood\r\n";
        if (line.startsWith("PASV"))
            return "227 Entering Passive Mode (garbage)\r\n";
        if (line.startsWith("TYPE"))
            return "200 ok\r\n";
        if (line.startsWith("CWD"))
            return "250 ok\r\n";
        if (line.startsWith("SIZE"))
            return "213 10\r\n";
        return "502 not here\r\n";
    });
    const Result r = RunInEmptyFolder(QStringList {
        "--retry", "0", "get", QStringLiteral("ftp://u@127.0.0.1:%1/f.bin").arg(server.port())});
    EXPECT_EQ(r.exitCode, 7) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("227 Entering Passive Mode (garbage)")) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("EPSV not understood")) << r.err.toStdString();
}

} // namespace
