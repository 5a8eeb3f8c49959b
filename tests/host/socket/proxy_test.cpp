// SPDX-License-Identifier: Apache-2.0
// Socket elements through a SOCKS5 proxy and an HTTP proxy's CONNECT tunnel
// (the test's own proxy, fixtures/tunnelproxy.h): what the server sends right
// behind the proxy's reply, the address the element reports, the refusals,
// and an application proxy that never applies unasked.

#include "socket_support.h"

#include "fixtures/tunnelproxy.h"
#include "host/runtimeerror.h"
#include "host/winsock.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

using fixtures::TunnelProxy;
using host::SocketElement;
using host::Winsock;
using sockettest::PumpUntil;
using sockettest::Recorder;

namespace {

// Greets every connection at once, then echoes what it receives.
struct GreetingEcho
{
    QTcpServer server;
    explicit GreetingEcho(const QHostAddress &address)
    {
        server.setProxy(QNetworkProxy::NoProxy);
        server.listen(address, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            s->write("220 hello\r\n");
            QObject::connect(s, &QIODevice::readyRead, s, [s] { s->write(s->readAll()); });
        });
    }
};

QNetworkProxy ProxyOf(const TunnelProxy &proxy, TunnelProxy::Kind kind, bool namesThere,
    const QString &user = QString(), const QString &password = QString())
{
    QNetworkProxy p(
        kind == TunnelProxy::Kind::Socks5 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy,
        proxy.host(), proxy.port(), user, password);
    p.setCapabilities(namesThere
            ? QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability
            : QNetworkProxy::TunnelingCapability);
    return p;
}

struct TunnelCase
{
    const char *name;
    TunnelProxy::Kind kind;
    const char *serverAddress;
    const char *remoteHost;
    bool namesThere; // the proxy looks the name up
    bool login;
    const char *asked; // the target the proxy sees, %1 the port
    int addressType; // SOCKS5's, 0 for HTTP
    const char *reported; // RemoteHostIP
};

const TunnelCase kTunnels[] = {
    {"Socks5IPv4", TunnelProxy::Kind::Socks5, "127.0.0.1", "127.0.0.1", false, false,
        "127.0.0.1:%1", 1, "127.0.0.1"},
    {"Socks5IPv6", TunnelProxy::Kind::Socks5, "::1", "::1", false, false, "[::1]:%1", 4, "::1"},
    {"Socks5NameResolvedHere", TunnelProxy::Kind::Socks5, "127.0.0.1", "localhost", false, false,
        "", 0, ""},
    {"Socks5NameSentAsIs", TunnelProxy::Kind::Socks5, "127.0.0.1", "localhost", true, false,
        "localhost:%1", 3, "localhost"},
    {"Socks5WithLogin", TunnelProxy::Kind::Socks5, "127.0.0.1", "127.0.0.1", false, true,
        "127.0.0.1:%1", 1, "127.0.0.1"},
    {"HttpIPv4", TunnelProxy::Kind::HttpConnect, "127.0.0.1", "127.0.0.1", true, false,
        "127.0.0.1:%1", 0, "127.0.0.1"},
    {"HttpIPv6", TunnelProxy::Kind::HttpConnect, "::1", "::1", true, false, "[::1]:%1", 0, "::1"},
    {"HttpName", TunnelProxy::Kind::HttpConnect, "127.0.0.1", "localhost", true, true,
        "localhost:%1", 0, "localhost"},
};

void PrintTo(const TunnelCase &c, std::ostream *os)
{
    *os << c.name;
}

class WinsockTunnel : public testing::TestWithParam<TunnelCase>
{
};

} // namespace

