// SPDX-License-Identifier: Apache-2.0
// The trace of an element's State under the logging category "host.socket":
// silent by default; at debug level one line per change, by name, in the
// order the changes happen.

#include "socket_support.h"

#include "fixtures/scriptedftpserver.h"
#include "host/winsock.h"

#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <gtest/gtest.h>

using host::SocketElement;
using host::Winsock;
using sockettest::PumpUntil;
using sockettest::Recorder;

namespace {

// Collects the lines of "host.socket" while it lives.
class TraceCapture
{
public:
    explicit TraceCapture(bool enable)
    {
        if (enable)
            QLoggingCategory::setFilterRules(QStringLiteral("host.socket.debug=true"));
        // A Qt message handler is a plain function with no user data, so this static pointer leads
        // it to the live capture. It is set before the handler goes in, and there is room for one
        // capture at a time.
        s_lines = &lines;
        m_previous = qInstallMessageHandler(&TraceCapture::handle);
    }
    ~TraceCapture()
    {
        // The handler goes back first, so no message can reach handle() once the pointer is
        // cleared. The empty rules then drop the debug rule, which would otherwise stay on for the
        // tests that follow in this process.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        // Messages of other categories are dropped while a capture lives; they are not passed on
        // to the previous handler.
        if (s_lines && context.category && qstrcmp(context.category, "host.socket") == 0)
            *s_lines << message;
    }
    static inline QStringList *s_lines = nullptr;
    QtMessageHandler m_previous = nullptr;
};

struct TraceCase
{
    const char *name;
    // Drives the array; returns false when it hung.
    std::function<bool(Winsock &, Recorder &)> run;
    // Compared as a whole list, so a missing, extra or swapped line fails the case.
    QStringList trace;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const TraceCase &c, std::ostream *os)
{
    *os << c.name;
}

bool ConnectThenPeerCloses(Winsock &ws, Recorder &rec)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return false;
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(server.serverPort());
    ws[0].Connect();
    // Both sides are waited for: the element can report its connect before the server's event loop
    // has taken the connection, and nextPendingConnection() would then return null.
    if (!PumpUntil(
            [&] { return rec.has(QStringLiteral("Connect 0")) && server.hasPendingConnections(); }))
        return false;
    QTcpSocket *peer = server.nextPendingConnection();
    peer->close();
    if (!PumpUntil([&] { return rec.has(QStringLiteral("Close 0")); }))
        return false;
    // The peer's close only brings the element to "peer closing"; this call makes the fourth line,
    // "peer closing -> closed".
    ws[0].Close();
    return true;
}

bool RefusedByName(Winsock &ws, Recorder &rec)
{
    // However many addresses the name has, trying the next one is no change.
    ws[0].SetRemoteHost(QStringLiteral("localhost"));
    ws[0].SetRemotePort(fixtures::UnusedLoopbackPort());
    ws[0].Connect();
    return PumpUntil([&] { return rec.has(QStringLiteral("Error 0 10061")); });
}

bool ListenAcceptClose(Winsock &ws, Recorder &rec)
{
    // Element 1 takes the accepted connection so that element 0 can go on listening, which is why
    // the trace holds lines for two elements.
    ws.Load(1);
    ws[0].Listen(QStringLiteral("127.0.0.1"));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, quint16(ws[0].LocalPort()));
    if (!PumpUntil([&] { return rec.lastRequest != 0; }))
        return false;
    ws[1].Accept(rec.lastRequest);
    // The order of these two closes fixes the last two lines of the expected trace: element 1
    // first, then the listener.
    ws[1].Close();
    ws[0].Close();
    return true;
}

const TraceCase kTraceCases[] = {
    {"ConnectThenPeerCloses", ConnectThenPeerCloses,
        {QStringLiteral("element 0: closed -> connecting"),
            QStringLiteral("element 0: connecting -> connected"),
            QStringLiteral("element 0: connected -> peer closing"),
            QStringLiteral("element 0: peer closing -> closed")}},
    {"RefusedByName", RefusedByName,
        {QStringLiteral("element 0: closed -> resolving host"),
            QStringLiteral("element 0: resolving host -> host resolved"),
            QStringLiteral("element 0: host resolved -> connecting"),
            QStringLiteral("element 0: connecting -> error")}},
    {"ListenAcceptClose", ListenAcceptClose,
        {QStringLiteral("element 0: closed -> listening"),
            QStringLiteral("element 1: closed -> connected"),
            QStringLiteral("element 1: connected -> closed"),
            QStringLiteral("element 0: listening -> closed")}},
};

class SocketStateTrace : public ::testing::TestWithParam<TraceCase>
{
};

TEST_P(SocketStateTrace, NamesEveryChangeInOrder)
{
    const TraceCase &c = GetParam();
    Winsock ws;
    Recorder rec(ws);
    // Declared last and so destroyed first: changes made while the Winsock is torn down are not
    // captured.
    TraceCapture capture(true);
    ASSERT_TRUE(c.run(ws, rec));
    EXPECT_EQ(capture.lines, c.trace);
}

TEST_P(SocketStateTrace, IsSilentByDefault)
{
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        GTEST_SKIP() << "QT_LOGGING_RULES decides what is traced";
    Winsock ws;
    Recorder rec(ws);
    TraceCapture capture(false);
    // The run has to succeed, since a case that stopped early could leave the trace empty without
    // showing that changes go unlogged.
    ASSERT_TRUE(GetParam().run(ws, rec));
    EXPECT_TRUE(capture.lines.isEmpty()) << capture.lines.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, SocketStateTrace, ::testing::ValuesIn(kTraceCases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
