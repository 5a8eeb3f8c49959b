// SPDX-License-Identifier: Apache-2.0
// The client through a proxy: the proxy URL, the no_proxy lists and the
// environment as curl reads them (tables of the pure pieces), and runs
// against pyftpdlib and vsftpd through the test's SOCKS5 and HTTP CONNECT
// proxy, counting the connections it carried.
#include "clirun.h"
#include "proxy.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "fixtures/tunnelproxy.h"
#include "host/winsock.h"

#include <QFile>
#include <QHash>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using fixtures::RealFtpServer;
using fixtures::TunnelProxy;

namespace {

// ---- the proxy URL ----

struct ProxyUrlCase
{
    const char *text;
    const char *error; // a part of it; "" when the URL is good
    QNetworkProxy::ProxyType type;
    bool namesThere;
    const char *host;
    int port;
    const char *user;
    const char *password;
    const char *shown;
};

void PrintTo(const ProxyUrlCase &c, std::ostream *os)
{
    *os << c.text;
}

const ProxyUrlCase kProxyUrls[] = {
    {"socks5://127.0.0.1:1081", "", QNetworkProxy::Socks5Proxy, false, "127.0.0.1", 1081, "", "",
        "socks5://127.0.0.1:1081"},
    {"socks5h://proxy.example:9050", "", QNetworkProxy::Socks5Proxy, true, "proxy.example", 9050,
        "", "", "socks5h://proxy.example:9050"},
    {"SOCKS5H://u:p%40ss@[::1]:1080/", "", QNetworkProxy::Socks5Proxy, true, "::1", 1080, "u",
        "p@ss", "socks5h://u@[::1]:1080"},
    {"http://alice:s3cret@127.0.0.1:3128", "", QNetworkProxy::HttpProxy, true, "127.0.0.1", 3128,
        "alice", "s3cret", "http://alice@127.0.0.1:3128"},
    {"127.0.0.1", "", QNetworkProxy::HttpProxy, true, "127.0.0.1", 1080, "", "",
        "http://127.0.0.1:1080"},
    {"socks5://127.0.0.1", "", QNetworkProxy::Socks5Proxy, false, "127.0.0.1", 1080, "", "",
        "socks5://127.0.0.1:1080"},
    {"https://127.0.0.1:443", "https:// is not supported", QNetworkProxy::NoProxy, false, "", 0, "",
        "", ""},
    {"socks4://127.0.0.1:1080", "socks4:// is not supported", QNetworkProxy::NoProxy, false, "", 0,
        "", "", ""},
    {"socks5://", "not a proxy URL", QNetworkProxy::NoProxy, false, "", 0, "", "", ""},
    {"socks5://127.0.0.1:1080/path", "not a proxy URL", QNetworkProxy::NoProxy, false, "", 0, "",
        "", ""},
};

class ProxyUrlTable : public ::testing::TestWithParam<ProxyUrlCase>
{
};

TEST_P(ProxyUrlTable, TakesTheProxyApart)
{
    const ProxyUrlCase &c = GetParam();
    QString shown;
    QString error;
    const QNetworkProxy p = cli::ParseProxyUrl(QString::fromUtf8(c.text), &shown, &error);
    if (*c.error) {
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        EXPECT_EQ(p.type(), QNetworkProxy::NoProxy);
        return;
    }
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(p.type(), c.type);
    EXPECT_EQ(p.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability), c.namesThere);
    EXPECT_EQ(p.hostName(), QString::fromUtf8(c.host));
    EXPECT_EQ(p.port(), c.port);
    EXPECT_EQ(p.user(), QString::fromUtf8(c.user));
    EXPECT_EQ(p.password(), QString::fromUtf8(c.password));
    EXPECT_EQ(shown, QString::fromUtf8(c.shown));
}

INSTANTIATE_TEST_SUITE_P(Urls, ProxyUrlTable, ::testing::ValuesIn(kProxyUrls));

// ---- no_proxy ----

