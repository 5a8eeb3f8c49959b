// SPDX-License-Identifier: Apache-2.0
// The safety rules for listed names, the names shown to people, excludes, and
// the text of a planned step.
#include "trees.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringDecoder>

namespace trees {

// Judges single listed names, turns path bytes into text for messages or for local use, matches
// names against globs and words planned steps. Both walks put a name through CheckName before they
// make a node of it, so the paths in a walk are relative and have no ".." part, which LocalPath
// relies on. ShownPath is for display only, since its escapes do not name a file, while LocalPath
// gives a usable path or none. Nothing here keeps state between calls.
NameVerdict CheckName(const QByteArray &name, QString *why)
{
    auto refuse = [why](const char *text) {
        if (why)
            *why = QString::fromLatin1(text);
        return NameVerdict::Refuse;
    };
    if (name == "." || name == "..")
        return NameVerdict::Skip;
    if (name.isEmpty())
        return refuse("the name is empty");
    if (name.startsWith('/'))
        return refuse("the name is an absolute path");
    if (name.contains('/'))
        return refuse("the name holds a '/' (a path, not a name)");
    if (name.contains('\0'))
        return refuse("the name holds a NUL byte");
    if (name.contains('\r') || name.contains('\n'))
        return refuse("the name holds a line break");
    return NameVerdict::Take;
}

namespace {

// What a terminal obeys or draws as nothing: C0 and C1 controls, DEL, the
// invisible format characters (category Cf: bidi overrides and isolates,
// zero-width marks) and the line and paragraph separators.
bool Hidden(char32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029
        || QChar::category(code) == QChar::Other_Format;
}

} // namespace

QString ShownPath(const QByteArray &path)
{
    // Stateless makes a sequence cut short at the end of the path an error at once, instead of
    // holding it back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(path);
    const bool utf8 = !decoder.hasError();
    QString shown;
    auto escape = [&shown](uint code) {
        shown += QStringLiteral("\\x")
            + QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    };
    // One invalid byte puts the whole path on the bytewise route, so valid multi-byte characters
    // in it are escaped too. The Latin-1 bytes of "é.txt" come out as \xE9.txt.
    if (!utf8) {
        for (const char c : path) {
            // Where char is signed, 0xE9 would be negative and pass for a control; the cast keeps
            // bytes in 0 to 255.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7f)
                escape(byte);
            else
                shown += QLatin1Char(c);
        }
        return shown;
    }
    for (qsizetype at = 0; at < text.size();) {
        // Characters beyond U+FFFF take two UTF-16 units and have to be judged as one code, since
        // a lone surrogate has another category.
        const bool pair
            = at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate();
        const char32_t code
            = pair ? QChar::surrogateToUcs4(text[at], text[at + 1]) : text[at].unicode();
        const QStringView one = QStringView(text).mid(at, pair ? 2 : 1);
        at += one.size();
        if (!Hidden(code)) {
            shown += one;
        } else if (code <= 0xff) {
            // A line feed becomes \x0A; below, U+202E becomes \xE2\x80\xAE.
            escape(code);
        } else {
            // Beyond one byte: its UTF-8 bytes, as invalid bytes are shown.
            for (const char byte : one.toUtf8())
                escape(static_cast<unsigned char>(byte));
        }
    }
    return shown;
}

bool Excluded(const QByteArray &name, const QStringList &globs)
{
    if (globs.isEmpty())
        return false;
    const QString text = QString::fromUtf8(name);
    for (const QString &glob : globs) {
        // The expression is anchored at both ends, so "*.o" matches "main.o" but not "main.obj".
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(glob));
        if (re.match(text).hasMatch())
            return true;
    }
    return false;
}

QString StepText(const Step &step)
{
    const QString path = ShownPath(step.path);
    switch (step.kind) {
    case StepKind::MakeFolder:
        return QStringLiteral("mkdir %1").arg(path);
    case StepKind::SendFile:
        return QStringLiteral("send %1 (%2 bytes)").arg(path).arg(step.size);
    case StepKind::SkipFile:
        return QStringLiteral("skip %1 (up to date)").arg(path);
    case StepKind::RemoveFile:
        return QStringLiteral("remove %1").arg(path);
    case StepKind::RemoveFolder:
        return QStringLiteral("rmdir %1").arg(path);
    case StepKind::SetTime:
        return QStringLiteral("time %1 %2")
            .arg(path, step.time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
    case StepKind::Conflict:
        return QStringLiteral("conflict %1 (a file on one side, a folder on the other; "
                              "--delete replaces it)")
            .arg(path);
    case StepKind::SkipLink:
        return QStringLiteral("link %1 (not followed)").arg(path);
    case StepKind::SkipOther:
        return QStringLiteral("skip %1 (%2, not a regular file)").arg(path, step.what);
    }
    return QString();
}

std::optional<QString> LocalPath(const QString &root, const QByteArray &path)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(path);
    // The round trip also catches bytes that decode without an error but are not kept, such as a
    // leading byte order mark.
    if (decoder.hasError() || text.toUtf8() != path)
        return std::nullopt;
    // filePath returns an absolute argument unchanged, ignoring root, so the path has to be
    // relative.
    return path.isEmpty() ? root : QDir(root).filePath(text);
}

} // namespace trees
