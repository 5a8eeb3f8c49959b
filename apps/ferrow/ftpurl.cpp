// SPDX-License-Identifier: Apache-2.0
// Taking ftp:// and ftps:// URLs apart, and the names' forms on the wire, on
// the terminal and on the local disk.
#include "ftpurl.h"

#include <QByteArray>
#include <QFile>

namespace cli {

QString FtpUrl::serverKey() const
{
    // The host is lower-cased because host names ignore case, while the user name keeps its case.
    // User u on HostA, port 21, gives "u@hosta:21"; the "ftps:" prefix keeps an implicit-TLS
    // server apart from a plain one on the same port.
    return (implicitTls ? QStringLiteral("ftps:") : QString()) + user + QLatin1Char('@')
        + host.toLower() + QLatin1Char(':') + QString::number(port);
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte a '%' at `at` stands for, or -1 when two hex digits do not follow
// it: then the '%' is the name's own, as curl takes it ("50%off" is
// "50%off", never a byte made of "of").
int escapedByteAt(const QByteArray &raw, qsizetype at)
{
    if (raw[at] != '%' || at + 2 >= raw.size())
        return -1;
    const int high = hexValue(raw[at + 1]);
    const int low = hexValue(raw[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

QByteArray percentDecoded(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const int byte = escapedByteAt(raw, i);
        if (byte < 0) {
            out += raw[i];
        } else {
            out += char(byte);
            i += 2;
        }
    }
    return out;
}

// Percent-decoding that refuses what no FTP name may hold: a control
// character would end or split a command line. Characters typed without
// percent-encoding count as UTF-8.
std::optional<QByteArray> decodeBytes(const QString &part)
{
    const QByteArray raw = percentDecoded(part.toUtf8());
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
    }
    return raw;
}

std::optional<QString> decode(const QString &part)
{
    const auto raw = decodeBytes(part);
    if (!raw)
        return std::nullopt;
    // Malformed UTF-8 is replaced here, so the original bytes can be lost. The path takes
    // decodeBytes directly and keeps them.
    return QString::fromUtf8(*raw);
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 (no overlong form,
// no surrogate, nothing above U+10FFFF).
qsizetype utf8SequenceAt(const QByteArray &bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // 0xC0 and 0xC1 could begin only overlong forms, and 0x80 to 0xBF only continue a sequence, so
    // all of them end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 with a second byte below A0 would be overlong, and ED with one above 9F a surrogate.
        // The limits for F0 and F4 below likewise shut out overlong forms and code points above
        // U+10FFFF.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the name would be read
    // past its last byte.
    if (at + length > bytes.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}

// The last part of the path as a pattern: the decoding of decodeBytes, with
// the wildcard characters that were percent-encoded (and every backslash)
// escaped. Empty when no wildcard was typed there as it is.
QByteArray patternOf(const QString &path)
{
    const QByteArray raw = path.toUtf8();
    QByteArray pattern;
    bool wildcard = false;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        bool typed = true;
        // Decoded as decodeBytes decodes the whole path.
        if (const int byte = escapedByteAt(raw, i); byte >= 0) {
            c = char(byte);
            i += 2;
            typed = false;
        }
        if (c == '/') {
            pattern.clear();
            wildcard = false;
            continue;
        }
        const bool special = c == '*' || c == '?' || c == '[' || c == ']';
        if (typed && special && c != ']')
            wildcard = true;
        if (c == '\\' || (special && !typed))
            pattern += '\\';
        pattern += c;
    }
    return wildcard ? pattern : QByteArray();
}

bool isUtf8(const QByteArray &bytes)
{
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = utf8SequenceAt(bytes, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

} // namespace

ParsedUrl ParseFtpUrl(const QString &text)
{
    ParsedUrl out;
    const QString plain = QStringLiteral("ftp://");
    const QString secure = QStringLiteral("ftps://");
    const bool implicitTls = text.startsWith(secure, Qt::CaseInsensitive);
    if (!implicitTls && !text.startsWith(plain, Qt::CaseInsensitive)) {
        out.error = QStringLiteral("not an ftp:// or ftps:// URL: %1").arg(text);
        return out;
    }
    const QString rest = text.mid(implicitTls ? secure.size() : plain.size());
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    QString authority = slash < 0 ? rest : rest.left(slash);
    const QString path = slash < 0 ? QString() : rest.mid(slash + 1);

    FtpUrl url;
    url.implicitTls = implicitTls;
    if (implicitTls)
        url.port = 990;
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

    const auto decodedPath = decodeBytes(path);
    if (!decodedPath) {
        out.error = QStringLiteral("control characters in URL path: %1").arg(text);
        return out;
    }
    const qsizetype last = decodedPath->lastIndexOf('/');
    url.directory = last < 0 ? QByteArray() : decodedPath->left(last);
    url.fileName = last < 0 ? *decodedPath : decodedPath->mid(last + 1);
    if (last == 0)
        url.directory = QByteArrayLiteral("/");
    url.pattern = patternOf(path);
    url.given = EscapedControls(text);
    out.url = url;
    return out;
}

QString WireText(const QByteArray &bytes)
{
    // Latin-1 maps each byte to the character of the same value, so toLatin1 gives back the exact
    // bytes, whatever their encoding. The result is not for display; ShownName serves that.
    return QString::fromLatin1(bytes);
}

namespace {

QString hexEscape(uint code)
{
    return QStringLiteral("\\x")
        + QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

// What a terminal obeys or draws as nothing: C0 controls, DEL, the C1
// controls (U+0080 to U+009F), the invisible format characters (category Cf:
// the bidi overrides and isolates that turn the text around them, zero-width
// marks) and the line and paragraph separators.
bool isControl(char32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029
        || QChar::category(code) == QChar::Other_Format;
}

// The code point that text starts with (0 for none).
char32_t firstCodePoint(QStringView text)
{
    if (text.isEmpty())
        return 0;
    if (text.size() > 1 && text[0].isHighSurrogate() && text[1].isLowSurrogate())
        return QChar::surrogateToUcs4(text[0], text[1]);
    return text[0].unicode();
}

} // namespace

QString ShownName(const QByteArray &bytes)
{
    QString shown;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = utf8SequenceAt(bytes, at);
        const QString text = QString::fromUtf8(bytes.constData() + at, length);
        if (length == 0 || isControl(firstCodePoint(text))) {
            // Escaped byte by byte: the sequence is no text, or one a terminal obeys.
            for (const qsizetype end = at + qMax<qsizetype>(length, 1); at < end; ++at)
                shown += hexEscape(static_cast<unsigned char>(bytes[at]));
            continue;
        }
        shown += text;
        at += length;
    }
    return shown;
}

QString EscapedControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype at = 0; at < text.size();) {
        const char32_t code = firstCodePoint(QStringView(text).mid(at));
        const qsizetype units = code > 0xffff ? 2 : 1;
        if (!isControl(code)) {
            out += QStringView(text).mid(at, units);
        } else if (code <= 0xff) {
            out += hexEscape(code);
        } else {
            // Beyond one byte: its UTF-8 bytes, as ShownName shows them.
            for (const char byte : QStringView(text).mid(at, units).toUtf8())
                out += hexEscape(static_cast<unsigned char>(byte));
        }
        at += units;
    }
    return out;
}

std::optional<QString> LocalName(const QByteArray &bytes)
{
    if (!isUtf8(bytes))
        return std::nullopt;
    const QString name = QFile::decodeName(bytes);
    // The file name encoding may not give every name back unchanged; a name that would differ on
    // disk from the server's is refused.
    if (QFile::encodeName(name) != bytes)
        return std::nullopt;
    return name;
}

QString AbsoluteDirectory(const QString &base, const QString &directory)
{
    if (directory.startsWith(QLatin1Char('/')))
        return directory;
    // An empty base counts as the root. Base "/home" and "pub" give "/home/pub", while base "/"
    // gives "/pub" with no doubled slash.
    QString root = base.isEmpty() ? QStringLiteral("/") : base;
    if (directory.isEmpty())
        return root;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root + directory;
}

} // namespace cli
