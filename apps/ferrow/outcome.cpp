// SPDX-License-Identifier: Apache-2.0
// How one operation of the client ended, and the text helpers that tell it.
#include "outcome.h"

#include "ftpurl.h"

namespace cli {

Outcome Outcome::success()
{
    Outcome o;
    o.ok = true;
    return o;
}

Outcome Outcome::failure(
    const QString &code, const QString &text, ferrow::FailureKind kind, const QString &command)
{
    Outcome o;
    o.code = code;
    o.text = text;
    o.kind = kind;
    o.command = command;
    return o;
}

// Code and text stay empty because the message is already on the terminal; the kind is kept for
// the caller.
Outcome Outcome::reportedFailure(ferrow::FailureKind kind)
{
    Outcome o;
    o.kind = kind;
    o.reported = true;
    return o;
}

QString Shown(const QString &wire)
{
    // One character above 0xff rules out the byte route for the whole text, since toLatin1 would
    // lose that character.
    for (QChar c : wire) {
        if (c.unicode() > 0xff)
            return EscapedControls(wire);
    }
    return ShownName(wire.toLatin1());
}

QString Folded(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // This also trims both ends: "220 a\r\n b\r\n" becomes "220 a b".
    return text.simplified();
}

} // namespace cli