// The greeting travels in the proxy's last segment, behind its reply: it
// is still reported, the element names the server (not the proxy) as its
// peer, and its descriptor is the connection itself.
TEST_P(WinsockTunnel, CarriesBothWaysAndNamesTheServer)
{
    const TunnelCase &c = GetParam();
    GreetingEcho echo {QHostAddress(QString::fromLatin1(c.serverAddress))};
    ASSERT_TRUE(echo.server.isListening()) << "no " << c.serverAddress << " here";
    TunnelProxy proxy(c.kind);
    if (c.login)
        proxy.requireLogin(QStringLiteral("u1"), QStringLiteral("p:w@d"));
    ASSERT_TRUE(proxy.start());

    Winsock ws;
    Recorder rec(ws);
    QByteArray got;
    rec.onData = [&](int i, qint32) { got += ws[i].GetData(); };
    ws[0].SetProxy(ProxyOf(proxy, c.kind, c.namesThere, c.login ? QStringLiteral("u1") : QString(),
        c.login ? QStringLiteral("p:w@d") : QString()));
    ws[0].SetRemoteHost(QString::fromLatin1(c.remoteHost));
    ws[0].SetRemotePort(echo.server.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] {
        return rec.has(QStringLiteral("Connect 0")) || rec.has(QStringLiteral("Error 0 10053"));
    })) << rec.log.join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(rec.has(QStringLiteral("Connect 0"))) << rec.lastErrorText.toStdString();
    ASSERT_TRUE(PumpUntil([&] { return got == "220 hello\r\n"; })) << got.toStdString();
    ws[0].SendData(QByteArray("ping\r\n"));
    ASSERT_TRUE(PumpUntil([&] { return got == "220 hello\r\nping\r\n"; })) << got.toStdString();

    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_EQ(proxy.tunnels(), 1);
    ASSERT_EQ(proxy.targets().size(), 1);
    if (*c.asked) {
        EXPECT_EQ(proxy.targets()[0], QString::fromLatin1(c.asked).arg(echo.server.serverPort()));
        EXPECT_EQ(ws[0].RemoteHostIP(), QString::fromLatin1(c.reported));
    } else {
        // Resolved here: an address, of either family, and never the name.
        EXPECT_FALSE(proxy.targets()[0].startsWith(QLatin1String("localhost")));
        EXPECT_FALSE(QHostAddress(ws[0].RemoteHostIP()).isNull())
            << ws[0].RemoteHostIP().toStdString();
    }
    if (c.addressType != 0)
        EXPECT_EQ(proxy.addressTypes().value(0), c.addressType);
    // The descriptor is the connection to the proxy: its peer is the proxy.
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    ASSERT_EQ(
        ::getpeername(int(ws[0].SocketDescriptor()), reinterpret_cast<sockaddr *>(&peer), &length),
        0);
    EXPECT_EQ(
        QHostAddress(reinterpret_cast<sockaddr *>(&peer)).toString(), QStringLiteral("127.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WinsockTunnel, testing::ValuesIn(kTunnels),
    [](const testing::TestParamInfo<TunnelCase> &info) { return std::string(info.param.name); });

namespace {

struct RefusalCase
{
    const char *name;
    TunnelProxy::Kind kind;
    bool proxyRunning;
    bool refuseTargets;
    const char *required; // the proxy's login, "" none
    const char *given; // the client's, "" none
    const char *says;
};

const RefusalCase kRefusals[] = {
    {"Socks5RefusesTheServer", TunnelProxy::Kind::Socks5, true, true, "", "",
        "could not connect to the server (connection refused)"},
    {"Socks5WrongLogin", TunnelProxy::Kind::Socks5, true, false, "u1", "u2",
        "refused the user name and password"},
    {"Socks5NoLogin", TunnelProxy::Kind::Socks5, true, false, "u1", "",
        "asks for a user name and password"},
    {"Socks5NotRunning", TunnelProxy::Kind::Socks5, false, false, "", "",
        "Connection is forcefully rejected"},
    {"HttpRefusesTheServer", TunnelProxy::Kind::HttpConnect, true, true, "", "",
        "refused the tunnel to the server (HTTP/1.1 403 Forbidden)"},
    {"HttpWrongLogin", TunnelProxy::Kind::HttpConnect, true, false, "u1", "u2",
        "refused the user name and password (HTTP/1.1 407"},
    {"HttpNoLogin", TunnelProxy::Kind::HttpConnect, true, false, "u1", "",
        "asks for a user name and password (HTTP/1.1 407"},
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class WinsockTunnelRefused : public testing::TestWithParam<RefusalCase>
{
};

} // namespace

TEST_P(WinsockTunnelRefused, IsAProxyErrorThatSaysWhy)
{
    const RefusalCase &c = GetParam();
    GreetingEcho echo {QHostAddress(QHostAddress::LocalHost)};
    TunnelProxy proxy(c.kind);
    if (*c.required)
        proxy.requireLogin(QString::fromLatin1(c.required), QStringLiteral("s3cret-pw"));
    proxy.refuseTargets(c.refuseTargets);
    quint16 proxyPort = 0;
    if (c.proxyRunning) {
        ASSERT_TRUE(proxy.start());
        proxyPort = proxy.port();
    } else {
        // A port nothing listens on any more.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        proxyPort = probe.serverPort();
    }
    QNetworkProxy p(
        c.kind == TunnelProxy::Kind::Socks5 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy,
        QStringLiteral("127.0.0.1"), proxyPort, QString::fromLatin1(c.given),
        QStringLiteral("s3cret-pw"));
    Winsock ws;
    Recorder rec(ws);
    ws[0].SetProxy(p);
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(echo.server.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Error 0 10053")); }))
        << rec.log.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(rec.has(QStringLiteral("Connect 0")));
    EXPECT_EQ(ws[0].State(), SocketElement::StateError);
    const QString proxyName
        = (c.kind == TunnelProxy::Kind::Socks5 ? QStringLiteral("SOCKS5 proxy 127.0.0.1:")
                                               : QStringLiteral("HTTP proxy 127.0.0.1:"))
        + QString::number(proxyPort);
    EXPECT_TRUE(rec.lastErrorText.contains(proxyName)) << rec.lastErrorText.toStdString();
    EXPECT_TRUE(rec.lastErrorText.contains(QString::fromLatin1(c.says)))
        << rec.lastErrorText.toStdString();
    // The password is never part of the text.
    EXPECT_FALSE(rec.lastErrorText.contains(QStringLiteral("s3cret-pw")))
        << rec.lastErrorText.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WinsockTunnelRefused, testing::ValuesIn(kRefusals),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// An element without a proxy of its own connects directly, whatever proxy
// the application set for Qt's sockets; the listener accepts directly too.
TEST(WinsockTunnel, ApplicationProxyNeverAppliesUnasked)
{
    GreetingEcho echo {QHostAddress(QHostAddress::LocalHost)};
    TunnelProxy proxy(TunnelProxy::Kind::Socks5);
    ASSERT_TRUE(proxy.start());
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, proxy.host(), proxy.port()));
    struct Restore
    {
        ~Restore() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
    } restore;
    Winsock ws;
    Recorder rec(ws);
    QByteArray got;
    rec.onData = [&](int i, qint32) { got += ws[i].GetData(); };
    EXPECT_EQ(ws[0].Proxy().type(), QNetworkProxy::NoProxy);
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(echo.server.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return got == "220 hello\r\n"; }))
        << rec.log.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(proxy.accepted(), 0);

    ws.Load(1);
    ws[1].Listen(QStringLiteral("127.0.0.1"));
    QTcpSocket peer;
    peer.setProxy(QNetworkProxy::NoProxy);
    peer.connectToHost(QHostAddress::LocalHost, quint16(ws[1].LocalPort()));
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("ConnectionRequest 1")); }));
    EXPECT_EQ(proxy.accepted(), 0);
}

