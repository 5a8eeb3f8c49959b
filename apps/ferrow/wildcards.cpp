// SPDX-License-Identifier: Apache-2.0
// Wildcards in the last part of a URL: the matcher, the listing of names
// that it is applied to, and the expansion of get and rm URLs before they
// are planned.
#include "wildcards.h"

#include "exitcodes.h"
#include "session.h"
#include "totals.h"

#include "trees/trees.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryFile>

#include <algorithm>
#include <memory>

namespace cli {

namespace {

using Byte = unsigned char;

// The set of "[...]" at `at` against `c`: false when the bracket is not
// closed (it is then a literal "["); otherwise true, `end` past the "]" and
// `matched` set.
bool MatchSet(const QByteArray &p, qsizetype at, Byte c, qsizetype &end, bool &matched)
{
    // Works on bytes, not characters, so a letter of several UTF-8 bytes inside the brackets is a
    // set of those single bytes.
    qsizetype i = at + 1;
    const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negated)
        ++i;
    bool found = false;
    for (bool first = true; i < p.size(); first = false) {
        // A "]" that comes first, also right after the "!" or "^", belongs to the set: "[]a]"
        // matches "]" or "a".
        if (p[i] == ']' && !first) {
            end = i + 1;
            matched = found != negated;
            return true;
        }
        // An escaped byte is taken as it stands, so "[a\]]" holds "a" and "]".
        if (p[i] == '\\' && i + 1 < p.size())
            ++i;
        const Byte low = Byte(p[i++]);
        Byte high = low;
        // A "-" just before the closing "]" is no range: "[a-]" holds "a" and "-". For "[a-c]",
        // `low` is "a" and `high` becomes "c"; a range written backwards, such as "c-a", matches
        // nothing.
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            ++i;
            if (p[i] == '\\' && i + 1 < p.size())
                ++i;
            high = Byte(p[i++]);
        }
        if (c >= low && c <= high)
            found = true;
    }
    return false;
}

// One step of the pattern at `pi` against the name's byte at `ni`: true with
// both moved on when it matches.
bool MatchOne(const QByteArray &p, qsizetype &pi, const QByteArray &n, qsizetype &ni)
{
    // The caller must have checked that both positions are inside their arrays. When the result is
    // false neither position has moved, which GlobMatches relies on when it falls back to its last
    // star.
    const Byte c = Byte(n[ni]);
    switch (p[pi]) {
    case '?':
        ++pi;
        ++ni;
        return true;
    case '[': {
        qsizetype end = 0;
        bool matched = false;
        if (MatchSet(p, pi, c, end, matched)) {
            if (!matched)
                return false;
            pi = end;
            ++ni;
            return true;
        }
        // An unclosed "[" leaves the switch and is compared below as an ordinary byte, as is a "\"
        // that ends the pattern.
        break;
    }
    case '\\':
        if (pi + 1 < p.size()) {
            if (Byte(p[pi + 1]) != c)
                return false;
            pi += 2;
            ++ni;
            return true;
        }
        break;
    default:
        break;
    }
    if (Byte(p[pi]) != c)
        return false;
    ++pi;
    ++ni;
    return true;
}

// Only a dot written out, plain or as "\.", counts; "[.]", "?" and "*" at the start do not open up
// hidden names.
bool IsUnescapedDot(const QByteArray &pattern)
{
    return pattern.startsWith('.') || pattern.startsWith("\\.");
}

// Creates the file to reserve its name, then closes it so that the engine can write to it by path.
// The returned pointer is borrowed: `file` owns the temporary file, which is deleted with it.
QTemporaryFile *NewListingFile(std::unique_ptr<QTemporaryFile> &file)
{
    file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/ferrow-ls-XXXXXX"));
    if (!file->open())
        return nullptr;
    file->close();
    return file.get();
}

// Decided as the tree walks decide it: MLST among the server's features.
bool HasMachineListing(Session &s)
{
    return trees::SessionSource(s.engine().session(), QString()).machineListing();
}

// The folder of the URL as it was typed (user, port and scheme kept).
QString ShownFolder(const FtpUrl &url)
{
    const qsizetype slash = url.given.lastIndexOf(QLatin1Char('/'));
    if (url.given.isEmpty() || slash < url.given.indexOf(QLatin1String("://")) + 3)
        return QStringLiteral("ftp://%1/%2").arg(url.host, ShownName(url.directory));
    return url.given.left(slash + 1);
}

} // namespace

// Matches from left to right and remembers only the last "*". On a mismatch that star takes one
// byte more and matching starts again behind it. With "*ab" against "aab", the "a" matches, "b"
// fails on the second "a", the star takes the first "a", and then "ab" fits. Earlier stars need no
// second try, since a longer run for them would only leave fewer bytes for the rest.
bool GlobMatches(const QByteArray &pattern, const QByteArray &name)
{
    if (name.startsWith('.') && !IsUnescapedDot(pattern))
        return false;
    qsizetype pi = 0, ni = 0;
    qsizetype starP = -1, starN = -1; // where the last '*' may take one byte more
    while (ni < name.size()) {
        // Tested before MatchOne, which would compare a "*" as a plain byte. An escaped star
        // begins with "\" and so does not get in here.
        if (pi < pattern.size() && pattern[pi] == '*') {
            starP = ++pi;
            starN = ni;
            continue;
        }
        if (pi < pattern.size() && MatchOne(pattern, pi, name, ni))
            continue;
        if (starP < 0)
            return false;
        pi = starP;
        ni = ++starN;
    }
    // The name is used up; stars left over match the empty run, so "a*" matches "a". Anything else
    // left in the pattern means no match.
    while (pi < pattern.size() && pattern[pi] == '*')
        ++pi;
    return pi == pattern.size();
}

