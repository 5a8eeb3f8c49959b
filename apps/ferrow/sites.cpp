// SPDX-License-Identifier: Apache-2.0
// The named sites of the config file.
#include "sites.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace cli {

namespace {

// Words split as a shell splits them, for the simple quoting an options line
// needs: blanks separate, "..." and '...' hold blanks, a backslash escapes.
std::optional<QStringList> splitWords(const QString &line)
{
    // A null quote means that no quotation is open; otherwise it holds the mark that must close
    // it. inWord is kept apart from word because a pair of quotes with nothing between them still
    // makes a word, an empty one. So -o "a b"c gives two words, -o and a bc.
    QStringList words;
    QString word;
    bool inWord = false;
    QChar quote;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (!quote.isNull()) {
            // Only the mark that opened the quotation ends it, so the other kind is plain text
            // inside. A backslash escapes the next character within double quotes but stands for
            // itself within single ones.
            if (c == quote)
                quote = QChar();
            else if (c == QLatin1Char('\\') && quote == QLatin1Char('"') && i + 1 < line.size())
                word += line[++i];
            else
                word += c;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
            inWord = true;
        } else if (c == QLatin1Char('\\') && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c.isSpace()) {
            // Runs of blanks add no empty words, since inWord is already false after the first
            // blank.
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (!quote.isNull())
        return std::nullopt;
    if (inWord)
        words << word;
    return words;
}

const QRegularExpression &siteWord()
{
    // Capture 1 is the site name, up to the first colon because a name cannot hold one; capture 2
    // is the rest, which may be empty. Built once, on the first call.
    static const QRegularExpression re(QStringLiteral("^([A-Za-z0-9][A-Za-z0-9_.-]*):(.*)$"));
    return re;
}

} // namespace

// Exact, case-sensitive match. The pointer goes into sites, so it holds only while that list is
// neither changed nor destroyed.
const Site *SiteConfig::find(const QString &name) const
{
    for (const Site &s : sites) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

QString SiteConfigPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one; otherwise the file found would
    // depend on the current directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/ferrow/config");
}

SiteConfig ReadSiteConfig(const QString &path)
{
    SiteConfig config;
    config.path = path;
    QFile file(path);
    // A missing file is no error: the result has no sites and an empty error.
    if (!file.exists())
        return config;
    if (!file.open(QIODevice::ReadOnly)) {
        config.error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return config;
    }
    int number = 0;
    // Points into config.sites and is set anew after every append, because an append may move the
    // elements.
    Site *current = nullptr;
    // Ends the reading at the first bad line. The sites read so far are dropped, so a caller gets
    // either the whole config or none of it.
    auto fail = [&](const QString &why) {
        config.error = QStringLiteral("%1, line %2: %3").arg(path).arg(number).arg(why);
        config.sites.clear();
        return config;
    };
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // A comment must have its line to itself: a # or ; after a value stays part of the value.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))
            || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2).trimmed();
            if (!siteWord().match(name + QLatin1Char(':')).hasMatch())
                return fail(QStringLiteral("a site name is letters, digits, '_', '.' and '-': [%1]")
                                .arg(name));
            if (config.find(name))
                return fail(QStringLiteral("the site %1 is named twice").arg(name));
            config.sites.append(Site {name, QString(), {}});
            current = &config.sites.last();
            continue;
        }
        // The first = splits the line, so a value may hold more of them: options = --name=x gives
        // the key options and the value --name=x.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            return fail(QStringLiteral("expected [site] or key = value"));
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (!current)
            return fail(QStringLiteral("%1 comes before any [site]").arg(key));
        if (key == QLatin1String("url")) {
            if (!value.startsWith(QLatin1String("ftp://"), Qt::CaseInsensitive)
                && !value.startsWith(QLatin1String("ftps://"), Qt::CaseInsensitive))
                return fail(QStringLiteral("url must be an ftp:// or ftps:// URL"));
            // A key given twice in one section keeps its last value; this holds for options too.
            current->url = value;
        } else if (key == QLatin1String("options")) {
            const auto words = splitWords(value);
            if (!words)
                return fail(QStringLiteral("an unclosed quote in options"));
            current->options = *words;
        } else if (key == QLatin1String("password") || key == QLatin1String("pass")) {
            // Never stored beside the site: .netrc (mode 0600), the prompt or
            // FERROW_PASSWORD hold it.
            return fail(QStringLiteral("passwords do not go in the config; put them in ~/.netrc, "
                                       "FERROW_PASSWORD or the prompt"));
        } else {
            return fail(QStringLiteral("unknown key %1 (url and options are known)").arg(key));
        }
    }
    // Checked only after the last line, since url may stand anywhere in its section. The message
    // therefore names the site and not a line.
    for (const Site &s : config.sites) {
        if (s.url.isEmpty()) {
            config.error = QStringLiteral("%1: the site %2 has no url").arg(path, s.name);
            config.sites.clear();
            break;
        }
    }
    return config;
}

std::optional<QString> SiteUrl(const SiteConfig &config, const QString &word, const Site **site)
{
    if (word.contains(QLatin1String("://")))
        return std::nullopt;
    const auto m = siteWord().match(word);
    if (!m.hasMatch())
        return std::nullopt;
    const Site *found = config.find(m.captured(1));
    if (!found)
        return std::nullopt;
    // The caller may pass null for site. It is written only when a URL is returned.
    if (site)
        *site = found;
    QString path = m.captured(2);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    QString url = found->url;
    if (path.isEmpty())
        return url;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + path;
}

QStringList WithSites(const QStringList &arguments, const QStringList &urls, QString &error)
{
    const QRegularExpression &re = siteWord();
    // The config is read only if some URL word has the shape of a site word, so a broken config
    // does not stop a run that names plain URLs alone.
    bool any = false;
    for (const QString &u : urls)
        any = any || (!u.contains(QLatin1String("://")) && re.match(u).hasMatch());
    if (!any)
        return arguments;
    const SiteConfig config = ReadSiteConfig(SiteConfigPath());
    if (!config.error.isEmpty()) {
        error = config.error;
        return arguments;
    }
    QStringList options, out;
    for (const QString &a : arguments) {
        const Site *site = nullptr;
        // Only arguments also listed in urls are looked up. A word that names no configured site
        // passes through unchanged. SiteUrl sets site whenever it returns a URL, which the use of
        // site->options below depends on.
        const auto url = urls.contains(a) ? SiteUrl(config, a, &site) : std::nullopt;
        if (!url) {
            out << a;
            continue;
        }
        out << *url;
        // The comparison is with the whole list gathered so far: two words of the same site add
        // its options once, and a second site with different options has its own appended.
        if (!options.isEmpty() && site->options != options && !site->options.isEmpty())
            options += site->options;
        else if (options.isEmpty())
            options = site->options;
    }
    return options + out;
}

// Fields are separated by tabs, and a site without options has only two. The option words are
// joined without quotes, so a word that holds a blank looks like two.
QString SitesText(const SiteConfig &config)
{
    QString text;
    for (const Site &s : config.sites) {
        text += s.name + QLatin1Char('\t') + s.url;
        if (!s.options.isEmpty())
            text += QLatin1Char('\t') + s.options.join(QLatin1Char(' '));
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace cli
