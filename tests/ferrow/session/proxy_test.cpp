// SPDX-License-Identifier: Apache-2.0
// A Session through a proxy (the test's own SOCKS5 and HTTP CONNECT proxy)
// to pyftpdlib and vsftpd: transfers byte for byte with the control and the
// passive data connections carried by the proxy, explicit TLS through the
// tunnel, active mode refused before PORT, and the proxy's refusals.
#include "sessiontest.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "fixtures/tunnelproxy.h"

#include "host/winsock.h"

#include <QBuffer>
#include <QFile>
#include <QNetworkProxy>
#include <gtest/gtest.h>

#include <tuple>

namespace {

using fixtures::RealFtpServer;
using fixtures::TunnelProxy;
using sessiontest::Describe;
using sessiontest::Finish;
using sessiontest::Succeeds;

// Drives a Session to a real FTP server through a proxy the test runs itself, then compares what
// both ends saw: the file bytes at the client and on the server's disk, and the targets the proxy
// was asked for. ProxyFor turns a Via into the session's proxy settings, and setUpSession sets up
// the proxy's side to match, so the two must agree on login and name lookup. The server has to run
// before setUpSession, which reads its port, and the proxy before its own port is read. Jobs run
// one at a time, each waited for before the next starts.
constexpr qint64 kGetSize = 3 * 1024 * 1024 + 17;

// The two Login cases add a user and password. Socks5Names and Http hand the proxy a host name,
// while the other three hand it the server's address.
enum class Via { Socks5, Socks5Login, Socks5Names, Http, HttpLogin };

// The result becomes part of a test name, where gtest takes letters, digits and underscores, so a
// new Via needs its own case: the "?" at the end would be rejected.
const char *ViaName(Via via)
{
    switch (via) {
    case Via::Socks5:
        return "Socks5";
    case Via::Socks5Login:
        return "Socks5Login";
    case Via::Socks5Names:
        return "Socks5Names";
    case Via::Http:
        return "Http";
    case Via::HttpLogin:
        return "HttpLogin";
    }
    return "?";
}

// Both sides use this pair: the proxy demands it and the session's proxy settings carry it.
const QString kProxyUser = QStringLiteral("tunnel");
const QString kProxyPassword = QStringLiteral("tunnel-pw-9");

// Reads the proxy's host and port as they stand at the call, so start() comes first in both
// callers.
QNetworkProxy ProxyFor(const TunnelProxy &proxy, Via via)
{
    const bool http = via == Via::Http || via == Via::HttpLogin;
    const bool login = via == Via::Socks5Login || via == Via::HttpLogin;
    QNetworkProxy p(http ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy, proxy.host(),
        proxy.port(), login ? kProxyUser : QString(), login ? kProxyPassword : QString());
    // setCapabilities replaces the whole set. A SOCKS5 proxy in Qt has host name lookup by
    // default, and leaving tunneling alone drops it, so the lookup is not left to the proxy.
    // Socks5Names and the HTTP cases keep Qt's defaults.
    if (via != Via::Socks5Names && !http)
        p.setCapabilities(QNetworkProxy::TunnelingCapability);
    return p;
}

using Param = std::tuple<RealFtpServer::Kind, Via>;

// Members are destroyed in reverse order, so the session goes before the proxy and the server it
// talks to.
class SessionThroughProxy : public ::testing::TestWithParam<Param>
{
protected:
    RealFtpServer server {std::get<0>(GetParam())};
    // Must stay declared before proxy, whose initializer reads it to choose the kind.
    Via via = std::get<1>(GetParam());
    TunnelProxy proxy {via == Via::Http || via == Via::HttpLogin ? TunnelProxy::Kind::HttpConnect
                                                                 : TunnelProxy::Kind::Socks5};
    ferrow::Session session;
    QStringList wire;