bool ListFolder(
    Session &s, const QString &directory, QList<ferrow::RemoteEntry> &entries, Outcome &failed)
{
    std::unique_ptr<QTemporaryFile> temp;
    if (!NewListingFile(temp)) {
        err(QStringLiteral("ferrow: cannot create a temporary file in %1").arg(QDir::tempPath()));
        failed = Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        return false;
    }
    QString path = temp->fileName();
    const bool machine = HasMachineListing(s);
    if (machine) {
        QString folder = directory;
        if (!s.engine().MachineListing(folder, path)) {
            failed = s.failure();
            return false;
        }
    } else {
        QString cwd = QStringLiteral("CWD ") + directory;
        QString reply;
        const bool sent = s.engine().Execute(cwd, reply);
        // The server is in another folder now: the next download sends CWD.
        s.currentFolder.clear();
        if (!sent || !reply.startsWith(QLatin1Char('2'))) {
            failed = s.ownFailure(sent, reply, QStringLiteral("CWD"));
            return false;
        }
        if (!s.engine().DirListing(path)) {
            failed = s.failure();
            return false;
        }
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("ferrow: cannot read the listing file %1").arg(path));
        failed = Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qsizetype read = 0, unreadable = 0;
    while (!in.atEnd()) {
        const QByteArray line = in.readLine();
        ferrow::RemoteEntry entry;
        const ferrow::ListingLine what = ferrow::ReadListingLine(line, machine, now, entry);
        if (what == ferrow::ListingLine::Unreadable)
            ++unreadable;
        if (what != ferrow::ListingLine::Entry && what != ferrow::ListingLine::UnusableName)
            continue;
        ++read;
        if (what == ferrow::ListingLine::UnusableName || !ferrow::IsPlainName(entry.name)) {
            err(QStringLiteral("ferrow: warning: the listing of %1 names %2, which cannot be one "
                               "entry of it; passed over")
                    .arg(Shown(directory), ShownName(entry.name)));
            continue;
        }
        entries << entry;
    }
    // Lines none of which could be read are no empty folder.
    if (read == 0 && unreadable > 0) {
        err(QStringLiteral("ferrow: cannot list %1: none of its listing's lines could be read as "
                           "an entry (%2 unreadable %3 lines)")
                .arg(Shown(directory))
                .arg(unreadable)
                .arg(machine ? QStringLiteral("MLSD") : QStringLiteral("LIST")));
        failed = Outcome::reportedFailure(ferrow::FailureKind::Protocol);
        return false;
    }
    return true;
}

bool ExpandWildcards(const Options &options, QList<FtpUrl> &urls, int &skipped)
{
    QHash<QString, std::shared_ptr<Session>> sessions;
    QList<FtpUrl> expanded;
    const char *verb = options.verb == Verb::Rm ? "rm" : "get";
    // A download named after the remote file (no -o, or -o a folder) needs a
    // local name for each match.
    const bool namedLocally = options.verb == Verb::Get && options.output != QLatin1String("-")
        && (options.output.isEmpty() || QFileInfo(options.output).isDir());
    for (const FtpUrl &url : urls) {
        if (url.pattern.isEmpty()) {
            expanded << url;
            continue;
        }
        std::shared_ptr<Session> &s = sessions[url.serverKey()];
        if (!s) {
            s = std::make_shared<Session>(url, options, 1);
            const Outcome opened = s->open();
            if (!opened.ok) {
                if (!opened.reported)
                    err(FailureMessage(opened, QString()));
                return false;
            }
        }
        s->beginOperation();
        QList<ferrow::RemoteEntry> entries;
        Outcome failed;
        if (!ListFolder(*s, s->absolute(url.directory), entries, failed)) {
            if (!failed.reported)
                err(FailureMessage(failed, QString()));
            return false;
        }
        QList<QByteArray> names;
        for (const ferrow::RemoteEntry &entry : entries) {
            if (entry.kind == ferrow::EntryKind::File && GlobMatches(url.pattern, entry.name))
                names << entry.name;
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        // One match that cannot name a local file is passed over, said, and
        // counted: the others still come.
        const qsizetype matched = names.size();
        if (namedLocally) {
            names.removeIf([&](const QByteArray &name) {
                if (LocalName(name))
                    return false;
                err(QStringLiteral("ferrow: warning: get: skipped %1 in %2: the name is not valid "
                                   "UTF-8 and cannot name a local file; fetch it alone with -o")
                        .arg(ShownName(name), ShownFolder(url)));
                ++skipped;
                return true;
            });
        }
        if (names.isEmpty() && matched > 0) {
            err(QStringLiteral("ferrow: get: no file in %1 that matches %2 can name a local file")
                    .arg(ShownFolder(url), ShownName(url.fileName)));
            return false;
        }
        if (names.isEmpty()) {
            err(QStringLiteral("ferrow: %1: no file in %2 matches %3")
                    .arg(QLatin1String(verb), ShownFolder(url), ShownName(url.fileName)));
            return false;
        }
        for (const QByteArray &name : names) {
            FtpUrl one = url;
            one.fileName = name;
            one.pattern.clear();
            expanded << one;
        }
    }
    urls = expanded;
    return true;
}

} // namespace cli
