#include "ftpurl.h"

#include <QByteArray>

namespace cli {

QString FtpUrl::serverKey() const
{
    return user + QLatin1Char('@') + host.toLower() + QLatin1Char(':') + QString::number(port);
}

namespace {

// Percent-decoding that refuses what no FTP name may hold: a control
// character would end or split a command line.
std::optional<QString> decode(const QString &part)
{
    const QByteArray raw = QByteArray::fromPercentEncoding(part.toUtf8());
    const QString text = QString::fromUtf8(raw);
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
    }
    return text;
}

} // namespace

ParsedUrl ParseFtpUrl(const QString &text)
{
    ParsedUrl out;
    const QString scheme = QStringLiteral("ftp://");
    if (!text.startsWith(scheme, Qt::CaseInsensitive)) {
        out.error = QStringLiteral("not an ftp:// URL: %1").arg(text);
        return out;
    }
    const QString rest = text.mid(scheme.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    QString authority = slash < 0 ? rest : rest.left(slash);
    const QString path = slash < 0 ? QString() : rest.mid(slash + 1);

    FtpUrl url;
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        QString userPart = authority.left(at);
        authority = authority.mid(at + 1);
        if (userPart.contains(QLatin1Char(':'))) {
            out.error = QStringLiteral(
                "a password in the URL is refused: it would show in the process list; "
                "use FERROW_PASSWORD, ~/.netrc or the prompt");
            return out;
        }
        const auto user = decode(userPart);
        if (!user || user->isEmpty()) {
            out.error = QStringLiteral("bad user name in URL: %1").arg(text);
            return out;
        }
        url.user = *user;
    }

    QString portText;
    bool hasPort = false;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        const QString after = close < 0 ? QString() : authority.mid(close + 1);
        if (close < 0 || (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))) {
            out.error = QStringLiteral("bad host in URL: %1").arg(text);
            return out;
        }
        url.host = authority.mid(1, close - 1);
        hasPort = !after.isEmpty();
        portText = after.mid(1);
    } else {
        const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
        url.host = colon < 0 ? authority : authority.left(colon);
        hasPort = colon >= 0;
        portText = authority.mid(colon + 1);
    }
    if (hasPort) {
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            out.error = QStringLiteral("bad port in URL: %1").arg(text);
            return out;
        }
        url.port = port;
    }
    if (url.host.isEmpty() || url.host.contains(QLatin1Char(' '))) {
        out.error = QStringLiteral("no host in URL: %1").arg(text);
        return out;
    }

    const auto decodedPath = decode(path);
    if (!decodedPath) {
        out.error = QStringLiteral("control characters in URL path: %1").arg(text);
        return out;
    }
    const qsizetype last = decodedPath->lastIndexOf(QLatin1Char('/'));
    url.directory = last < 0 ? QString() : decodedPath->left(last);
    url.fileName = last < 0 ? *decodedPath : decodedPath->mid(last + 1);
    if (last == 0)
        url.directory = QStringLiteral("/");
    out.url = url;
    return out;
}

QString AbsoluteDirectory(const QString &base, const QString &directory)
{
    if (directory.startsWith(QLatin1Char('/')))
        return directory;
    QString root = base.isEmpty() ? QStringLiteral("/") : base;
    if (directory.isEmpty())
        return root;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root + directory;
}

} // namespace cli