    void setUpSession()
    {
        // The same two cases in which ProxyFor fills in the user and password.
        if (via == Via::Socks5Login || via == Via::HttpLogin)
            proxy.requireLogin(kProxyUser, kProxyPassword);
        ASSERT_TRUE(proxy.start());
        // A name the proxy looks up where it may; the address otherwise.
        session.setHost(via == Via::Socks5Names || via == Via::Http ? QStringLiteral("localhost")
                                                                    : server.host());
        session.setPort(server.port());
        session.setUser(server.user());
        session.setPassword(server.password());
        session.setTimeout(10000);
        session.setProxy(ProxyFor(proxy, via));
        // Connected before connectToHost, so the login's commands are kept too. Replies are left
        // out, which lets a test search the list for commands alone.
        QObject::connect(
            &session, &ferrow::Session::wireLine, [this](const QString &line, bool sent) {
                if (sent)
                    wire << line;
            });
    }
    // The control connection first, to the server's port; then data
    // connections, each to another port of the same server.
    void expectCarried(int dataConnections)
    {
        // The same choice as in setUpSession. Data connections are held to it as well: with
        // "localhost" set, the proxy must be asked for "localhost" again and not for a numeric
        // address.
        const QString host = via == Via::Socks5Names || via == Via::Http
            ? QStringLiteral("localhost")
            : server.host();
        const QStringList targets = proxy.targets();
        // A lower bound: two transfers need at least 3 targets, and more are accepted. It is an
        // ASSERT because targets[0] is read below.
        ASSERT_GE(targets.size(), 1 + dataConnections) << targets.join(' ').toStdString();
        // A target that was asked for but got no tunnel would make these two numbers differ.
        EXPECT_EQ(proxy.tunnels(), targets.size());
        EXPECT_EQ(targets[0], host + QLatin1Char(':') + QString::number(server.port()));
        for (qsizetype i = 1; i < targets.size(); ++i) {
            EXPECT_TRUE(targets[i].startsWith(host + QLatin1Char(':'))) << targets[i].toStdString();
            // The host part is already known to be equal, so a difference here means another port.
            EXPECT_NE(targets[i], targets[0]);
        }
    }
};

TEST_P(SessionThroughProxy, GetAndPutAreByteExactOverTunnels)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kGetSize});
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);

    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    ferrow::Job *get = session.get(QString(), RealFtpServer::SampleName(kGetSize), &target);
    ASSERT_TRUE(Succeeds(get)) << Describe(get);
    // Compared inside EXPECT_TRUE so that a failure prints a byte count and not three megabytes of
    // data.
    EXPECT_TRUE(target.data() == fixtures::PatternBytes(0, kGetSize))
        << "got " << target.data().size() << " bytes";

    // The pattern starts at offset 41, so these bytes differ from the sample just fetched and a
    // mix-up of the two would show.
    QByteArray sent = fixtures::PatternBytes(41, 2 * 1024 * 1024 + 3);
    // The buffer works on sent itself, which therefore has to outlive the job.
    QBuffer source(&sent);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ferrow::Job *put
        = session.put(RealFtpServer::uploadFolder(), QStringLiteral("via-proxy.bin"), &source);
    ASSERT_TRUE(Succeeds(put)) << Describe(put);
    QFile stored(server.localPath(QStringLiteral("/upload/via-proxy.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == sent) << "stored " << stored.size() << " bytes";

    // One data connection for the get and one for the put, next to the control connection.
    expectCarried(2);
    ferrow::Job *bye = session.disconnectFromHost();
    ASSERT_TRUE(Succeeds(bye)) << Describe(bye);
}

// The server never connects through the proxy: a transfer in active mode
// fails before PORT or EPRT goes out, and the session stays usable.
TEST_P(SessionThroughProxy, ActiveModeFailsBeforePort)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kGetSize});
    setUpSession();
    session.setPassive(false);
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);
    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    ferrow::Job *get = session.get(QString(), RealFtpServer::SampleName(kGetSize), &target);
    // Finish is used where the job is expected to fail; the outcome is judged from result()
    // afterwards.
    ASSERT_TRUE(Finish(get));
    EXPECT_EQ(get->result().kind, ferrow::FailureKind::InvalidArgument) << Describe(get);
    EXPECT_TRUE(
        get->result().text.contains(QStringLiteral("Active mode cannot work through a proxy")))
        << Describe(get);
    for (const QString &line : wire) {
        EXPECT_FALSE(
            line.startsWith(QStringLiteral("PORT")) || line.startsWith(QStringLiteral("EPRT")))
            << line.toStdString();
        EXPECT_FALSE(line.startsWith(QStringLiteral("RETR"))) << line.toStdString();
    }
    EXPECT_EQ(target.data().size(), 0);
    // The same connection is used again without a new connectToHost. The target is still open and
    // empty, so its size after this get is exactly kGetSize.
    session.setPassive(true);
    ferrow::Job *again = session.get(QString(), RealFtpServer::SampleName(kGetSize), &target);
    ASSERT_TRUE(Succeeds(again)) << Describe(again);
    EXPECT_EQ(target.data().size(), kGetSize);
}