struct NoProxyCase
{
    const char *list;
    const char *host;
    bool exempt;
};

void PrintTo(const NoProxyCase &c, std::ostream *os)
{
    *os << '"' << c.list << "\" " << c.host;
}

const NoProxyCase kNoProxy[] = {
    {"*", "ftp.example.org", true}, {"", "ftp.example.org", false},
    {"example.org", "ftp.example.org", true}, {".example.org", "ftp.example.org", true},
    {"example.org", "example.org", true}, {"example.org", "badexample.org", false},
    {"EXAMPLE.org.", "Ftp.Example.ORG", true}, {"a.test, example.org", "ftp.example.org", true},
    {"a.test example.org", "ftp.example.org", true},
    {"*.example.org", "ftp.example.org", false}, // curl takes no pattern but a lone *
    {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.1", "127.0.0.10", false},
    {"127.0.0.0/8", "127.0.0.1", true}, {"198.18.0.0/15", "127.0.0.1", false},
    {"::1", "[::1]", true}, {"[::1]", "::1", true},
    {"localhost", "127.0.0.1", false}, // names are not looked up
};

class NoProxyTable : public ::testing::TestWithParam<NoProxyCase>
{
};

TEST_P(NoProxyTable, MatchesAsCurlDoes)
{
    const NoProxyCase &c = GetParam();
    EXPECT_EQ(cli::NoProxyMatches(QString::fromUtf8(c.list), QString::fromUtf8(c.host)), c.exempt);
}

INSTANTIATE_TEST_SUITE_P(Lists, NoProxyTable, ::testing::ValuesIn(kNoProxy));

// ---- which proxy, from where ----

struct ChoiceCase
{
    const char *name;
    bool ftps;
    const char *option; // --proxy; nullptr when not given
    const char *noProxyOption; // --noproxy; nullptr when not given
    QHash<QString, QString> env;
    const char *source; // "" no proxy
    const char *skippedBy;
};

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

const ChoiceCase kChoices[] = {
    {"Nothing", false, nullptr, nullptr, {}, "", ""},
    {"AllProxy", false, nullptr, nullptr, {{"all_proxy", "socks5://127.0.0.1:1"}}, "all_proxy", ""},
    {"AllProxyUpperCase", false, nullptr, nullptr, {{"ALL_PROXY", "socks5://127.0.0.1:1"}},
        "ALL_PROXY", ""},
    {"LowerCaseFirst", false, nullptr, nullptr,
        {{"all_proxy", "socks5://127.0.0.1:1"}, {"ALL_PROXY", "socks5://127.0.0.1:2"}}, "all_proxy",
        ""},
    {"FtpProxyBeforeAllProxy", false, nullptr, nullptr,
        {{"all_proxy", "socks5://127.0.0.1:1"}, {"ftp_proxy", "http://127.0.0.1:2"}}, "ftp_proxy",
        ""},
    {"FtpProxyUpperCase", false, nullptr, nullptr,
        {{"all_proxy", "socks5://127.0.0.1:1"}, {"FTP_PROXY", "http://127.0.0.1:2"}}, "FTP_PROXY",
        ""},
    {"FtpsUsesFtpsProxy", true, nullptr, nullptr,
        {{"ftp_proxy", "http://127.0.0.1:2"}, {"ftps_proxy", "socks5://127.0.0.1:3"}}, "ftps_proxy",
        ""},
    {"FtpsSkipsFtpProxy", true, nullptr, nullptr,
        {{"ftp_proxy", "http://127.0.0.1:2"}, {"all_proxy", "socks5://127.0.0.1:3"}}, "all_proxy",
        ""},
    {"EmptyIsUnset", false, nullptr, nullptr,
        {{"ftp_proxy", ""}, {"all_proxy", "socks5://127.0.0.1:3"}}, "all_proxy", ""},
    {"HttpProxyIsNotForFtp", false, nullptr, nullptr, {{"http_proxy", "http://127.0.0.1:2"}}, "",
        ""},
    {"OptionBeforeEnvironment", false, "socks5h://127.0.0.1:4", nullptr,
        {{"all_proxy", "socks5://127.0.0.1:3"}}, "--proxy", ""},
    {"EmptyOptionIsNone", false, "", nullptr, {{"all_proxy", "socks5://127.0.0.1:3"}}, "", ""},
    {"NoProxySkips", false, nullptr, nullptr,
        {{"all_proxy", "socks5://127.0.0.1:3"}, {"no_proxy", "127.0.0.1"}}, "", "no_proxy"},
    {"NoProxyUpperCase", false, nullptr, nullptr,
        {{"all_proxy", "socks5://127.0.0.1:3"}, {"NO_PROXY", "*"}}, "", "NO_PROXY"},
    {"NoProxyAppliesToTheOption", false, "socks5://127.0.0.1:4", nullptr, {{"no_proxy", "*"}}, "",
        "no_proxy"},
    {"NoProxyOptionBeforeEnvironment", false, nullptr, "a.test",
        {{"all_proxy", "socks5://127.0.0.1:3"}, {"no_proxy", "*"}}, "all_proxy", ""},
    {"NoProxyOption", false, "socks5://127.0.0.1:4", "127.0.0.1", {}, "", "--noproxy"},
};

class ChoiceTable : public ::testing::TestWithParam<ChoiceCase>
{
};

TEST_P(ChoiceTable, ReadsTheCommandLineAndTheEnvironment)
{
    const ChoiceCase &c = GetParam();
    cli::Options o;
    if (c.option) {
        o.hasProxy = true;
        o.proxy = QString::fromUtf8(c.option);
    }
    if (c.noProxyOption) {
        o.hasNoProxy = true;
        o.noProxy = QString::fromUtf8(c.noProxyOption);
    }
    cli::FtpUrl url;
    url.host = QStringLiteral("127.0.0.1");
    url.implicitTls = c.ftps;
    const cli::ProxyChoice choice = cli::ChooseProxy(
        o, url, [&](const char *name) { return c.env.value(QString::fromLatin1(name)); });
    EXPECT_TRUE(choice.error.isEmpty()) << choice.error.toStdString();
    if (*c.source) {
        EXPECT_NE(choice.proxy.type(), QNetworkProxy::NoProxy);
        EXPECT_EQ(choice.source, QString::fromLatin1(c.source));
    } else {
        EXPECT_EQ(choice.proxy.type(), QNetworkProxy::NoProxy);
    }
    EXPECT_EQ(choice.skippedBy, QString::fromLatin1(c.skippedBy));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChoiceTable, ::testing::ValuesIn(kChoices),
    [](const ::testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

// ---- the client through the proxy ----

// No proxy of the machine's environment reaches a run unless a test sets it.
QHash<QString, QString> CleanProxyEnvironment()
{
    QHash<QString, QString> env;
    for (const char *name : {"ftp_proxy", "FTP_PROXY", "ftps_proxy", "FTPS_PROXY", "all_proxy",
             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.insert(QString::fromLatin1(name), QString());
    return env;
}

constexpr qint64 kFileSize = 2 * 1024 * 1024 + 77;

class CliThroughProxy : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    QTemporaryDir work;

    clirun::Result run(const QStringList &args, const QHash<QString, QString> &extra = {})
    {
        clirun::Run r;
        r.args = args;
        r.password = server.password();
        r.workDir = work.path();
        r.env = CleanProxyEnvironment();
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            r.env.insert(it.key(), it.value());
        return clirun::RunCliProgram(r);
    }
    QString url(const QString &path) const { return clirun::Url(server, path); }
    QByteArray stored(const QString &remote) const
    {
        QFile f(server.localPath(remote));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // Control connections to the server's port, the first target, and at
    // least that many data connections to other ports of the same server.
    void expectCarried(const TunnelProxy &proxy, const QString &host, int dataConnections)
    {
        const QStringList targets = proxy.targets();
        const QString control = host + QLatin1Char(':') + QString::number(server.port());
        ASSERT_FALSE(targets.isEmpty());
        EXPECT_EQ(targets[0], control);
        EXPECT_EQ(proxy.tunnels(), targets.size());
        int data = 0;
        for (const QString &target : targets) {
            EXPECT_TRUE(target.startsWith(host + QLatin1Char(':'))) << target.toStdString();
            data += target != control;
        }
        EXPECT_GE(data, dataConnections) << targets.join(' ').toStdString();
    }
};

struct ViaCase
{
    const char *name;
    TunnelProxy::Kind kind;
    const char *scheme; // as the client is given it
    bool login;
    const char *target; // the host the proxy is asked for
};

const ViaCase kVia[] = {
    {"Socks5", TunnelProxy::Kind::Socks5, "socks5", false, "127.0.0.1"},
    {"Socks5hWithLogin", TunnelProxy::Kind::Socks5, "socks5h", true, "127.0.0.1"},
    {"HttpConnect", TunnelProxy::Kind::HttpConnect, "http", false, "127.0.0.1"},
    {"HttpConnectWithLogin", TunnelProxy::Kind::HttpConnect, "http", true, "127.0.0.1"},
};

const QString kProxyPassword = QStringLiteral("Pr0xy-pw_7");

// get and put byte for byte through each kind of proxy, which carried the
// control connection and the passive data connections; --verbose names the
// proxy without its password.
TEST_P(CliThroughProxy, GetAndPutThroughEachKind)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kFileSize});
    const QString sample = RealFtpServer::SampleName(kFileSize);
    for (const ViaCase &via : kVia) {
        SCOPED_TRACE(via.name);
        TunnelProxy proxy(via.kind);
        if (via.login)
            proxy.requireLogin(QStringLiteral("ferrow"), kProxyPassword);
        ASSERT_TRUE(proxy.start());
        const QString proxyUrl
            = QStringLiteral("%1://%2%3:%4")
                  .arg(QString::fromLatin1(via.scheme),
                      via.login ? QStringLiteral("ferrow:") + kProxyPassword + '@' : QString(),
                      proxy.host())
                  .arg(proxy.port());
        const QString local = work.filePath(QStringLiteral("%1.bin").arg(via.name));
        clirun::Result r = run({"-v", "--proxy", proxyUrl, "get", url("/" + sample), "-o", local});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(fixtures::FirstPatternMismatch(local, kFileSize), -1);
        EXPECT_TRUE(
            r.err.contains(QStringLiteral("* proxy %1://%2%3:%4 (from --proxy)")
                               .arg(QString::fromLatin1(via.scheme),
                                   via.login ? QStringLiteral("ferrow@") : QString(), proxy.host())
                               .arg(proxy.port())))
            << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(kProxyPassword)) << r.err.toStdString();
        expectCarried(proxy, QString::fromLatin1(via.target), 1);

        const int before = proxy.tunnels();
        const QString remote = QStringLiteral("/upload/%1.bin").arg(via.name);
        r = run({"--proxy", proxyUrl, "put", local, url(remote)});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(stored(remote) == fixtures::PatternBytes(0, kFileSize))
            << "stored " << stored(remote).size() << " bytes";
        EXPECT_GE(proxy.tunnels() - before, 2);
    }
}

// Explicit TLS on the control connection and the data connections, each
// through the SOCKS5 tunnel.
TEST_P(CliThroughProxy, ExplicitTlsThroughSocks5)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {kFileSize});
    TunnelProxy proxy(TunnelProxy::Kind::Socks5);
    ASSERT_TRUE(proxy.start());
    const QString local = work.filePath(QStringLiteral("tls.bin"));
    clirun::Result r = run({"--tls", "--cacert", server.caFile(), "get",
                               url("/" + RealFtpServer::SampleName(kFileSize)), "-o", local},
        {{"all_proxy", proxy.url()}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, kFileSize), -1);
    r = run({"--tls", "--cacert", server.caFile(), "put", local, url("/upload/tls.bin")},
        {{"all_proxy", proxy.url()}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(stored(QStringLiteral("/upload/tls.bin")) == fixtures::PatternBytes(0, kFileSize));
    expectCarried(proxy, server.host(), 2);
}

// all_proxy is honoured; no_proxy naming the host skips it, and so does
// --proxy ''; ftp_proxy comes before all_proxy.
TEST_P(CliThroughProxy, EnvironmentAsCurlReadsIt)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kFileSize});
    const QString sample = url("/" + RealFtpServer::SampleName(kFileSize));
    TunnelProxy proxy(TunnelProxy::Kind::Socks5);
    ASSERT_TRUE(proxy.start());
    // A proxy that is not there: a run that used it would fail.
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = gone.serverPort();
    const QString deadProxy = QStringLiteral("socks5://127.0.0.1:%1").arg(deadPort);
    gone.close();

    clirun::Result r = run({"-v", "size", sample}, {{"all_proxy", proxy.url()}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.trimmed(), QString::number(kFileSize));
    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("(from all_proxy)"))) << r.err.toStdString();

    r = run({"get", sample, "-o", "a.bin"}, {{"ALL_PROXY", proxy.url()}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(proxy.accepted(), 3); // control and data

    r = run({"size", sample}, {{"all_proxy", deadProxy}, {"ftp_proxy", proxy.url()}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(proxy.accepted(), 4);

    r = run({"-v", "get", sample, "-o", "b.bin"},
        {{"all_proxy", deadProxy}, {"no_proxy", QStringLiteral("example.test, 127.0.0.1")}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("b.bin"), kFileSize), -1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("* no proxy for 127.0.0.1 (no_proxy)")))
        << r.err.toStdString();

    r = run({"--proxy", "", "size", sample}, {{"all_proxy", deadProxy}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = run({"--noproxy", "*", "size", sample}, {{"all_proxy", deadProxy}});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(proxy.accepted(), 4);

    // The dead proxy itself: a network failure that names it.
    r = run({"size", sample}, {{"all_proxy", deadProxy}});
    EXPECT_EQ(r.exitCode, 4) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("the SOCKS5 proxy 127.0.0.1:%1 could not be reached").arg(deadPort)))
        << r.err.toStdString();
}

// Every connection of a run goes through the proxy: a tree's, and the
// segments' of one file.
TEST_P(CliThroughProxy, TreesAndSegmentsToo)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kFileSize, 3});
    TunnelProxy proxy(TunnelProxy::Kind::HttpConnect);
    ASSERT_TRUE(proxy.start());
    const QHash<QString, QString> env {{"ftp_proxy", proxy.url()}};
    const QString sample = RealFtpServer::SampleName(kFileSize);
    QHash<QString, QString> segmentEnv = env;
    segmentEnv.insert(QStringLiteral("FERROW_SEGMENT_MIN_BYTES"), QStringLiteral("65536"));
    clirun::Result r
        = run({"--segments", "3", "get", url("/" + sample), "-o", "seg.bin"}, segmentEnv);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("seg.bin"), kFileSize), -1);
    const int afterSegments = proxy.tunnels();
    // A data connection per range, each on a connection of its own.
    EXPECT_GE(afterSegments, 6) << proxy.targets().join(' ').toStdString();

    r = run({"get", "-r", url("/"), "-o", "tree"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(work.filePath("tree/" + sample), kFileSize), -1);
    EXPECT_EQ(
        fixtures::FirstPatternMismatch(work.filePath("tree/" + RealFtpServer::SampleName(3)), 3),
        -1);
    EXPECT_GE(proxy.tunnels() - afterSegments, 3); // a listing and two files at least
    expectCarried(proxy, server.host(), 6);
}

