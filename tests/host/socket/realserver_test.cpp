// SPDX-License-Identifier: Apache-2.0
// The socket array against real FTP servers: a login on element 0 and an
// active-mode download on element 1, the way the engine drives them.

#include "socket_support.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "host/winsock.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using fixtures::RealFtpServer;
using host::SocketElement;
using host::Winsock;
using sockettest::PumpUntil;
using sockettest::Recorder;

namespace {

class WinsockRealServer : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    // Bytes of the control connection not yet taken as a reply.
    QByteArray control;
    QString lastReply; // shown when a step fails

    // Waits for a complete final reply line ("ddd text" CR LF) and returns its code.
    int awaitReply(Winsock &ws)
    {
        static const QRegularExpression finalLine(QStringLiteral("(?:^|\\n)(\\d{3}) [^\\n]*\\n"));
        int code = 0;
        PumpUntil([&] {
            control += ws[0].GetData();
            const auto m = finalLine.match(QString::fromLatin1(control));
            if (!m.hasMatch())
                return false;
            code = m.captured(1).toInt();
            lastReply = QString::fromLatin1(control.left(m.capturedEnd()));
            control.remove(0, m.capturedEnd());
            return true;
        });
        return code;
    }
    int command(Winsock &ws, const QString &line)
    {
        ws[0].SendData(line + QStringLiteral("\r\n"));
        return awaitReply(ws);
    }
};

TEST_P(WinsockRealServer, LoginAndActiveDownload)
{
    const qint64 size = 700 * 1024 + 5;
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server, {size});

    Winsock ws;
    Recorder rec(ws);
    ws[0].SetRemoteHost(server.host());
    ws[0].SetRemotePort(server.port());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return ws[0].State() == SocketElement::StateConnected; }));
    ASSERT_EQ(awaitReply(ws), 220);
    ASSERT_EQ(command(ws, QStringLiteral("USER ") + server.user()), 331);
    ASSERT_EQ(command(ws, QStringLiteral("PASS ") + server.password()), 230)
        << lastReply.toStdString();
    ASSERT_EQ(command(ws, QStringLiteral("TYPE I")), 200);

    // Some servers connect to the data port as soon as PORT is answered.
    QString requester;
    rec.onRequest = [&](int i, qint32 id) {
        requester = ws.PendingPeerAddress(id);
        ws[i].Close();
        ws[i].Accept(id);
    };
    QByteArray got;
    rec.onData = [&](int i, qint32) {
        if (i == 1)
            got += ws[1].GetData();
    };
    ws.Load(1);
    ws[1].Listen(ws[0].LocalIP());
    const qint32 port = ws[1].LocalPort();
    QString address = ws[1].LocalIP();
    address.replace(QLatin1Char('.'), QLatin1Char(','));
    const QString arg = QStringLiteral("%1,%2,%3").arg(address).arg(port / 256).arg(port % 256);
    ASSERT_EQ(command(ws, QStringLiteral("PORT ") + arg), 200);

    const int opened = command(ws, QStringLiteral("RETR ") + RealFtpServer::SampleName(size));
    ASSERT_TRUE(opened == 150 || opened == 125) << opened;
    ASSERT_TRUE(PumpUntil([&] { return ws[1].State() == SocketElement::StatePeerClosing; }))
        << ws[1].State();
    got += ws[1].GetData();
    EXPECT_EQ(requester, ws[0].RemoteHostIP());
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(got == fixtures::PatternBytes(0, size));
    EXPECT_EQ(awaitReply(ws), 226);
    ws[1].Close();
    ws.Unload(1);
    ws[0].SendData(QByteArray("QUIT\r\n"));
    ws[0].Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, WinsockRealServer,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

} // namespace
