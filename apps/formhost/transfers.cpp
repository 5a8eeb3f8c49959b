// SPDX-License-Identifier: Apache-2.0
// The workbench's transfers: the selection (or a drop) into file jobs,
// folders walked with the tree library, and the queue run one job at a time.

#include "runwindow.h"

#include "jobqueue.h"
#include "latebound.h"
#include "localpane.h"
#include "remotepane.h"

#include "trees/trees.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QStringDecoder>
#include <QTabWidget>

namespace formhost {

namespace {

// The local name of a listed entry: its bytes when they are UTF-8 (so that
// the local file takes the server's bytes), else the name as shown.
QString LocalName(const RemoteItem &item)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(item.bytes);
    return item.bytes.isEmpty() || decoder.hasError() ? item.name : text;
}

} // namespace

void RunWindow::QueueDownload()
{
    QueueDownloadOf(m_remotePane->Folder(), m_remotePane->Selected());
}

void RunWindow::QueueDownloadOf(const QString &folder, const QList<RemoteItem> &picked)
{
    if (!m_connected || m_busy)
        return;
    if (picked.isEmpty()) {
        ShowMessage(tr("Select files or folders in the server pane first"), true);
        return;
    }
    // What a drop carries comes from outside the window: each name must be
    // a plain name before it joins a local path.
    for (const RemoteItem &item : picked) {
        if (trees::CheckName(item.name.toUtf8()) != trees::NameVerdict::Take
            || trees::CheckName(LocalName(item).toUtf8()) != trees::NameVerdict::Take
            || !folder.startsWith(QLatin1Char('/'))) {
            ShowMessage(tr("Download refused: \"%1\" is not a plain name in a server folder")
                            .arg(item.name),
                true);
            return;
        }
    }
    const QString localFolder = m_localPane->Folder();
    QList<Job> jobs;
    bool walked = true;
    bool folders = false;
    for (const RemoteItem &item : picked)
        folders = folders || item.folder;
    if (folders) {
        walked = RunCall(tr("Download"), [&](QString &outcome) {
            for (const RemoteItem &item : picked) {
                if (!item.folder)
                    continue;
                const QString root = JoinRemote(folder, item.name);
                const QString localRoot = localFolder + QLatin1Char('/') + LocalName(item);
                const trees::Walk walk = WalkRemoteTree(root);
                if (!walk.ok()) {
                    outcome = tr("Download failed: %1").arg(walk.failure);
                    return false;
                }
                if (!QDir().mkpath(localRoot)) {
                    outcome = tr("Download failed: cannot make the local folder %1").arg(localRoot);
                    return false;
                }
                for (const trees::Node &node : walk.nodes) {
                    const std::optional<QString> local = trees::LocalPath(localRoot, node.path);
                    if (!local) {
                        Log(tr("== Left out: %1 (not valid UTF-8: it cannot name a local file)")
                                .arg(trees::ShownPath(node.path)));
                        continue;
                    }
                    if (node.kind == trees::NodeKind::Folder) {
                        QDir().mkpath(*local);
                    } else if (node.kind == trees::NodeKind::File) {
                        const QString remote = JoinRemote(root, WireName(node.path));
                        Job job;
                        job.remoteFolder = RemoteParent(remote);
                        job.remoteName = remote.section(QLatin1Char('/'), -1);
                        job.localPath = *local;
                        job.size = node.size;
                        jobs.append(job);
                    }
                }
            }
            outcome = tr("Queued %1 files from the chosen folders").arg(jobs.size());
            return true;
        });
    }
    if (!walked)
        return;
    for (const RemoteItem &item : picked) {
        if (item.folder)
            continue;
        Job job;
        job.remoteFolder = folder;
        job.remoteName = item.name;
        job.localPath = localFolder + QLatin1Char('/') + LocalName(item);
        job.size = item.size;
        jobs.append(job);
    }
    for (const Job &job : std::as_const(jobs))
        m_queue->Add(job);
    m_tabs->setCurrentWidget(m_queue);
}

void RunWindow::QueueUpload()
{
    QueueUploadOf(m_localPane->Selected());
}