// Active mode through a proxy is a usage error before anything connects,
// whether the proxy comes from --proxy or the environment.
TEST_P(CliThroughProxy, ActiveModeIsRefused)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kFileSize});
    TunnelProxy proxy(TunnelProxy::Kind::Socks5);
    ASSERT_TRUE(proxy.start());
    const QString sample = url("/" + RealFtpServer::SampleName(kFileSize));
    for (const auto &[args, env] :
        std::initializer_list<std::pair<QStringList, QHash<QString, QString>>> {
            {{"--active", "--proxy", proxy.url(), "get", sample, "-o", "x.bin"}, {}},
            {{"--active", "get", sample, "-o", "x.bin"}, {{"all_proxy", proxy.url()}}},
        }) {
        const clirun::Result r = run(args, env);
        EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
        EXPECT_TRUE(
            r.err.contains(QStringLiteral("active mode (--active) cannot work through a proxy: ")))
            << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(work.filePath("x.bin")));
    }
    EXPECT_EQ(proxy.accepted(), 0);
    // A host the proxy is not for runs in active mode as ever.
    const clirun::Result r = run({"--active", "--noproxy", server.host(), "--proxy", proxy.url(),
        "get", sample, "-o", "y.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(proxy.accepted(), 0);
}

// A proxy that refuses the tunnel, or the login: a network failure, in
// words that name the proxy; the password never shows.
TEST_P(CliThroughProxy, RefusalsAreNetworkFailures)
{
    FIXTURES_START_SERVER(server, QList<qint64> {kFileSize});
    const QString sample = url("/" + RealFtpServer::SampleName(kFileSize));
    struct Case
    {
        TunnelProxy::Kind kind;
        bool refuse;
        const char *says;
    };
    for (const Case &c : {Case {TunnelProxy::Kind::Socks5, true, "could not connect to the server"},
             Case {TunnelProxy::Kind::HttpConnect, true, "refused the tunnel to the server"},
             Case {TunnelProxy::Kind::Socks5, false, "refused the user name and password"},
             Case {TunnelProxy::Kind::HttpConnect, false, "refused the user name and password"}}) {
        TunnelProxy proxy(c.kind);
        proxy.refuseTargets(c.refuse);
        proxy.requireLogin(QStringLiteral("ferrow"), QStringLiteral("right-one"));
        ASSERT_TRUE(proxy.start());
        QString proxyUrl = proxy.url(false);
        proxyUrl.insert(proxyUrl.indexOf(QLatin1String("://")) + 3,
            c.refuse ? QStringLiteral("ferrow:right-one@")
                     : QStringLiteral("ferrow:") + kProxyPassword + '@');
        const clirun::Result r
            = run({"--retry", "0", "--proxy", proxyUrl, "get", sample, "-o", "z.bin"});
        SCOPED_TRACE(r.err.toStdString());
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(c.says)));
        EXPECT_TRUE(r.err.contains(QStringLiteral("proxy 127.0.0.1:%1").arg(proxy.port())));
        EXPECT_FALSE(r.err.contains(kProxyPassword));
        EXPECT_FALSE(r.err.contains(QStringLiteral("right-one")));
        EXPECT_EQ(proxy.tunnels(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CliThroughProxy,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

// A proxy that cannot be used is a usage error, from the option or the
// environment.
TEST(CliProxy, UnusableProxyIsAUsageError)
{
    QTemporaryDir work;
    for (const auto &[args, env, says] :
        std::initializer_list<std::tuple<QStringList, QHash<QString, QString>, const char *>> {
            {{"--proxy", "https://127.0.0.1:3128", "size", "ftp://127.0.0.1:1/x"}, {},
                "--proxy: proxy scheme https:// is not supported"},
            {{"size", "ftp://127.0.0.1:1/x"}, {{"all_proxy", "socks4://127.0.0.1:1080"}},
                "all_proxy: proxy scheme socks4:// is not supported"},
            {{"--proxy"}, {}, "--proxy needs a value"},
        }) {
        clirun::Run run;
        run.args = args;
        run.workDir = work.path();
        run.env = CleanProxyEnvironment();
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            run.env.insert(it.key(), it.value());
        const clirun::Result r = clirun::RunCliProgram(run);
        EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromLatin1(says))) << r.err.toStdString();
    }
}

} // namespace
