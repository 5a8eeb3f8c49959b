// SPDX-License-Identifier: Apache-2.0
// Reading the machine, login and password entries of a .netrc file.
#include "netrc.h"

#include <QRegularExpression>
#include <QStringList>

namespace cli {

namespace {

// Finds a login and password in .netrc text in two steps: the text is flattened into words, then
// the words are read as entries that each begin at "machine" or "default". Line ends carry no
// meaning after the first step, so an entry may span several lines. A matching machine entry is
// returned at once, and a default only when none is found.
QStringList tokens(const QString &text)
{
    QStringList out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool inMacro = false;
    for (QString line : lines) {
        line.remove(QLatin1Char('\r'));
        // This comes before the comment check, so a macro's body ends only at a blank line,
        // whatever its lines hold.
        if (inMacro) {
            if (line.trimmed().isEmpty())
                inMacro = false;
            continue;
        }
        if (line.trimmed().startsWith(QLatin1Char('#')))
            continue;
        const QStringList words
            = line.split(QRegularExpression(QStringLiteral("[ \\t]+")), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < words.size(); ++i) {
            // The word macdef and the macro's name stay in the list; FindNetrcEntry steps over the
            // pair.
            out << words[i];
            if (words[i] == QLatin1String("macdef")) {
                if (i + 1 < words.size())
                    out << words[i + 1];
                inMacro = true;
                break;
            }
        }
    }
    return out;
}

} // namespace

std::optional<NetrcEntry> FindNetrcEntry(
    const QString &netrcText, const QString &machine, const QString &login)
{
    const QStringList t = tokens(netrcText);
    std::optional<NetrcEntry> fallback;
    for (qsizetype i = 0; i < t.size();) {
        const bool isMachine = t[i] == QLatin1String("machine");
        const bool isDefault = t[i] == QLatin1String("default");
        if (!isMachine && !isDefault) {
            ++i;
            continue;
        }
        QString name;
        i += 1;
        if (isMachine && i < t.size())
            name = t[i++];
        NetrcEntry entry;
        while (
            i < t.size() && t[i] != QLatin1String("machine") && t[i] != QLatin1String("default")) {
            const QString key = t[i];
            const QString value = i + 1 < t.size() ? t[i + 1] : QString();
            if (key == QLatin1String("login"))
                entry.login = value;
            else if (key == QLatin1String("password"))
                entry.password = value;
            // Moving by pairs means a value is never taken for a keyword: in "password machine"
            // the second word is the password. A last word without a value moves by one.
            i += (key == QLatin1String("macdef")) ? 2 : (i + 1 < t.size() ? 2 : 1);
        }
        const bool loginFits = login.isEmpty() || entry.login == login;
        if (isMachine && name.compare(machine, Qt::CaseInsensitive) == 0 && loginFits)
            return entry;
        // The first fitting default is held back, so a machine entry further down still wins over
        // it.
        if (isDefault && loginFits && !fallback)
            fallback = entry;
    }
    return fallback;
}

} // namespace cli
