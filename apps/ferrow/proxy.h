// SPDX-License-Identifier: Apache-2.0
#pragma once

// The proxy of a URL's connections, chosen as curl chooses it: --proxy, else
// the environment (ftp_proxy or FTP_PROXY for ftp://, ftps_proxy or
// FTPS_PROXY for ftps://, then all_proxy or ALL_PROXY), unless --noproxy (or
// else no_proxy or NO_PROXY) names the host. --proxy '' uses none.

#include "ftpurl.h"
#include "options.h"

#include <QNetworkProxy>
#include <QString>
#include <functional>

namespace cli {

struct ProxyChoice
{
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    QString shown; // the proxy URL without its password
    QString source; // "--proxy", "all_proxy", ...: where it came from
    QString skippedBy; // a proxy was named, and this list exempts the host
    QString error; // non-empty: the proxy named cannot be used
};

// A proxy URL: socks5://, socks5h:// (the proxy looks host names up) or
// http:// (a CONNECT tunnel; the scheme may be left out), with user:password@
// (percent-encoded) and a port (1080 unless given). Sets error, or shown.
QNetworkProxy ParseProxyUrl(const QString &text, QString *shown, QString *error);

// A no_proxy list: "*" for every host, else names and addresses separated
// by commas or blanks; a name covers its subdomains (a leading dot is the
// same), an address with /bits a subnet.
bool NoProxyMatches(const QString &list, const QString &host);

// The environment as the client reads it; a table in the tests.
using Environment = std::function<QString(const char *name)>;
QString ProcessEnvironment(const char *name);

ProxyChoice ChooseProxy(const Options &options, const FtpUrl &url, const Environment &env);

// Before anything connects: a proxy named that cannot be used, or active
// mode through a proxy, is a usage error (printed). False then.
bool CheckProxies(const Options &options, const QList<FtpUrl> &urls);

} // namespace cli