void RunWindow::QueueUploadOf(const QStringList &picked)
{
    if (!m_connected || m_busy)
        return;
    if (picked.isEmpty()) {
        ShowMessage(tr("Select files or folders in the local pane first"), true);
        return;
    }
    const QString folder = m_remotePane->Folder().isEmpty() ? m_home : m_remotePane->Folder();
    QList<Job> jobs;
    QStringList made; // remote folders to make, parents first
    for (const QString &path : picked) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            Job job;
            job.upload = true;
            job.remoteFolder = folder;
            job.remoteName = WireName(QFile::encodeName(info.fileName()));
            job.localPath = info.absoluteFilePath();
            job.size = info.size();
            jobs.append(job);
            continue;
        }
        const QString top = JoinRemote(folder, WireName(QFile::encodeName(info.fileName())));
        const trees::Walk walk = trees::WalkLocal(info.absoluteFilePath());
        if (!walk.ok()) {
            ShowMessage(tr("Upload failed: %1").arg(walk.failure), true);
            return;
        }
        made.append(top);
        for (const trees::Node &node : walk.nodes) {
            const QString remote = JoinRemote(top, WireName(node.path));
            if (node.kind == trees::NodeKind::Folder) {
                made.append(remote);
            } else if (node.kind == trees::NodeKind::File) {
                Job job;
                job.upload = true;
                job.remoteFolder = RemoteParent(remote);
                job.remoteName = remote.section(QLatin1Char('/'), -1);
                job.localPath
                    = QDir(info.absoluteFilePath()).filePath(QFile::decodeName(node.path));
                job.size = node.size;
                jobs.append(job);
            } else if (node.kind == trees::NodeKind::Link) {
                Log(tr("== Left out: the link %1").arg(trees::ShownPath(node.path)));
            } else {
                Log(tr("== Left out: %1 (%2, not a regular file)")
                        .arg(trees::ShownPath(node.path), node.what));
            }
        }
    }
    if (!made.isEmpty()) {
        const bool ok = RunCall(tr("Upload"), [&](QString &outcome) {
            for (const QString &remote : std::as_const(made)) {
                QString reply;
                // A folder that is there already is refused; its files still go.
                FolderCommand("MKD", remote, reply);
            }
            outcome = tr("Made %1 folders on the server").arg(made.size());
            return true;
        });
        if (!ok)
            return;
    }
    for (const Job &job : std::as_const(jobs))
        m_queue->Add(job);
    m_tabs->setCurrentWidget(m_queue);
}

void RunWindow::RunQueue()
{
    if (m_queueRunning || m_busy || !m_engine)
        return;
    m_queueRunning = true;
    bool uploaded = false;
    while (Job *next = m_queue->NextQueued()) {
        const int id = next->id;
        uploaded = uploaded || next->upload;
        RunJob(id);
        if (m_closeWanted)
            break;
    }
    m_queueRunning = false;
    if (m_closeWanted) {
        close();
        return;
    }
    if (uploaded)
        RelistRemote();
}

void RunWindow::RunJob(int id)
{
    Job job = *m_queue->Find(id);
    job.state = Job::State::Running;
    m_queue->Update(job);
    m_runningJob = id;
    QElapsedTimer clock;
    clock.start();
    const QString what = job.upload ? tr("Upload") : tr("Download");
    const bool ok = RunCall(what, [this, &job, &what](QString &outcome) {
        QString dir = job.remoteFolder, file = job.remoteName, local = job.localPath;
        bool ascii = false;
        const QString remote = JoinRemote(dir, file);
        StartFeed(job.upload ? Feed::Send : Feed::Receive, job.upload ? local : remote,
            job.upload ? remote : local);
        const bool done = CallByName<bool>(m_engine,
            job.upload ? "PutFile(QString&,QString&,QString&,bool&)"
                       : "GetFile(QString&,QString&,QString&,bool&)",
            dir, file, local, ascii);
        if (!done)
            outcome = FailureText(what);
        else
            outcome = job.upload ? tr("Uploaded %1 as %2").arg(local, remote)
                                 : tr("Downloaded %1 into %2").arg(remote, local);
        return done;
    });
    m_runningJob = 0;
    Job *now = m_queue->Find(id);
    if (!now)
        return;
    if (ok) {
        now->state = Job::State::Done;
        if (now->size < 0)
            now->size = QFileInfo(now->localPath).size();
        now->rate = double(qMax<qint64>(now->size, 0)) / 1000.0
            / qMax(0.001, double(clock.elapsed()) / 1000.0);
    } else if (LastKind() == KindCancelled) {
        now->state = Job::State::Cancelled;
    } else {
        now->state = Job::State::Failed;
        // The server's own words where it refused; the engine's otherwise.
        now->detail = !m_refusals.isEmpty() ? m_refusals.last() : m_message->text();
    }
    m_queue->Update(*now);
}

} // namespace formhost
