// SPDX-License-Identifier: Apache-2.0
// The workbench's commands on the server: New folder, Rename and Delete (a
// folder walked and removed deepest first, after two confirmations), each a
// job of the browsing session; a refusal is shown with the server's words.

#include "runwindow.h"

#include "remotepane.h"
#include "siteconnection.h"

#include "ferrow/core/session.h"
#include "trees/trees.h"

#include <memory>

namespace formhost {

// Creates, renames and deletes entries on the server from the workbench, using the remote pane's
// folder and selection. New folder, Rename and the removal of single files go through Browse: its
// first function starts a job on the session, its second gets the finished job and shows the
// outcome or the refusal. Folders are handled in place instead: the tree is walked, the user
// confirms the count, and DeleteRemoteTree waits for one job after another. Those waits are
// nested, so the close request and the connection are looked at again after them.
void RunWindow::RemoteNewFolder()
{
    if (!Usable())
        return;
    const QString folder = m_remotePane->Folder();
    const QString name
        = m_ask(tr("Name of the new folder in %1:").arg(ShownName(WireBytes(folder))), QString())
              .trimmed();
    if (name.isEmpty())
        return;
    const std::optional<QByteArray> bytes = TypedBytes(name);
    if (trees::CheckName(name.toUtf8()) != trees::NameVerdict::Take || !bytes) {
        ShowMessage(tr("\"%1\" cannot name a folder here: no /, .. or line breaks, and only "
                       "characters of the folder's encoding")
                        .arg(name),
            true);
        return;
    }
    const QString path = JoinRemote(folder, WireText(*bytes));
    Browse([path](ferrow::Session &s) { return s.makeDirectory(path); },
        [this, name](ferrow::Job *job) {
            if (!job->result().ok()) {
                ShowRefusal(tr("New folder %1").arg(name), job->result());
                return;
            }
            ShowOutcome(tr("Made the folder %1").arg(name), job->result());
            RelistRemote();
        });
}

// Keeps two forms of the old name: the readable one for the prompt and messages, and one made from
// the listed bytes for the server. The job gets the folder and both names by value, so it does not
// depend on what the pane shows by then.
void RunWindow::RemoteRename()
{
    if (!Usable())
        return;
    const QList<RemoteItem> picked = m_remotePane->Selected();
    if (picked.size() != 1) {
        ShowMessage(tr("Select one entry in the server pane to rename"), true);
        return;
    }
    const QString from = picked.first().name;
    const QString to = m_ask(tr("New name for %1:").arg(from), from).trimmed();
    // A cleared or unchanged name counts as giving up, so nothing is sent and no message appears.
    if (to.isEmpty() || to == from)
        return;
    const std::optional<QByteArray> bytes = TypedBytes(to);
    if (trees::CheckName(to.toUtf8()) != trees::NameVerdict::Take || !bytes) {
        ShowMessage(tr("\"%1\" cannot be a name here: no /, .. or line breaks, and only "
                       "characters of the folder's encoding")
                        .arg(to),
            true);
        return;
    }
    const QString dir = m_remotePane->Folder();
    const QString old = WireText(picked.first().bytes);
    const QString name = WireText(*bytes);
    Browse([dir, old, name](ferrow::Session &s) { return s.rename(dir, old, name); },
        [this, from, to](ferrow::Job *job) {
            if (!job->result().ok()) {
                ShowRefusal(tr("Rename %1").arg(from), job->result());
                return;
            }
            ShowOutcome(tr("Renamed %1 to %2").arg(from, to), job->result());
            RelistRemote();
        });
}

// Returns true once the root itself is gone. At the first job that fails it stops with that job's
// result in failure; what was removed before stays removed. When the connection is lost between
// jobs it also returns false, but failure may then be untouched, so callers look at m_link first.
bool RunWindow::DeleteRemoteTree(
    const QString &root, const trees::Walk &walk, ferrow::Result &failure)
{
    // Nested waits on the browsing session, as the walk's.
    ferrow::Session &s = *m_link->Browser();
    // The result has to be copied out before the job is deleted, as failure outlives it.
    auto run = [&failure](ferrow::Job *job) {
        const bool ok = job->waitForFinished();
        if (!ok)
            failure = job->result();
        delete job;
        return ok;
    };
    QStringList folders;
    const QByteArray rootBytes = WireBytes(root);
    for (const trees::Node &node : walk.nodes) {
        const QString path = WireText(rootBytes + '/' + node.path);
        if (node.kind == trees::NodeKind::Folder) {
            folders.prepend(path); // deepest last listed: removed first
            continue;
        }
        if (!run(s.remove(RemoteParent(path), path.section(QLatin1Char('/'), -1))))
            return false;
        if (!m_link)
            return false;
    }
    // If the walk lists a and then a/b, the order here is a/b, a, root, so each folder is empty
    // when its turn comes. An empty walk leaves just the root.
    folders.append(root);
    // Out of the tree before it goes: some servers keep a current folder.
    ferrow::Job *out = s.raw(QStringLiteral("CWD ") + RemoteParent(root));
    // The reply is not looked at: a refused change of folder does not stop the removal.
    out->waitForFinished();
    delete out;
    for (const QString &folder : std::as_const(folders)) {
        // The link is tested first, so the session is not used for a further folder after a wait
        // in which the connection went away.
        if (!m_link || !run(s.removeDirectory(folder)))
            return false;
    }
    return true;
}

// Files are queued as jobs and reported one by one, while each folder is walked and removed before
// the loop goes on. A folder that cannot be walked, holds refused names or is declined at the
// second question is skipped, and the rest of the selection still gets its turn.
void RunWindow::RemoteDelete()
{
    if (!Usable() || m_walking)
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
    // Read once, so the jobs act on the folder the user confirmed even if the pane moves on
    // meanwhile.
    const QString folder = m_remotePane->Folder();
    // One relist after the last; the status keeps the last outcome.
    auto remaining = std::make_shared<int>(0);
    auto finished = [this, remaining] {
        if (--*remaining == 0)
            RelistRemote();
    };
    for (const RemoteItem &item : picked) {
        const QString name = WireText(item.bytes);
        const QString path = JoinRemote(folder, name);
        if (!item.folder) {
            ++*remaining;
            const QString shown = item.name;
            Browse([folder, name](ferrow::Session &s) { return s.remove(folder, name); },
                [this, shown, finished](ferrow::Job *job) {
                    if (job->result().ok())
                        ShowOutcome(tr("Deleted %1").arg(shown), job->result());
                    else
                        ShowRefusal(tr("Delete %1").arg(shown), job->result());
                    finished();
                });
            continue;
        }
        // While this is set, closeEvent puts a close off and a second RemoteDelete returns at
        // once.
        m_walking = true;
        const trees::Walk walk = WalkRemoteTree(path);
        m_walking = false;
        if (m_closeWanted) {
            close();
            return;
        }
        if (!m_link)
            return;
        if (!walk.ok()) {
            ShowMessage(tr("Delete failed: %1").arg(walk.failure), true);
            continue;
        }
        if (!walk.refused.isEmpty()) {
            ShowMessage(tr("Delete failed: %1 holds %2 names that cannot be deleted safely")
                            .arg(item.name)
                            .arg(walk.refused.size()),
                true);
            continue;
        }
        const QString shownPath = ShownName(WireBytes(path));
        // An empty folder needs no second question, as there is nothing more to lose than the
        // first one named.
        if (!walk.nodes.isEmpty()
            && !m_confirm(tr("The folder %1 holds %2 entries. Delete it and all %2 of them?")
                              .arg(shownPath)
                              .arg(walk.nodes.size())))
            continue;
        m_walking = true;
        ferrow::Result failure;
        const bool done = DeleteRemoteTree(path, walk, failure);
        m_walking = false;
        if (m_closeWanted) {
            close();
            return;
        }
        if (!m_link)
            return;
        if (done)
            ShowOutcome(tr("Deleted the folder %1").arg(shownPath), ferrow::Result());
        else
            ShowRefusal(tr("Delete %1").arg(shownPath), failure);
    }
    // The loop's own share of the count. With three files whose jobs end after the loop, it goes
    // from 3 to 4, back to 3 in the call below, and the last job brings it to 0 and relists. With
    // no files it goes from 1 to 0 and relists at once.
    ++*remaining;
    finished();
}

} // namespace formhost
