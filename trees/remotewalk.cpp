// SPDX-License-Identifier: Apache-2.0
// Walking a remote tree one listing at a time, with the safety rules applied
// to every name whatever the server lists.
#include "trees.h"

#include <QSet>

namespace trees {

namespace {

// Builds a Walk from a RemoteSource with an explicit stack of folders still to list, starting at
// the root's empty path. Each listed name passes CheckName and a check for duplicates before it
// becomes a node; folders are also queued for a listing of their own. A bad name is only recorded
// in refused, while a failed listing, a repeated folder or too deep a tree sets failure and
// returns the nodes found so far. kindOf maps whatever is neither folder nor link to File, so
// Other entries have to be dropped before it is called.
NodeKind kindOf(ferrow::EntryKind kind)
{
    switch (kind) {
    case ferrow::EntryKind::Folder:
        return NodeKind::Folder;
    case ferrow::EntryKind::Link:
        return NodeKind::Link;
    default:
        return NodeKind::File;
    }
}

} // namespace

Walk WalkRemote(RemoteSource &source, const RemoteWalkOptions &options)
{
    Walk walk;
    struct Pending
    {
        QByteArray path;
        int depth;
    };
    // Depth first, each folder's entries in the order listed: a folder comes
    // before what it holds.
    QList<Pending> stack {Pending {QByteArray(), 0}};
    QSet<QByteArray> walked;
    // Holds the server's unique facts for folders. A folder reached again under a new name has a
    // new path, which walked cannot recognise; without such a fact only MaxDepth ends a loop.
    QSet<QByteArray> uniques;
    while (!stack.isEmpty()) {
        const Pending at = stack.takeLast();
        if (walked.contains(at.path)) {
            walk.failure = QStringLiteral("the folder %1 was listed again; the walk stops")
                               .arg(ShownPath(at.path));
            return walk;
        }
        walked.insert(at.path);
        QList<ferrow::RemoteEntry> entries;
        QString why;
        // One unlisted folder fails the whole walk: MakePlan would see its contents as lacking in
        // the source and, with remove set, plan to remove them from the target.
        if (!source.list(at.path, entries, why)) {
            walk.failure
                = QStringLiteral("cannot list %1: %2")
                      .arg(at.path.isEmpty() ? QStringLiteral("the folder") : ShownPath(at.path),
                          why);
            return walk;
        }
        QSet<QByteArray> names;
        QList<Pending> below;
        for (const ferrow::RemoteEntry &entry : std::as_const(entries)) {
            const QByteArray path = at.path.isEmpty() ? entry.name : at.path + '/' + entry.name;
            QString reason;
            const NameVerdict verdict = CheckName(entry.name, &reason);
            if (verdict == NameVerdict::Skip)
                continue;
            if (verdict == NameVerdict::Refuse) {
                walk.refused << Refusal {path, reason};
                continue;
            }
            // The first entry of a name stands and later ones are refused, so each path gives at
            // most one node.
            if (names.contains(entry.name)) {
                walk.refused << Refusal {path, QStringLiteral("the name is listed twice")};
                continue;
            }
            names.insert(entry.name);
            if (entry.kind == ferrow::EntryKind::Other)
                continue; // neither file, folder nor link
            Node node;
            node.path = path;
            node.kind = kindOf(entry.kind);
            node.size = entry.size;
            node.modified = entry.modified;
            node.exactTime = entry.exactTime;
            node.linkTarget = entry.linkTarget;
            if (node.kind == NodeKind::Folder) {
                // The root is at depth 0, so a folder 64 names deep is still walked and one at 65
                // ends the walk before it becomes a node.
                if (at.depth + 1 > MaxDepth) {
                    walk.failure = QStringLiteral("the tree is deeper than %1 levels at %2; the "
                                                  "walk stops")
                                       .arg(MaxDepth)
                                       .arg(ShownPath(path));
                    return walk;
                }
                if (!entry.unique.isEmpty()) {
                    if (uniques.contains(entry.unique)) {
                        walk.failure = QStringLiteral("the folder %1 is one walked before (the "
                                                      "server names it %2 again); the walk stops")
                                           .arg(ShownPath(path), ShownPath(entry.unique));
                        return walk;
                    }
                    uniques.insert(entry.unique);
                }
                below << Pending {path, at.depth + 1};
            } else if (node.kind == NodeKind::File && options.exactTimes && !node.exactTime) {
                // This may cost one request per file. Without a valid answer the listed time stays
                // and exactTime remains false, so MakePlan adds no SetTime step for the file.
                const QDateTime exact = source.exactTime(path);
                if (exact.isValid()) {
                    node.modified = exact;
                    node.exactTime = true;
                }
            }
            walk.nodes << node;
        }
        // Pushed in reverse so the first listed folder is walked first.
        for (auto it = below.crbegin(); it != below.crend(); ++it)
            stack << *it;
    }
    // Reached only when the stack has run empty, so ok() is true here even if some names were
    // refused.
    return walk;
}

} // namespace trees