// The proxy refuses to reach the server: the connection is not made, and
// the text names the proxy and what it did.
TEST_P(SessionThroughProxy, RefusedTunnelFailsTheConnect)
{
    FIXTURES_START_SERVER(server);
    // Set before setUpSession starts the proxy, so the first tunnel asked for is already refused.
    proxy.refuseTargets(true);
    setUpSession();
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Finish(connect));
    EXPECT_EQ(connect->result().kind, ferrow::FailureKind::Unreachable) << Describe(connect);
    // Builds the name as the failure text must show it: the proxy's type, then its host and port.
    const QString proxyName
        = (via == Via::Http || via == Via::HttpLogin ? QStringLiteral("HTTP proxy ")
                                                     : QStringLiteral("SOCKS5 proxy "))
        + proxy.host() + QLatin1Char(':') + QString::number(proxy.port());
    EXPECT_TRUE(connect->result().text.contains(proxyName)) << Describe(connect);
    EXPECT_TRUE(connect->result().text.contains(QStringLiteral("refused"))) << Describe(connect);
    EXPECT_FALSE(connect->result().text.contains(kProxyPassword)) << Describe(connect);
    EXPECT_FALSE(session.isConnected());
    // A refused target does not count as a tunnel.
    EXPECT_EQ(proxy.tunnels(), 0);
}

// Crosses the server kinds with the five Via values, so one server kind gives five runs, with
// names ending as in "_Socks5Login".
INSTANTIATE_TEST_SUITE_P(Servers, SessionThroughProxy,
    ::testing::Combine(::testing::ValuesIn(fixtures::AllRealServerKinds()),
        ::testing::Values(
            Via::Socks5, Via::Socks5Login, Via::Socks5Names, Via::Http, Via::HttpLogin)),
    [](const ::testing::TestParamInfo<Param> &info) {
        return fixtures::RealServerKindName(std::get<0>(info.param)) + "_"
            + ViaName(std::get<1>(info.param));
    });

class SessionThroughProxyTls : public ::testing::TestWithParam<RealFtpServer::Kind>
{
};

// AUTH TLS on the tunnel's descriptor, and the data connections' TLS
// (resumed from the control connection's session on vsftpd) through it.
TEST_P(SessionThroughProxyTls, ExplicitTlsThroughSocks5)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    RealFtpServer server(GetParam());
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    // The TLS options are given before the server is started.
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {kGetSize});
    TunnelProxy proxy(TunnelProxy::Kind::Socks5);
    ASSERT_TRUE(proxy.start());
    ferrow::Session session;
    session.setHost(server.host());
    session.setPort(server.port());
    session.setUser(server.user());
    session.setPassword(server.password());
    session.setTimeout(10000);
    session.setTls(ferrow::Session::Tls::Explicit);
    // The server's certificate comes from the fixture's own CA, so the session has to be told of
    // it before connecting.
    session.setTrustedCertificates(server.caFile());
    session.setProxy(ProxyFor(proxy, Via::Socks5));
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Succeeds(connect)) << Describe(connect);

    QBuffer target;
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    ferrow::Job *get = session.get(QString(), RealFtpServer::SampleName(kGetSize), &target);
    ASSERT_TRUE(Succeeds(get)) << Describe(get);
    EXPECT_TRUE(target.data() == fixtures::PatternBytes(0, kGetSize));
    QByteArray sent = fixtures::PatternBytes(9, 700 * 1000 + 1);
    QBuffer source(&sent);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    ferrow::Job *put
        = session.put(RealFtpServer::uploadFolder(), QStringLiteral("tls-proxy.bin"), &source);
    ASSERT_TRUE(Succeeds(put)) << Describe(put);
    QFile stored(server.localPath(QStringLiteral("/upload/tls-proxy.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == sent);

    // Read after the transfers, since there is no data connection to describe before one was made.
    const QString details = session.tlsDetails();
    EXPECT_TRUE(details.contains(QStringLiteral("data connection"))) << details.toStdString();
    EXPECT_FALSE(details.contains(QStringLiteral("NOT VERIFIED"))) << details.toStdString();
    // The control connection, the get and the put make 3.
    EXPECT_GE(proxy.tunnels(), 3);
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionThroughProxyTls,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

// A proxy of a type that cannot carry a connection: nothing is sent.
TEST(SessionProxy, OtherProxyTypesFailBeforeConnecting)
{
    // No commands are scripted, because not even a connection may arrive.
    fixtures::ScriptedFtpServer server;
    ferrow::Session session;
    session.setHost(server.host());
    session.setPort(server.port());
    // A caching FTP proxy answers FTP requests and does not tunnel, so the job must fail on the
    // type alone, whether or not something listens at this address.
    session.setProxy(
        QNetworkProxy(QNetworkProxy::FtpCachingProxy, QStringLiteral("127.0.0.1"), 21));
    ferrow::Job *connect = session.connectToHost();
    ASSERT_TRUE(Finish(connect));
    EXPECT_EQ(connect->result().kind, ferrow::FailureKind::InvalidArgument) << Describe(connect);
    EXPECT_EQ(server.connectionCount(), 0);
}

} // namespace
