// Server text on the terminal: what a hostile server puts in its replies is
// shown, never obeyed.
#include "clirun.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using clirun::Result;

namespace {

// A server that logs anyone in and answers every other command with what
// `answer` gives for its line (a whole reply, CR LF included).
class AnsweringServer
{
public:
    explicit AnsweringServer(std::function<QByteArray(const QByteArray &)> answer)
        : m_answer(std::move(answer))
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = m_listener.nextPendingConnection()) {
                s->write("220 ready\r\n");
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    while (s->canReadLine())
                        s->write(replyTo(s->readLine().trimmed()));
                });
            }
        });
    }
    quint16 port() const { return m_listener.serverPort(); }

private:
    QByteArray replyTo(const QByteArray &line)
    {
        const QByteArray verb = line.split(' ').first().toUpper();
        if (verb == "USER")
            return "331 password please\r\n";
        if (verb == "PASS")
            return "230 logged in\r\n";
        if (verb == "PWD")
            return "257 \"/\" is the folder\r\n";
        if (verb == "QUIT")
            return "221 bye\r\n";
        return m_answer(line);
    }

    QTcpServer m_listener;
    std::function<QByteArray(const QByteArray &)> m_answer;
};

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
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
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