// A proxy that looks names up is given the name: none is looked up here,
// so a name this machine cannot resolve still reaches the proxy.
TEST(WinsockTunnel, NameGoesToTheProxyUnresolved)
{
    TunnelProxy proxy(TunnelProxy::Kind::Socks5);
    ASSERT_TRUE(proxy.start());
    Winsock ws;
    Recorder rec(ws);
    ws[0].SetProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, proxy.host(), proxy.port()));
    ws[0].SetRemoteHost(QStringLiteral("ftp.example.invalid"));
    ws[0].SetRemotePort(21);
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.log.size() > 0; }));
    EXPECT_EQ(rec.log, QStringList {QStringLiteral("Error 0 10053")});
    EXPECT_EQ(proxy.targets(), QStringList {QStringLiteral("ftp.example.invalid:21")});
    EXPECT_EQ(proxy.addressTypes(), QList<int> {3});
    EXPECT_TRUE(rec.lastErrorText.contains(QStringLiteral("connection not allowed by its rules")))
        << rec.lastErrorText.toStdString();
}

TEST(WinsockTunnel, OtherProxyTypesAreRefused)
{
    Winsock ws;
    EXPECT_THROW(ws[0].SetProxy(QNetworkProxy(
                     QNetworkProxy::FtpCachingProxy, QStringLiteral("127.0.0.1"), 21)),
        host::RuntimeError);
    EXPECT_EQ(ws[0].Proxy().type(), QNetworkProxy::NoProxy);
}
