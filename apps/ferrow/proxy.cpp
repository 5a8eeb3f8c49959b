// SPDX-License-Identifier: Apache-2.0
// The proxy of each URL's connections, from the command line and the
// environment.
#include "proxy.h"

#include "commands.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace cli {

namespace {

constexpr quint16 kDefaultProxyPort = 1080;

// Brings hosts and list entries to one form for comparing: "[::1]" becomes "::1" and
// "Example.COM." becomes "example.com".
QString bare(QString host)
{
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host.toLower();
}

} // namespace

// On failure the result is NoProxy and shown is left alone. On success error is left alone, so the
// caller must pass it in empty to tell the two apart.
QNetworkProxy ParseProxyUrl(const QString &text, QString *shown, QString *error)
{
    const QNetworkProxy none(QNetworkProxy::NoProxy);
    QString given = text.trimmed();
    // curl's default scheme for a proxy.
    if (!given.contains(QLatin1String("://")))
        given.prepend(QLatin1String("http://"));
    // The scheme had to be added before this: in "proxy:3128" the part before the colon would
    // otherwise be read as the scheme.
    const QUrl url(given);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (!url.path().isEmpty() && url.path() != QLatin1String("/"))) {
        *error = QStringLiteral("not a proxy URL (socks5://host:port, socks5h://host:port or "
                                "http://host:port)");
        return none;
    }
    QNetworkProxy proxy;
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        proxy.setType(QNetworkProxy::Socks5Proxy);
        // socks5: the name is looked up here and the proxy given the address.
        proxy.setCapabilities(scheme == QLatin1String("socks5h")
                ? QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability
                : QNetworkProxy::TunnelingCapability);
    } else if (scheme == QLatin1String("http")) {
        proxy.setType(QNetworkProxy::HttpProxy);
        proxy.setCapabilities(
            QNetworkProxy::TunnelingCapability | QNetworkProxy::HostNameLookupCapability);
    } else {
        *error = QStringLiteral("proxy scheme %1:// is not supported (socks5://, socks5h:// and "
                                "http:// are)")
                     .arg(scheme);
        return none;
    }
    // The default applies when the URL has no port at all; an explicit ":0" comes through as 0 and
    // is refused below.
    const int port = url.port(kDefaultProxyPort);
    if (port < 1 || port > 65535) {
        *error = QStringLiteral("not a proxy port");
        return none;
    }
    proxy.setHostName(url.host());
    proxy.setPort(quint16(port));
    // The proxy gets decoded credentials, so "p%40ss" is sent as "p@ss". The shown URL keeps the
    // user name encoded, so that an "@" in it cannot be taken for the separator.
    proxy.setUser(url.userName(QUrl::FullyDecoded));
    proxy.setPassword(url.password(QUrl::FullyDecoded));
    // QUrl gives an IPv6 host without its brackets. They are put back so that the port stands
    // apart, as in "[::1]:1080".
    const QString host = url.host().contains(QLatin1Char(':'))
        ? QLatin1Char('[') + url.host() + QLatin1Char(']')
        : url.host();
    *shown = scheme + QLatin1String("://")
        + (proxy.user().isEmpty() ? QString() : url.userName(QUrl::FullyEncoded) + QLatin1Char('@'))
        + host + QLatin1Char(':') + QString::number(port);
    return proxy;
}

