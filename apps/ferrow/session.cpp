// SPDX-License-Identifier: Apache-2.0
// One logged-in control connection of the client: connection, login,
// password cache, login folder and the engine's signals.
#include "session.h"

#include "logfile.h"

#include "password.h"
#include "proxy.h"
#include "totals.h"

#include "host/settingsstore.h"

#include <QHash>

#include <optional>

namespace cli {

Session::Session(const FtpUrl &url, const Options &options, int id)
    : m_url(url)
    , m_options(options)
{
    const QString mark = options.parallel > 1 || (options.segments > 1 && options.verb == Verb::Get)
        ? QStringLiteral("[%1] ").arg(id)
        : QString();
    // The transcript of --verbose, in wire order (PASS is masked); a refusal
    // is kept with the command it answered, and a transfer's preliminary
    // reply to STOR or APPE tells that the upload began.
    QObject::connect(&m_remote, &Remote::wireLine, [this, mark](const QString &line, bool sent) {
        if (sent) {
            m_lastVerb = line.section(QLatin1Char(' '), 0, 0).trimmed().toUpper();
            if (m_lastVerb == QLatin1String("CWD") || m_lastVerb == QLatin1String("CDUP")
                || m_lastVerb == QLatin1String("XCWD") || m_lastVerb == QLatin1String("XCUP"))
                currentFolder.clear();
        } else {
            const QChar first = line.isEmpty() ? QChar() : line[0];
            // A refusal, or a reply no command wants (999, text): the
            // server's words for the failure it causes.
            if (first != QLatin1Char('1') && first != QLatin1Char('2')
                && first != QLatin1Char('3')) {
                m_refusal = line;
                m_refusalVerb = m_lastVerb;
            } else if ((first == QLatin1Char('1') || first == QLatin1Char('2'))
                && (m_lastVerb == QLatin1String("STOR") || m_lastVerb == QLatin1String("APPE"))) {
                m_uploadBegan = true;
            }
        }
        // Into the log always; on stderr (and so into the log) with --verbose.
        auto say = [this](const QString &text) {
            if (m_options.verbose)
                err(text);
            else
                LogLine(text);
        };
        if (sent) {
            say(mark + QStringLiteral("> ") + Shown(line.trimmed()));
            return;
        }
        for (const QString &l : line.split(QLatin1String("\r\n"), Qt::SkipEmptyParts))
            say(mark + QStringLiteral("< ") + Shown(l));
    });
    QObject::connect(&m_remote, &Remote::progress, [this](qint64 done, qint64 total) {
        m_toGet = total;
        m_moved += qMax<qint64>(0, done - m_done);
        m_done = done;
    });
}

Session::~Session()
{
    if (m_loggedIn)
        m_remote.Disconnect();
}

void Session::beginOperation()
{
    // Without this reset, a refusal or a byte count of the operation before would be taken for
    // this one's.
    m_refusal.clear();
    m_refusalVerb.clear();
    m_uploadBegan = false;
    m_toGet = 0;
    m_done = 0;
    m_moved = 0;
}

Outcome Session::failure()
{
    Outcome o = Outcome::failure(m_remote.GetLastErrorCode(), m_remote.GetLastErrorString(),
        ferrow::FailureKind(m_remote.GetLastErrorKind()), m_remote.GetLastErrorCommand());
    // Only the refusal that is this failure (an earlier 550 to SIZE is not):
    // the same code, or the reply to the command a refusal is tied to. A
    // failure found on this side (a listing past its bound) keeps its own
    // words, whatever the server said of the data connection it closed.
    using ferrow::FailureKind;
    // A refusal of another command with the same code is not it either (a
    // 500 to EPSV before a PASV reply that makes no sense).
    const bool refusal = o.kind == FailureKind::ServerRefusal || o.kind == FailureKind::Login;
    const bool sameCommand = !o.command.isEmpty() && m_refusalVerb == o.command;
    const bool sameCode
        = m_refusal.left(3) == o.code.trimmed() && (o.command.isEmpty() || sameCommand);
    if (!m_refusal.isEmpty() && (sameCode || (refusal && sameCommand)))
        o.server = Folded(m_refusal);
    return o;
}

Outcome Session::ownFailure(bool sent, const QString &reply, const QString &command)
{
    using ferrow::FailureKind;
    // When no reply came the engine noted why (not connected, closed, timed
    // out, cancelled); Execute judges no reply that came.
    FailureKind kind = FailureKind(m_remote.GetLastErrorKind());
    if (sent) {
        // A refusal, or a reply the command did not want.
        const QChar first = reply.isEmpty() ? QChar() : reply[0];
        kind = first == QLatin1Char('4') || first == QLatin1Char('5') ? FailureKind::ServerRefusal
                                                                      : FailureKind::Protocol;
    }
    Outcome o = Outcome::failure(reply.left(3), reply.mid(4), kind, command);
    if (sent && kind == FailureKind::ServerRefusal)
        o.server = Folded(reply);
    return o;
}

Outcome Session::open()
{
    beginOperation();
    // A URL without a user takes the login of the host's .netrc entry.
    if (m_url.user.isEmpty()) {
        QString refused;
        if (const auto login = NetrcLogin(m_url.host, refused)) {
            m_url.user = *login;
        } else if (!refused.isEmpty()) {
            // The login the user wrote down is not taken: an anonymous one in
            // its place would be another account.
            err(QStringLiteral("ferrow: ") + refused);
            return Outcome::reportedFailure(ferrow::FailureKind::Login);
        }
    }
    const bool anonymous = m_url.user.isEmpty();
    m_remote.SetRemoteHost(m_url.host);
    m_remote.SetRemotePort(m_url.port);
    m_remote.SetPassiveMode(!m_options.active);
    // One TYPE per connection and type, not one per file.
    m_remote.SetReuseTransferType(true);
    m_remote.SetTlsMode(qint16(m_url.implicitTls ? 2 : m_options.tls ? 1 : 0));
    m_remote.SetTrustedCertificates(m_options.caCert);
    m_remote.SetIgnoreCertificateErrors(m_options.insecure);
    m_remote.session().setPinnedCertificate(m_options.pin);
    m_remote.session().setClientCertificate(m_options.clientCertificate, m_options.clientKey);
    m_remote.session().setMinimumTlsVersion(
        m_options.tls13 ? ferrow::Session::TlsVersion::Tls13 : ferrow::Session::TlsVersion::Tls12);
    m_remote.SetRateLimit(m_options.rateLimit);
    m_remote.session().setListingLimit(m_options.maxListing);
    const ProxyChoice proxy = ChooseProxy(m_options, m_url, ProcessEnvironment);
    m_remote.session().setProxy(proxy.proxy);
    if (m_options.verbose && proxy.proxy.type() != QNetworkProxy::NoProxy)
        err(QStringLiteral("* proxy %1 (from %2)").arg(proxy.shown, proxy.source));
    else if (m_options.verbose && !proxy.skippedBy.isEmpty())
        err(QStringLiteral("* no proxy for %1 (%2)").arg(m_url.host, proxy.skippedBy));
    if (m_options.hasTimeout)
        m_remote.SetTimeoutMs(m_options.timeoutMs);
    if (!anonymous) {
        m_remote.SetUserName(m_url.user);
        // Found once per user and host: a retry's new connection uses it again.
        static QHash<QString, QString> found;
        const QString key = m_url.user + QChar('@') + m_url.host;
        std::optional<QString> password;
        if (found.contains(key))
            password = found.value(key);
        else if ((password = FindPassword(m_url.user, m_url.host)))
            found.insert(key, *password);
        if (!password) {
            err(QStringLiteral("ferrow: no password for %1@%2: set FERROW_PASSWORD, add it to "
                               "~/.netrc, or run on a terminal")
                    .arg(m_url.user, m_url.host));
            return Outcome::reportedFailure(ferrow::FailureKind::Login);
        }
        m_remote.SetPassword(*password);
    } else {
        // The anonymous login's password, the placement's default: a setting.
        m_remote.SetPassword(
            host::SettingsStore::Get(QStringLiteral("Ferrow"), QStringLiteral("Defaults"),
                QStringLiteral("Password"), QStringLiteral("guest@example.com")));
    }
    if (!m_remote.Connect())
        return failure();
    m_loggedIn = true;
    m_answered = true;
    if (m_options.verbose) {
        for (const QString &line : m_remote.GetTlsDetails().split(QLatin1Char('\n')))
            if (!line.isEmpty())
                err(QStringLiteral("* TLS ") + line);
    }
    QString pwd = QStringLiteral("PWD");
    QString reply;
    if (m_remote.Execute(pwd, reply))
        m_home = parsePwd(reply);
    return Outcome::success();
}

QString Session::absolute(const QByteArray &directory) const
{
    return AbsoluteDirectory(m_home, WireText(directory));
}

QString Session::remotePath(const FtpUrl &url) const
{
    return JoinRemote(absolute(url.directory), WireText(url.fileName));
}

qint64 Session::remoteSize(const FtpUrl &url)
{
    QString command = QStringLiteral("SIZE ") + remotePath(url);
    QString reply;
    if (!m_remote.Execute(command, reply) || !reply.startsWith(QLatin1String("213")))
        return -1;
    bool ok = false;
    const qint64 n = reply.mid(4).trimmed().toLongLong(&ok);
    return ok ? n : -1;
}

// Reads the quoted path of a 257 reply, where a quote inside the path is doubled: 257 "/a""b"
// gives /a"b. Another code, no opening quote or no closing one gives an empty string, never half a
// path.
QString Session::parsePwd(const QString &reply)
{
    if (!reply.startsWith(QLatin1String("257")))
        return QString();
    const qsizetype open = reply.indexOf(QLatin1Char('"'));
    if (open < 0)
        return QString();
    QString dir;
    for (qsizetype i = open + 1; i < reply.size(); ++i) {
        if (reply[i] == QLatin1Char('"')) {
            if (i + 1 < reply.size() && reply[i + 1] == QLatin1Char('"')) {
                dir += QLatin1Char('"');
                ++i;
                continue;
            }
            return dir;
        }
        dir += reply[i];
    }
    return QString();
}

// An empty folder leaves the name as it is, without a leading slash that would make it absolute. A
// folder that ends in a slash gets no second one: "/" and "a" give "/a".
QString JoinRemote(const QString &dir, const QString &name)
{
    if (dir.isEmpty())
        return name;
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

} // namespace cli
