// SPDX-License-Identifier: Apache-2.0
// The plan that brings a target tree in step with a source tree: a pure
// function of the two walks and the options.
#include "trees.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace trees {

namespace {

int depthOf(const QByteArray &path)
{
    return int(path.count('/'));
}

// Whether any name along the path is excluded.
bool pathExcluded(const QByteArray &path, const QStringList &globs)
{
    if (globs.isEmpty())
        return false;
    for (const QByteArray &name : path.split('/')) {
        if (Excluded(name, globs))
            return true;
    }
    return false;
}

// The walk's nodes by path, the excluded ones left out, and files that no
// include names.
QHash<QByteArray, Node> byPath(const Walk &walk, const PlanOptions &options)
{
    QHash<QByteArray, Node> out;
    for (const Node &node : walk.nodes) {
        if (pathExcluded(node.path, options.excludes))
            continue;
        if (!options.includes.isEmpty() && node.kind != NodeKind::Folder
            && !Excluded(node.path.mid(node.path.lastIndexOf('/') + 1), options.includes))
            continue;
        out.insert(node.path, node);
    }
    return out;
}

bool under(const QByteArray &path, const QByteArray &folder)
{
    return path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == '/';
}

// The target's copy is to be replaced (--newer): missing, another size, or
// older by more than a second; unknown times count as older. With sizeOnly
// the size alone decides.
bool wanted(const Node &source, const Node &target, bool sizeOnly)
{
    if (source.size != target.size || source.size < 0)
        return true;
    if (sizeOnly)
        return false;
    if (!source.modified.isValid() || !target.modified.isValid())
        return true;
    return target.modified.secsTo(source.modified) > 1;
}

} // namespace

int Plan::count(StepKind kind) const
{
    return int(std::count_if(
        steps.cbegin(), steps.cend(), [kind](const Step &s) { return s.kind == kind; }));
}

qint64 Plan::bytesToSend() const
{
    qint64 total = 0;
    for (const Step &s : steps) {
        if (s.kind == StepKind::SendFile && s.size > 0)
            total += s.size;
    }
    return total;
}

Plan MakePlan(const Walk &source, const Walk &target, const PlanOptions &options)
{
    const QHash<QByteArray, Node> from = byPath(source, options);
    const QHash<QByteArray, Node> to = byPath(target, options);
    QList<QByteArray> paths = from.keys();
    // A parent's path is a prefix of its children's, so it sorts first.
    std::sort(paths.begin(), paths.end());

    // What the target loses: what the source lacks, and (with --delete) what
    // is of another kind there.
    QList<QByteArray> removals;
    if (options.remove) {
        for (auto it = to.cbegin(); it != to.cend(); ++it) {
            const auto there = from.constFind(it.key());
            // A FIFO, socket or device is never touched, nor what the source
            // has where one stands.
            if (it->kind == NodeKind::Other
                || (there != from.cend() && there->kind == NodeKind::Other))
                continue;
            const bool sameKind = there != from.cend()
                && (there->kind == NodeKind::Folder) == (it->kind == NodeKind::Folder)
                && there->kind != NodeKind::Link && it->kind != NodeKind::Link;
            if (there == from.cend() || !sameKind)
                removals << it.key();
        }
    }
    // Deepest first, so that a folder is empty when it goes.
    std::sort(removals.begin(), removals.end(), [](const QByteArray &a, const QByteArray &b) {
        const int da = depthOf(a), db = depthOf(b);
        return da != db ? da > db : a > b;
    });
    const QSet<QByteArray> removed(removals.cbegin(), removals.cend());

    Plan plan;
    for (const QByteArray &path : std::as_const(removals)) {
        const NodeKind kind = to.value(path).kind;
        plan.steps << Step {
            kind == NodeKind::Folder ? StepKind::RemoveFolder : StepKind::RemoveFile, path};
    }

    QList<Step> folders;
    QList<Step> files;
    QList<QByteArray> blocked; // source folders the target has as files: nothing goes below
    for (const QByteArray &path : std::as_const(paths)) {
        if (std::any_of(blocked.cbegin(), blocked.cend(),
                [&path](const QByteArray &folder) { return under(path, folder); }))
            continue;
        const Node &node = from[path];
        const auto there = to.constFind(path);
        const bool present = there != to.cend() && !removed.contains(path);
        if (node.kind == NodeKind::Link) {
            files << Step {StepKind::SkipLink, path};
            continue;
        }
        if (node.kind == NodeKind::Other) {
            files << Step {StepKind::SkipOther, path, -1, QDateTime(), node.what};
            continue;
        }
        if (present && there->kind == NodeKind::Other) {
            // Never opened for writing, and nothing goes below it.
            files << Step {StepKind::SkipOther, path, -1, QDateTime(), there->what};
            if (node.kind == NodeKind::Folder)
                blocked << path;
            continue;
        }
        if (node.kind == NodeKind::Folder) {
            if (!present)
                folders << Step {StepKind::MakeFolder, path};
            else if (there->kind != NodeKind::Folder) {
                files << Step {StepKind::Conflict, path};
                blocked << path;
            }
            continue;
        }
        if (present && there->kind != NodeKind::File) {
            // A folder or a link where the file would go: never written through.
            files << Step {StepKind::Conflict, path};
            continue;
        }
        if (present && (options.newer || options.sizeOnly)
            && !wanted(node, *there, options.sizeOnly)) {
            files << Step {StepKind::SkipFile, path, node.size};
            continue;
        }
        files << Step {StepKind::SendFile, path, node.size, node.modified};
        if (node.modified.isValid() && node.exactTime)
            files << Step {StepKind::SetTime, path, node.size, node.modified};
    }
    plan.steps << folders << files;
    return plan;
}

} // namespace trees
