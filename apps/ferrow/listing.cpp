// SPDX-License-Identifier: Apache-2.0
// ls in its forms: the server's lines, names, JSON objects, a file's entry
// and a tree.
#include "listing.h"

#include "client.h"
#include "session.h"
#include "totals.h"
#include "wildcards.h"

#include "ferrow/core/listingformats.h"
#include "trees/trees.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <unistd.h>

namespace cli {

namespace {

// Runs the ls command and prints what a remote folder, a single file or a tree holds, as server
// lines, bare names or JSON objects. RunLs is the way in: with -r it hands over to listTree,
// otherwise it sends CWD and then lists the folder the session is in, so the CWD must come first.
// When the server refuses the CWD for a path with a file name, listOneFile looks for that name in
// its folder's listing. Names and JSON are made from parsed entries, while the plain form passes
// on the server's own lines.
enum class Form { Lines, Names, Json };

Form formOf(const Options &o)
{
    // JSON wins when both options are set.
    return o.json ? Form::Json : o.namesOnly ? Form::Names : Form::Lines;
}

void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// A listing's lines with LF ends, as every other Unix tool prints them.
QByteArray withLineFeeds(QByteArray bytes)
{
    bytes.replace("\r\n", "\n");
    // An empty listing stays empty, so an empty folder prints no blank line; "a\r\nb" comes out as
    // "a\nb\n".
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        bytes += '\n';
    return bytes;
}

// One entry of a listing, and the LIST line it came from (empty for MLSD).
struct Listed
{
    ferrow::RemoteEntry entry;
    QByteArray line;
};

// The entries of a listing's bytes: MLSD lines, or LIST lines.
QList<Listed> entriesOf(const QByteArray &bytes, bool machine)
{
    QList<Listed> out;
    // One clock reading serves the whole listing, so all its lines are parsed against the same
    // moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const auto entry
            = machine ? ferrow::ParseMachineEntry(line) : ferrow::ParseListLine(line, now);
        // Lines that do not parse and names that IsPlainName rejects are dropped without a
        // message, so names and JSON can show fewer entries than the plain form.
        if (entry && ferrow::IsPlainName(entry->name))
            out << Listed {*entry, machine ? QByteArray() : line};
    }
    return out;
}

// The permissions of a Unix LIST line ("rwxr-xr-x"), or empty.
QString listPermissions(const QByteArray &line)
{
    // The first character is the entry's type and stays out of the capture: "drwxr-xr-x" gives
    // "rwxr-xr-x". An empty line, as MLSD entries carry, does not match and gives an empty string.
    static const QRegularExpression mode(QStringLiteral("^[-dlbcps]([-rwxsStT]{9})"));
    const auto m = mode.match(QString::fromLatin1(line.left(10)));
    return m.hasMatch() ? m.captured(1) : QString();
}

QString typeName(ferrow::EntryKind kind)
{
    switch (kind) {
    case ferrow::EntryKind::File:
        return QStringLiteral("file");
    case ferrow::EntryKind::Folder:
        return QStringLiteral("folder");
    case ferrow::EntryKind::Link:
        return QStringLiteral("link");
    case ferrow::EntryKind::Other:
        break;
    }
    return QStringLiteral("other");
}

// A name for the terminal, or as its bytes into a pipe or a file.
QByteArray printableName(const QByteArray &name)
{
    return isatty(STDOUT_FILENO) ? ShownName(name).toUtf8() : name;
}

bool serverHasMlst(Session &s)
{
    // MLSD has no feature line of its own; a server that announces MLST has both.
    return s.engine().Features().contains(QLatin1String("MLST"));
}

// The folder's entries, from MLSD where the server has it.
bool listEntries(Session &s, const QString &folder, bool machine, QList<Listed> &out)
{
    QByteArray bytes;
    if (!s.engine().Listing(folder, machine, bytes))
        return false;
    out = entriesOf(bytes, machine);
    return true;
}

// The Lines form needs entries that came from LIST, because MLSD entries have an empty line here;
// listOneFile keeps to this by asking for MLSD only in the other forms.
void printEntries(const QList<Listed> &entries, Form form)
{
    QByteArray out;
    for (const Listed &l : entries) {
        if (form == Form::Json)
            out += EntryJson(l.entry, QByteArray(), l.line) + '\n';
        else if (form == Form::Names)
            out += printableName(l.entry.name) + '\n';
        else
            out += l.line + '\n';
    }
    writeOut(out);
    std::fflush(stdout);
}

// ls of a URL that names a file: its entry in its folder's listing.
Outcome listOneFile(RunState &run, Session &s, const Job &job, const Outcome &refusedCwd)
{
    const Form form = formOf(run.options);
    const bool machine = form != Form::Lines && serverHasMlst(s);
    QList<Listed> entries;
    // The file's folder is listed by its absolute path, since the refused CWD did not move the
    // session there. If the listing fails or lacks the name, the caller's CWD refusal is what gets
    // reported.
    if (!listEntries(s, s.absolute(job.url.directory), machine, entries))
        return refusedCwd;
    for (const Listed &l : entries) {
        if (l.entry.name == job.url.fileName) {
            printEntries({l}, form);
            return Outcome::success();
        }
    }
    return refusedCwd;
}

// ls -r: the tree under the folder, one entry a line, folders first.
Outcome listTree(RunState &run, Session &s, const QString &root)
{
    trees::SessionSource source(s.engine().session(), root);
    const trees::Walk walk = trees::WalkRemote(source);
    // A refused name does not stop the output: it is warned about here, and the run still ends as
    // a failure after the tree is printed.
    for (const trees::Refusal &r : walk.refused)
        err(QStringLiteral("ferrow: warning: refused the name %1: %2")
                .arg(trees::ShownPath(r.path), r.why));
    const Form form = formOf(run.options);
    QByteArray out;
    for (const trees::Node &node : walk.nodes) {
        if (form == Form::Json) {
            ferrow::RemoteEntry e;
            // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "a/b.txt"
            // gives "b.txt".
            e.name = node.path.mid(node.path.lastIndexOf('/') + 1);
            e.kind = node.kind == trees::NodeKind::Folder ? ferrow::EntryKind::Folder
                : node.kind == trees::NodeKind::Link      ? ferrow::EntryKind::Link
                                                          : ferrow::EntryKind::File;
            e.size = node.size;
            e.modified = node.modified;
            e.exactTime = node.exactTime;
            e.linkTarget = node.linkTarget;
            out += EntryJson(e, node.path, QByteArray()) + '\n';
        } else {
            out += printableName(node.path) + (node.kind == trees::NodeKind::Folder ? "/" : "")
                + '\n';
        }
    }
    writeOut(out);
    std::fflush(stdout);
    // The entries gathered before a failed walk are already printed and flushed, so the message
    // follows a partial tree.
    if (!walk.ok()) {
        err(QStringLiteral("ferrow: ls -r: ") + walk.failure);
        return Outcome::reportedFailure(ferrow::FailureKind::ServerRefusal);
    }
    if (!walk.refused.isEmpty())
        return Outcome::reportedFailure(ferrow::FailureKind::ServerRefusal);
    return Outcome::success();
}

// The lines of a LIST listing whose entry matches `pattern`, as they came.
QByteArray matchingLines(const QByteArray &listing, const QByteArray &pattern)
{
    QByteArray kept;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (QByteArray line : listing.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const auto entry = ferrow::ParseListLine(line, now);
        // Lines that are no entry are dropped along with those that do not match, so an empty
        // result means that nothing matched; RunLs relies on that.
        if (entry && ferrow::IsPlainName(entry->name) && GlobMatches(pattern, entry->name))
            kept += line + '\n';
    }
    return kept;
}

} // namespace

