// SPDX-License-Identifier: Apache-2.0
// The workbench's commands on the server: New folder, Rename and Delete
// (a folder walked and removed deepest first, after two confirmations).

#include "runwindow.h"

#include "latebound.h"
#include "remotepane.h"

#include "trees/trees.h"

namespace formhost {

void RunWindow::RemoteNewFolder()
{
    if (!m_connected || m_busy)
        return;
    const QString folder = m_remotePane->Folder();
    const QString name
        = m_ask(tr("Name of the new folder in %1:").arg(folder), QString()).trimmed();
    if (name.isEmpty())
        return;
    if (trees::CheckName(name.toUtf8()) != trees::NameVerdict::Take) {
        ShowMessage(tr("\"%1\" cannot name a folder: no /, .. or line breaks").arg(name), true);
        return;
    }
    const QString path = JoinRemote(folder, name);
    const bool ok = RunCall(tr("New folder"), [this, path](QString &outcome) {
        QString reply;
        const bool made = FolderCommand("MKD", path, reply);
        outcome
            = made ? tr("Made the folder %1").arg(path) : tr("New folder failed: %1").arg(reply);
        return made;
    });
    if (ok)
        RelistRemote();
}

void RunWindow::RemoteRename()
{
    if (!m_connected || m_busy)
        return;
    const QList<RemoteItem> picked = m_remotePane->Selected();
    if (picked.size() != 1) {
        ShowMessage(tr("Select one entry in the server pane to rename"), true);
        return;
    }
    const QString from = picked.first().name;
    const QString to = m_ask(tr("New name for %1:").arg(from), from).trimmed();
    if (to.isEmpty() || to == from)
        return;
    if (trees::CheckName(to.toUtf8()) != trees::NameVerdict::Take) {
        ShowMessage(tr("\"%1\" cannot be a name: no /, .. or line breaks").arg(to), true);
        return;
    }
    const bool ok = RunCall(tr("Rename"), [this, from, to](QString &outcome) {
        QString dir = m_remotePane->Folder(), old = from, name = to;
        const bool done
            = CallByName<bool>(m_engine, "Rename(QString&,QString&,QString&)", dir, old, name);
        outcome = done ? tr("Renamed %1 to %2").arg(from, to) : FailureText(tr("Rename"));
        return done;
    });
    if (ok)
        RelistRemote();
}

bool RunWindow::DeleteRemoteTree(const QString &root, const trees::Walk &walk, QString &error)
{
    auto fail = [this, &error](const QString &reply) {
        error = !reply.isEmpty()    ? reply
            : !m_refusals.isEmpty() ? m_refusals.last()
                                    : FailureText(tr("Delete"));
        return false;
    };
    QStringList folders;
    for (const trees::Node &node : walk.nodes) {
        const QString path = JoinRemote(root, WireName(node.path));
        if (node.kind == trees::NodeKind::Folder) {
            folders.prepend(path); // deepest last listed: removed first
            continue;
        }
        QString dir = RemoteParent(path), name = path.section(QLatin1Char('/'), -1);
        if (!CallByName<bool>(m_engine, "KillFile(QString&,QString&)", dir, name))
            return fail(QString());
    }
    folders.append(root);
    QString reply;
    // Out of the tree before it goes: some servers keep a current folder.
    Command(QStringLiteral("CWD ") + RemoteParent(root), reply);
    for (const QString &folder : std::as_const(folders)) {
        if (!FolderCommand("RMD", folder, reply))
            return fail(reply);
    }
    return true;
}

void RunWindow::RemoteDelete()
{
    if (!m_connected || m_busy)
        return;
    const QList<RemoteItem> picked = m_remotePane->Selected();
    if (picked.isEmpty()) {
        ShowMessage(tr("Select what to delete in the server pane first"), true);
        return;
    }
    QStringList names;
    for (const RemoteItem &item : picked)
        names.append(item.folder ? item.name + QLatin1Char('/') : item.name);
    if (!m_confirm(tr("Delete %1 from the server?").arg(names.join(QStringLiteral(", ")))))
        return;
    const QString folder = m_remotePane->Folder();
    for (const RemoteItem &item : picked) {
        const QString path = JoinRemote(folder, item.name);
        if (!item.folder) {
            RunCall(tr("Delete"), [this, folder, item](QString &outcome) {
                QString dir = folder, name = item.name;
                const bool done
                    = CallByName<bool>(m_engine, "KillFile(QString&,QString&)", dir, name);
                outcome = done ? tr("Deleted %1").arg(name) : FailureText(tr("Delete"));
                return done;
            });
            continue;
        }
        trees::Walk walk;
        if (!RunCall(tr("Delete"), [this, path, &walk](QString &outcome) {
                walk = WalkRemoteTree(path);
                outcome = walk.ok() ? tr("%1 holds %2 entries").arg(path).arg(walk.nodes.size())
                                    : tr("Delete failed: %1").arg(walk.failure);
                return walk.ok();
            }))
            continue;
        if (!walk.refused.isEmpty()) {
            ShowMessage(tr("Delete failed: %1 holds %2 names that cannot be deleted safely")
                            .arg(path)
                            .arg(walk.refused.size()),
                true);
            continue;
        }
        if (!walk.nodes.isEmpty()
            && !m_confirm(tr("The folder %1 holds %2 entries. Delete it and all %2 of them?")
                              .arg(path)
                              .arg(walk.nodes.size())))
            continue;
        RunCall(tr("Delete"), [this, path, &walk](QString &outcome) {
            QString error;
            const bool done = DeleteRemoteTree(path, walk, error);
            outcome
                = done ? tr("Deleted the folder %1").arg(path) : tr("Delete failed: %1").arg(error);
            return done;
        });
    }
    RelistRemote();
}

} // namespace formhost
