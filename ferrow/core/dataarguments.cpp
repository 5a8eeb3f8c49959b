// SPDX-License-Identifier: Apache-2.0
// The arguments and replies of the data connection strategies' commands
// (PORT, EPRT, EPSV, PASV): pure functions of their inputs, so that tables and
// random input test them without an engine.
#include "ferrow/core/dataarguments.h"

#include "host/runtime.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <cmath>

namespace ferrow {

// The address is rewritten as text and not checked, so localIP has to be dotted IPv4 already. The
// port follows as its high and low bytes: 5001 gives 19 and 5001 - 19 * 256 = 137, so "19,137".
QString PortArgumentFor(const QString &localIP, qint32 port)
{
    QString text = localIP;
    text.replace(QChar('.'), QChar(','));
    text += QChar(',');
    const qint64 high = static_cast<qint64>(std::trunc(port / 256.0));
    const qint64 low = port - high * 256;
    text += host::NumberText(high) + QChar(',') + host::NumberText(low);
    text.remove(QChar(' '));
    return text;
}

QString EprtArgumentFor(const QString &address, qint32 port)
{
    // Parsing first means the address goes out in Qt's normal form; text that does not parse gets
    // family 1 and an empty address field.
    const QHostAddress parsed(address);
    const QChar family
        = parsed.protocol() == QAbstractSocket::IPv6Protocol ? QChar('2') : QChar('1');
    return QStringLiteral("|") + family + QChar('|') + parsed.toString() + QChar('|')
        + QString::number(port) + QChar('|');
}

qint32 EpsvReplyPort(const QString &reply)
{
    // "(<d><d><d><port><d>)" with one printable delimiter d (RFC 2428).
    const qsizetype open = reply.indexOf(QChar('('));
    const qsizetype close = reply.indexOf(QChar(')'), open + 1);
    if (open < 0 || close < 0)
        return 0;
    const QString inner = reply.mid(open + 1, close - open - 1);
    // Four delimiters and at least one digit make five characters.
    if (inner.size() < 5)
        return 0;
    const QChar delimiter = inner.at(0);
    // A digit as delimiter could not be told from the port's own digits.
    if (delimiter.unicode() < 33 || delimiter.unicode() > 126 || delimiter.isDigit())
        return 0;
    // "|||5000|" splits into three empty fields, "5000" and a last empty one.
    const QStringList fields = inner.split(delimiter);
    if (fields.size() != 5 || !fields[0].isEmpty() || !fields[1].isEmpty() || !fields[2].isEmpty()
        || !fields[4].isEmpty())
        return 0;
    const QString &digits = fields[3];
    if (digits.isEmpty() || digits.size() > 5)
        return 0;
    for (QChar c : digits) {
        // toInt() alone would also take a sign or surrounding spaces.
        if (c < QChar('0') || c > QChar('9'))
            return 0;
    }
    const qint32 port = digits.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

qint32 PasvReplyPort(const QString &reply)
{
    // The lookarounds refuse a longer run, so seven numbers in a row do not yield six of them.
    // Parentheses are not required.
    static const QRegularExpression six(QStringLiteral(
        "(?<![0-9,])([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3}),([0-9]{1,3})"
        "(?![0-9,])"));
    // The numbers come after the reply code.
    const QRegularExpressionMatch match = six.match(reply.mid(3));
    if (!match.hasMatch())
        return 0;
    int value[6];
    for (int i = 0; i < 6; ++i) {
        value[i] = match.captured(i + 1).toInt();
        // Three digits allow up to 999; one number too large, even in the unused address, rejects
        // the reply.
        if (value[i] > 255)
            return 0;
    }
    // 19 and 137 give 19 * 256 + 137 = 5001.
    return value[4] * 256 + value[5];
}

} // namespace ferrow