bool NoProxyMatches(const QString &list, const QString &host)
{
    const QString name = bare(host);
    // Null when the host is a name, and this decides below how entries are compared. No name is
    // looked up, so an address entry does not cover a host given by name.
    const QHostAddress address(name);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = list.split(separators, Qt::SkipEmptyParts);
    // The star has this meaning when it is the sole entry; in a longer list it is compared like a
    // name.
    if (entries.size() == 1 && entries[0] == QLatin1String("*"))
        return true;
    for (const QString &raw : entries) {
        QString entry = bare(raw);
        if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        // An entry such as "." has nothing left by now, and is skipped rather than compared as an
        // empty name.
        if (entry.isEmpty())
            continue;
        if (!address.isNull()) {
            if (entry.contains(QLatin1Char('/'))) {
                const auto subnet = QHostAddress::parseSubnet(entry);
                // parseSubnet gives a length of -1 for text it cannot read, and such an entry
                // matches nothing.
                if (subnet.second >= 0 && address.isInSubnet(subnet))
                    return true;
            } else if (QHostAddress(entry).isEqual(address, QHostAddress::ConvertV4MappedToIPv4)) {
                return true;
            }
            continue;
        }
        // The dot in front keeps whole labels together: "example.com" covers "ftp.example.com" but
        // not "badexample.com".
        if (name == entry || name.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}

QString ProcessEnvironment(const char *name)
{
    return qEnvironmentVariable(name);
}

ProxyChoice ChooseProxy(const Options &options, const FtpUrl &url, const Environment &env)
{
    ProxyChoice choice;
    QString named;
    // Tested by the flag and not by the text, so that an empty --proxy still keeps the environment
    // from being read.
    if (options.hasProxy) {
        named = options.proxy;
        choice.source = QStringLiteral("--proxy");
    } else {
        // Lower case first, as curl reads them; an empty one counts as unset.
        const char *const ftpNames[] = {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"};
        const char *const ftpsNames[] = {"ftps_proxy", "FTPS_PROXY", "all_proxy", "ALL_PROXY"};
        // The first variable that is not blank decides. If its value turns out to be unusable,
        // that is an error, and later variables are not tried.
        for (const char *name : url.implicitTls ? ftpsNames : ftpNames) {
            named = env(name).trimmed();
            if (!named.isEmpty()) {
                choice.source = QString::fromLatin1(name);
                break;
            }
        }
    }
    if (named.isEmpty())
        return choice; // none named, or --proxy ''
    QString error;
    // Parsed before the exemptions are looked at, so a bad proxy URL is an error even for a host
    // the list exempts.
    const QNetworkProxy proxy = ParseProxyUrl(named, &choice.shown, &error);
    if (!error.isEmpty()) {
        choice.error = choice.source + QStringLiteral(": ") + error;
        return choice;
    }
    QString exempt;
    if (options.hasNoProxy) {
        exempt = options.noProxy;
        choice.skippedBy = QStringLiteral("--noproxy");
    } else {
        // skippedBy is filled in ahead of the match. When the host is exempt, the return below
        // leaves it set and the proxy at NoProxy; otherwise it is cleared again.
        exempt = env("no_proxy");
        choice.skippedBy = QStringLiteral("no_proxy");
        if (exempt.isEmpty()) {
            exempt = env("NO_PROXY");
            choice.skippedBy = QStringLiteral("NO_PROXY");
        }
    }
    if (NoProxyMatches(exempt, url.host))
        return choice;
    choice.skippedBy.clear();
    choice.proxy = proxy;
    return choice;
}

bool CheckProxies(const Options &options, const QList<FtpUrl> &urls)
{
    // The choice is made anew for each URL, as scheme and host can change it. The first URL that
    // fails ends the check.
    for (const FtpUrl &url : urls) {
        const ProxyChoice choice = ChooseProxy(options, url, ProcessEnvironment);
        if (!choice.error.isEmpty())
            return Usage(choice.error);
        // The server would connect to this machine itself, past the proxy.
        if (options.active && choice.proxy.type() != QNetworkProxy::NoProxy)
            return Usage(QStringLiteral("active mode (--active) cannot work through a proxy: "
                                        "the server would connect to this machine directly (%1 "
                                        "names %2); leave out --active, or the proxy with "
                                        "--noproxy %3 or --proxy ''")
                             .arg(choice.source, choice.shown, url.host));
    }
    return true;
}

} // namespace cli