// Size and time are present in every object, as null when unknown, while path, permissions, target
// and name_hex are left out when they do not apply. listLine serves only to find permissions the
// entry itself lacks. The result has no line end; callers add it.
QByteArray EntryJson(
    const ferrow::RemoteEntry &entry, const QByteArray &path, const QByteArray &listLine)
{
    QJsonObject o;
    const QString shown = ShownName(entry.name);
    o.insert(QStringLiteral("name"), shown);
    // A name that is no UTF-8 is shown escaped; its bytes go beside it.
    if (QString::fromUtf8(entry.name).toUtf8() != entry.name || shown.toUtf8() != entry.name)
        o.insert(QStringLiteral("name_hex"), QString::fromLatin1(entry.name.toHex()));
    if (!path.isEmpty())
        o.insert(QStringLiteral("path"), ShownName(path));
    o.insert(QStringLiteral("type"), typeName(entry.kind));
    // A negative size means unknown and becomes null, so that it differs from an empty file's 0.
    // JSON numbers are doubles here, exact up to 2^53 bytes.
    o.insert(
        QStringLiteral("size"), entry.size >= 0 ? QJsonValue(double(entry.size)) : QJsonValue());
    o.insert(QStringLiteral("time"),
        entry.modified.isValid()
            ? QJsonValue(entry.modified.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")))
            : QJsonValue());
    o.insert(QStringLiteral("exact_time"), entry.exactTime);
    const QString permissions
        = !entry.perm.isEmpty() ? QString::fromLatin1(entry.perm) : listPermissions(listLine);
    if (!permissions.isEmpty())
        o.insert(QStringLiteral("permissions"), permissions);
    if (!entry.linkTarget.isEmpty())
        o.insert(QStringLiteral("target"), ShownName(entry.linkTarget));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

Outcome RunLs(RunState &run, Session &s, const Job &job, JobTrack &)
{
    const Options &o = run.options;
    const Form form = formOf(o);
    const bool matching = !job.url.pattern.isEmpty();
    QByteArray path = job.url.directory;
    // With a pattern the folder alone is the target and the pattern filters its listing later.
    // Otherwise "pub" and "a.txt" give "pub/a.txt", which may turn out to be a folder or a file.
    if (!job.url.fileName.isEmpty() && !matching)
        path = path.isEmpty() ? job.url.fileName : path + '/' + job.url.fileName;
    const QString folder = s.absolute(path);
    if (o.recursive)
        return listTree(run, s, folder);
    QString cwd = QStringLiteral("CWD ") + folder;
    QString reply;
    const bool sent = s.engine().Execute(cwd, reply);
    if (!sent || !reply.startsWith(QLatin1Char('2'))) {
        // The outcome is built from the CWD reply before anything else is sent, so listOneFile can
        // return it unchanged.
        const Outcome refused = s.ownFailure(sent, reply, QStringLiteral("CWD"));
        // A URL that names a file lists that file's entry.
        if (sent && !matching && !job.url.fileName.isEmpty() && reply.startsWith(QLatin1Char('5')))
            return listOneFile(run, s, job, refused);
        return refused;
    }
    if (!job.local.isEmpty() && form == Form::Lines && !matching) {
        // -o FILE holds the listing as the server sent it.
        QString target = job.local;
        return s.engine().DirListing(target) ? Outcome::success() : s.failure();
    }
    // A pattern forces LIST even for names and JSON, because matchingLines parses LIST lines only.
    const bool machine = form != Form::Lines && !matching && serverHasMlst(s);
    QByteArray bytes;
    // The empty folder name lists the current folder, which the CWD above has set.
    if (!s.engine().Listing(QString(), machine, bytes))
        return s.failure();
    QByteArray out;
    if (matching) {
        out = matchingLines(bytes, job.url.pattern);
        // This returns before any local file is opened, so a pattern without a match leaves an
        // existing -o file as it was.
        if (out.isEmpty()) {
            err(QStringLiteral("ferrow: ls: nothing matches %1").arg(job.url.given));
            return Outcome::reportedFailure(ferrow::FailureKind::ServerRefusal);
        }
        if (form != Form::Lines) {
            // The kept lines are LIST lines, so they are parsed again as such, which also restores
            // the line that EntryJson takes permissions from.
            QList<Listed> entries = entriesOf(out, false);
            out.clear();
            for (const Listed &l : entries)
                out += (form == Form::Json ? EntryJson(l.entry, QByteArray(), l.line)
                                           : printableName(l.entry.name))
                    + '\n';
        }
    } else if (form == Form::Lines) {
        out = withLineFeeds(bytes);
    } else {
        for (const Listed &l : entriesOf(bytes, machine))
            out += (form == Form::Json ? EntryJson(l.entry, QByteArray(), l.line)
                                       : printableName(l.entry.name))
                + '\n';
    }
    if (!job.local.isEmpty()) {
        QFile file(job.local);
        // QFile buffers its writes, so a full disk may show only at the flush; without that check
        // a cut-off file could pass as a success.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out) != out.size()
            || !file.flush()) {
            err(QStringLiteral("ferrow: ls: cannot write %1: %2")
                    .arg(job.local, file.errorString()));
            return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
        }
        return Outcome::success();
    }
    writeOut(out);
    std::fflush(stdout);
    return Outcome::success();
}

} // namespace cli
