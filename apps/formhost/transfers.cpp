// SPDX-License-Identifier: Apache-2.0
// The workbench's transfers: the selection (or a drop) into file jobs,
// folders walked with the tree library, and the queue run on the site's
// transfer sessions, a job on each at once. A download is written into a
// partial file beside its target and moved in place only when complete; a
// target that exists is replaced only when the user (or the site's default)
// says so; Retry continues a partial file this queue wrote (REST, APPE).

#include "runwindow.h"

#include "jobqueue.h"
#include "latebound.h"
#include "localpane.h"
#include "naturalorder.h"
#include "panelfit.h"
#include "remotepane.h"
#include "siteconnection.h"

#include "ferrow/core/session.h"
#include "trees/trees.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace formhost {

namespace {

// The local name of a listed entry: its bytes when they are UTF-8 (so that
// the local file takes the server's bytes), else the name as shown.
QString LocalName(const RemoteItem &item)
{
    // The conversion happens when the QString is made, so hasError() has to be asked after that.
    // The bytes C3 A9 decode to one letter and are used; a lone E9, as Latin-1 has it, is an error
    // and the shown name is taken.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(item.bytes);
    return item.bytes.isEmpty() || decoder.hasError() ? item.name : text;
}

// "name (2).ext": the first such name that free() accepts.
QString FreeName(const QString &name, const std::function<bool(const QString &)> &free)
{
    // Only a dot after the first character starts an extension: "a.tar.gz" becomes "a.tar (2).gz",
    // while ".profile" has none and becomes ".profile (2)".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int i = 2; i < 10000; ++i) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(stem).arg(i).arg(ext);
        if (free(candidate))
            return candidate;
    }
    // All numbers from 2 to 9999 were taken; the empty result leaves the user with no suggestion.
    return QString();
}

QString TimeText(const QDateTime &utc)
{
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                         : QObject::tr("unknown");
}

// Paths of a walk in natural order (folders before their files), so that
// a folder's jobs run in the order a person reads them.
void SortNodes(QList<trees::Node> &nodes)
{
    // QueueUploadOf relies on this order too, to make a parent folder before its children. Bytes
    // that are not UTF-8 decode to replacement characters, so two different paths can compare
    // equal; the stable sort then keeps them in the order of the walk.
    std::stable_sort(nodes.begin(), nodes.end(), [](const trees::Node &a, const trees::Node &b) {
        return NaturalCompare(QString::fromUtf8(a.path), QString::fromUtf8(b.path)) < 0;
    });
}

} // namespace

// Returns true only when the trust button itself was clicked. Cancel is the default, so Enter,
// Escape or closing the box all mean no. A non-empty previous fingerprint changes the wording from
// "not verified" to "has changed" and adds the old fingerprint for comparison.
bool AskCertificate(QWidget *parent, const CertificateQuestion &q)
{
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("certificatedialog"));
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QObject::tr("Certificate not verified"));
    box.setText(q.previous.isEmpty()
            ? QObject::tr("The certificate of %1 could not be verified.").arg(q.host)
            : QObject::tr("The certificate of %1 has changed since you trusted it.").arg(q.host));
    // The texts go in with a single arg() call, which fills all places in one pass: a "%3" inside
    // a certificate's subject stays as it is and does not swallow the next value.
    QString facts = QObject::tr("Subject: %1\nIssuer: %2\nValid: %3 to %4\nSHA-256: %5\nReason: %6")
                        .arg(q.subject, q.issuer.isEmpty() ? QObject::tr("not read") : q.issuer,
                            TimeText(q.validFrom), TimeText(q.validTo), q.fingerprint, q.reason);
    if (!q.previous.isEmpty())
        facts += QObject::tr("\nTrusted before: %1").arg(q.previous);
    box.setInformativeText(facts);
    box.setTextFormat(Qt::PlainText);
    QPushButton *trust = box.addButton(
        QObject::tr("&Trust this certificate for this site"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == trust;
}

// Blocks in a nested event loop until a button is chosen or the dialog is closed. Closing it
// leaves the choice as OverwriteAnswer starts out, so that initial value decides the job in that
// case.
OverwriteAnswer AskOverwrite(QWidget *parent, const OverwriteQuestion &q)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("overwritedialog"));
    dialog.setWindowTitle(QObject::tr("The target exists"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *head = new QLabel(q.upload ? QObject::tr("The server already has a file of this name.")
                                     : QObject::tr("A local file of this name exists already."));
    layout->addWidget(head);
    auto *facts = new QFormLayout;
    const QLocale locale;
    auto line = [&](const QString &caption, const QString &path, qint64 size, const QDateTime &t) {
        auto *label = new QLabel(
            QObject::tr("%1\n%2 bytes, %3")
                .arg(path, size >= 0 ? locale.toString(size) : QObject::tr("?"), TimeText(t)));
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        facts->addRow(caption, label);
    };
    line(QObject::tr("Source:"), q.source, q.sourceSize, q.sourceTime);
    line(QObject::tr("Target:"), q.target, q.targetSize, q.targetTime);
    layout->addLayout(facts);
    auto *all = new QCheckBox(QObject::tr("&Apply to all in this queue"));
    all->setObjectName(QStringLiteral("applytoall"));
    layout->addWidget(all);
    auto *buttons = new QDialogButtonBox;
    OverwriteAnswer answer;
    const struct
    {
        OverwriteChoice choice;
        const char *caption;
    } rows[] = {{OverwriteChoice::Overwrite, "&Overwrite"},
        {OverwriteChoice::OverwriteIfNewer, "Overwrite if &newer"},
        {OverwriteChoice::Resume, "&Resume"}, {OverwriteChoice::Rename, "Re&name"},
        {OverwriteChoice::Skip, "&Skip"}};
    for (const auto &row : rows) {
        auto *b = buttons->addButton(QObject::tr(row.caption), QDialogButtonBox::ActionRole);
        b->setObjectName(QStringLiteral("overwrite%1").arg(int(row.choice)));
        if (row.choice == OverwriteChoice::Resume) {
            b->setEnabled(q.canResume);
            b->setToolTip(q.canResume
                    ? QObject::tr("Continue the partial file this queue wrote")
                    : QObject::tr("Only a partial file this queue wrote can be continued"));
        }
        // The row is captured by copy, answer and dialog by reference; both outlive the click
        // because exec() below returns before they go out of scope.
        QObject::connect(b, &QPushButton::clicked, &dialog, [&answer, &dialog, row] {
            answer.choice = row.choice;
            dialog.accept();
        });
    }
    layout->addWidget(buttons);
    dialog.exec();
    answer.applyToAll = all->isChecked();
    return answer;
}

void RunWindow::QueueDownload()
{
    QueueDownloadOf(m_remotePane->Folder(), m_remotePane->Selected());
}

// Works in two stages: the names are checked and the folders walked into a local list, and only
// then does the queue get the jobs. A refused name or a failed walk therefore queues nothing,
// though local folders already made for earlier items stay.
void RunWindow::QueueDownloadOf(const QString &folder, const QList<RemoteItem> &picked)
{
    if (!Usable() || m_walking)
        return;
    if (picked.isEmpty()) {
        ShowMessage(tr("Select files or folders in the server pane first"), true);
        return;
    }
    // What a drop carries comes from outside the window: each name must be
    // a plain name before it joins a local path.
    for (const RemoteItem &item : picked) {
        // A name is tested in each form that is used later: as shown, as the local file's name,
        // and as raw bytes, since the bytes can decode to something other than the shown text. One
        // refused name ends the whole request.
        if (trees::CheckName(item.name.toUtf8()) != trees::NameVerdict::Take
            || trees::CheckName(LocalName(item).toUtf8()) != trees::NameVerdict::Take
            || (!item.bytes.isEmpty() && trees::CheckName(item.bytes) != trees::NameVerdict::Take)
            || !folder.startsWith(QLatin1Char('/'))) {
            ShowMessage(tr("Download refused: \"%1\" is not a plain name in a server folder")
                            .arg(item.name),
                true);
            return;
        }
    }
    const QString localFolder = m_localPane->Folder();
    const QByteArray folderBytes = WireBytes(folder);
    // A job carries its names twice: the bytes are what is sent to the server, and the ShownName
    // texts are for people to read.
    auto jobFor = [this](const QByteArray &dirBytes, const QByteArray &nameBytes,
                      const QString &local, qint64 size, const QDateTime &time) {
        Job job;
        job.site = SiteKey(m_site);
        job.remoteFolderBytes = dirBytes;
        job.remoteNameBytes = nameBytes;
        job.remoteFolder = ShownName(dirBytes);
        job.remoteName = ShownName(nameBytes);
        job.localPath = local;
        job.size = size;
        job.sourceTime = time;
        return job;
    };
    QList<Job> jobs;
    for (const RemoteItem &item : picked) {
        // A dropped item may come without the server's bytes; they are then made from its shown
        // name.
        const QByteArray bytes = item.bytes.isEmpty() ? WireBytes(item.name) : item.bytes;
        if (!item.folder) {
            jobs.append(jobFor(folderBytes, bytes, localFolder + QLatin1Char('/') + LocalName(item),
                item.size, item.modified));
            continue;
        }
        const QString root = JoinRemote(folder, WireText(bytes));
        const QString localRoot = localFolder + QLatin1Char('/') + LocalName(item);
        // The window's state can change while the walk runs. The flag turns away further queue
        // requests for that time, and afterwards a close asked for meanwhile is carried out and a
        // vanished link ends the request.
        m_walking = true;
        trees::Walk walk = WalkRemoteTree(root);
        m_walking = false;
        if (m_closeWanted) {
            close();
            return;
        }
        if (!m_link)
            return;
        if (!walk.ok()) {
            ShowMessage(tr("Download failed: %1").arg(walk.failure), true);
            return;
        }
        if (!QDir().mkpath(localRoot)) {
            ShowMessage(
                tr("Download failed: cannot make the local folder %1").arg(localRoot), true);
            return;
        }
        SortNodes(walk.nodes);
        for (const trees::Node &node : std::as_const(walk.nodes)) {
            const std::optional<QString> local = trees::LocalPath(localRoot, node.path);
            if (!local) {
                Log(tr("== Left out: %1 (not valid UTF-8: it cannot name a local file)")
                        .arg(trees::ShownPath(node.path)));
                continue;
            }
            // Local folders are made now, not when the jobs run, so empty ones arrive too and a
            // file's folder is there before its transfer starts. Nodes that are neither folder nor
            // file are passed over.
            if (node.kind == trees::NodeKind::Folder) {
                QDir().mkpath(*local);
            } else if (node.kind == trees::NodeKind::File) {
                // Node paths are relative to the walked root: root "/pub/a" and node "b/c.txt"
                // give "/pub/a/b/c.txt", split into the folder "/pub/a/b" and the name "c.txt".
                const QByteArray full = WireBytes(root) + '/' + node.path;
                const qsizetype slash = full.lastIndexOf('/');
                jobs.append(jobFor(
                    full.left(slash), full.mid(slash + 1), *local, node.size, node.modified));
            }
        }
    }
    for (const Job &job : std::as_const(jobs))
        m_queue->Add(job);
    ShowMessage(tr("Queued %n download(s)", nullptr, int(jobs.size())));
    m_tabs->setCurrentWidget(m_queue);
}

void RunWindow::QueueUpload()
{
    QueueUploadOf(m_localPane->Selected());
}

// Collects the file jobs and the remote folders they need, then makes the folders and queues the
// jobs when the last folder request has ended. Any failure while collecting returns before the
// server or the queue is touched.
void RunWindow::QueueUploadOf(const QStringList &picked)
{
    if (!Usable() || m_walking)
        return;
    if (picked.isEmpty()) {
        ShowMessage(tr("Select files or folders in the local pane first"), true);
        return;
    }
    const QString folder = m_remotePane->Folder().isEmpty() ? m_remoteHome : m_remotePane->Folder();
    const QByteArray folderBytes = WireBytes(folder);
    QList<Job> jobs;
    QList<QByteArray> made; // remote folders to make, parents first
    auto jobFor = [this](const QByteArray &remote, const QString &local, qint64 size) {
        Job job;
        job.upload = true;
        job.site = SiteKey(m_site);
        const qsizetype slash = remote.lastIndexOf('/');
        // The root needs its slash kept: "/x.txt" gives the folder "/" and not an empty one, while
        // "/pub/x.txt" gives "/pub".
        job.remoteFolderBytes = slash <= 0 ? QByteArray("/") : remote.left(slash);
        job.remoteNameBytes = remote.mid(slash + 1);
        job.remoteFolder = ShownName(job.remoteFolderBytes);
        job.remoteName = ShownName(job.remoteNameBytes);
        job.localPath = local;
        job.size = size;
        job.sourceTime = QFileInfo(local).lastModified().toUTC();
        return job;
    };
    // Avoids a doubled slash at the root: "/" and "a" give "/a", "/pub" and "a" give "/pub/a".
    auto join = [](const QByteArray &dir, const QByteArray &name) {
        return dir.endsWith('/') ? dir + name : dir + '/' + name;
    };
    for (const QString &path : picked) {
        const QFileInfo info(path);
        const std::optional<QByteArray> name = TypedBytes(info.fileName());
        if (!name) {
            ShowMessage(tr("Upload refused: \"%1\" cannot be written in this server folder's "
                           "encoding")
                            .arg(info.fileName()),
                true);
            return;
        }
        if (!info.isDir()) {
            jobs.append(jobFor(join(folderBytes, *name), info.absoluteFilePath(), info.size()));
            continue;
        }
        const QByteArray top = join(folderBytes, *name);
        trees::Walk walk = trees::WalkLocal(info.absoluteFilePath());
        if (!walk.ok()) {
            ShowMessage(tr("Upload failed: %1").arg(walk.failure), true);
            return;
        }
        SortNodes(walk.nodes);
        // The picked folder goes first, ahead of the sorted nodes below it, since a folder can be
        // made only inside one that exists.
        made.append(top);
        for (const trees::Node &node : std::as_const(walk.nodes)) {
            QByteArray remote = top;
            for (const QByteArray &part : node.path.split('/')) {
                // Converted one part at a time, so the slashes between parts stay separators. A
                // part that the folder's encoding cannot hold keeps its local bytes, whereas the
                // picked name itself was refused above.
                const std::optional<QByteArray> b = TypedBytes(QFile::decodeName(part));
                remote = join(remote, b.value_or(part));
            }
            if (node.kind == trees::NodeKind::Folder) {
                made.append(remote);
            } else if (node.kind == trees::NodeKind::File) {
                jobs.append(jobFor(remote,
                    QDir(info.absoluteFilePath()).filePath(QFile::decodeName(node.path)),
                    node.size));
            } else if (node.kind == trees::NodeKind::Link) {
                Log(tr("== Left out: the link %1").arg(trees::ShownPath(node.path)));
            } else {
                Log(tr("== Left out: %1 (%2, not a regular file)")
                        .arg(trees::ShownPath(node.path), node.what));
            }
        }
    }
    // Holds its own copy of the jobs, because it may run from a callback after this function has
    // returned.
    auto queue = [this, jobs] {
        for (const Job &job : jobs)
            m_queue->Add(job);
        ShowMessage(tr("Queued %n upload(s)", nullptr, int(jobs.size())));
        m_tabs->setCurrentWidget(m_queue);
    };
    if (made.isEmpty()) {
        queue();
        return;
    }
    // The folders first, in order on the browsing session; one that is
    // there already is refused, and its files still go.
    for (int i = 0; i < made.size(); ++i) {
        const QString path = WireText(made[i]);
        // With three folders, the callback for index 2 queues the files. The others do nothing,
        // and no callback looks at its result, so a refused folder does not hold the files back.
        const bool last = i == made.size() - 1;
        Browse([path](ferrow::Session &s) { return s.makeDirectory(path); },
            [last, queue](ferrow::Job *) {
                if (last)
                    queue();
            });
    }
}

// Fills the free slots, those with job id 0, and is called again whenever a job ends, which keeps
// the queue moving. StartJob marks its job Running at once, so the next slot looks for another
// one.
void RunWindow::RunQueue()
{
    if (!Usable())
        return;
    for (int slot = 0; slot < m_slots.size(); ++slot) {
        if (m_slots[slot].jobId != 0)
            continue;
        Job *next = m_queue->NextQueued(SiteKey(m_site));
        // No job is queued for this site, so the remaining slots would find none either.
        if (!next)
            break;
        StartJob(slot, next->id);
    }
    // An answer given with "apply to all" lasts until no slot is busy and no job is left queued;
    // it is forgotten here.
    if (!QueueRunning()) {
        bool queued = false;
        for (const Job &job : m_queue->Jobs())
            queued = queued || job.state == Job::State::Queued;
        // A new queue asks again.
        if (!queued)
            m_applyToAll.reset();
    }
}

// Decides in this order: the answer for the whole queue, the site's default, then the user. True
// means go ahead, with resume telling how; false means skip, with the reason in job.detail. Rename
// changes the target inside job, so the caller must store the job before BeginTransfer, which
// reads it from the queue again.
bool RunWindow::DecideExisting(
    Job &job, qint64 targetSize, const QDateTime &targetTime, bool canResume, bool &resume)
{
    resume = false;
    OverwriteChoice choice;
    if (m_applyToAll) {
        choice = *m_applyToAll;
    } else if (m_site.onExists != int(ExistsDefault::Ask)) {
        // The two enumerations are not interchangeable, so the site's value is mapped by position:
        // 3 gives Rename, and a stray 7 is clamped to 4 and gives Skip. Position 0 stands for Ask,
        // which the condition above has ruled out; a negative value lands there and skips.
        const OverwriteChoice defaults[] = {OverwriteChoice::Skip, OverwriteChoice::Overwrite,
            OverwriteChoice::OverwriteIfNewer, OverwriteChoice::Rename, OverwriteChoice::Skip};
        choice = defaults[qBound(0, m_site.onExists, 4)];
    } else {
        OverwriteQuestion q;
        q.upload = job.upload;
        q.source = job.Source();
        q.target = job.Target();
        q.sourceSize = job.size;
        q.targetSize = targetSize;
        q.sourceTime = job.sourceTime;
        q.targetTime = targetTime;
        q.canResume = canResume;
        const OverwriteAnswer answer = m_chooseOverwrite(q);
        choice = answer.choice;
        if (answer.applyToAll)
            m_applyToAll = choice;
    }
    switch (choice) {
    case OverwriteChoice::Overwrite:
        return true;
    case OverwriteChoice::OverwriteIfNewer:
        // Both times must be known and the source strictly later. Equal times, or a server that
        // gave no time, count as not newer and the target is kept.
        if (job.sourceTime.isValid() && targetTime.isValid() && job.sourceTime > targetTime)
            return true;
        job.detail = tr("Skipped: the target is not older than the source");
        return false;
    case OverwriteChoice::Resume:
        // Checked again although the dialog disables the button, because a Resume applied to all
        // can reach a job that has nothing to continue.
        if (canResume) {
            resume = true;
            return true;
        }
        job.detail = tr("Skipped: the target is not a partial file of this queue");
        return false;
    case OverwriteChoice::Rename: {
        const QString current = job.upload ? job.remoteName : QFileInfo(job.localPath).fileName();
        // A download's suggestion is tried against the disk beside the target, an upload's against
        // the entries the server pane lists: with "a.txt" and "a (2).txt" taken it is "a (3).txt".
        const QString suggestion = FreeName(current, [&](const QString &name) {
            if (!job.upload)
                return !QFileInfo::exists(QFileInfo(job.localPath).dir().filePath(name));
            for (const RemoteItem &item : m_remotePane->Items()) {
                if (item.name == name)
                    return false;
            }
            return true;
        });
        const QString name = m_ask(tr("New name for %1:").arg(current), suggestion).trimmed();
        if (name.isEmpty() || trees::CheckName(name.toUtf8()) != trees::NameVerdict::Take) {
            job.detail = tr("Skipped: no new name");
            return false;
        }
        if (job.upload) {
            const std::optional<QByteArray> bytes = TypedBytes(name);
            if (!bytes) {
                job.detail = tr("Skipped: the name cannot be written in this folder's encoding");
                return false;
            }
            // Bytes and shown name change together: the transfer sends the bytes, the queue shows
            // the text.
            job.remoteNameBytes = *bytes;
            job.remoteName = name;
        } else {
            job.localPath = QFileInfo(job.localPath).dir().filePath(name);
            // The user may type over the suggestion, so the name is tested once more; one that
            // exists ends the job as skipped instead of asking again.
            if (QFileInfo::exists(job.localPath)) {
                job.detail = tr("Skipped: %1 exists too").arg(name);
                return false;
            }
        }
        return true;
    }
    case OverwriteChoice::Skip:
        break;
    }
    job.detail = tr("Skipped: the target exists");
    return false;
}

// Takes a free slot and the id of a job that is in the queue, since Find's result is used
// unchecked. A download is decided at once from the local disk; an upload first asks the server
// for the target's size and time, so its decision comes in callbacks. Both paths end in
// BeginTransfer or skip.
void RunWindow::StartJob(int slot, int id)
{
    // A working copy: DecideExisting may change it while a dialog is open, and the queue sees the
    // changes only through Update.
    Job job = *m_queue->Find(id);
    job.state = Job::State::Running;
    job.detail.clear();
    job.resumed = false;
    m_queue->Update(job);
    m_slots[slot] = Slot();
    m_slots[slot].jobId = id;

    // Restarts the queue from the event loop and not directly, because this can run inside
    // RunQueue's own loop, and a long row of skipped jobs would nest one call in another.
    auto skip = [this, slot, id](Job job) {
        if (!HoldsSlot(slot, id))
            return;
        job.state = Job::State::Skipped;
        m_queue->Update(job);
        m_slots[slot] = Slot();
        QTimer::singleShot(0, this, &RunWindow::RunQueue);
    };

    if (!job.upload) {
        const QFileInfo partial(job.PartialPath());
        // This queue's own partial file, as long as it was left: Retry
        // continues it.
        // Bytes past the recorded size are of the same transfer: the block
        // that was in flight when it was stopped.
        const bool own = job.partial > 0 && partial.exists() && partial.size() >= job.partial
            && (job.size < 0 || partial.size() < job.size);
        // With 1000 bytes recorded and a size of 5000, a partial file of 1000 to 4999 bytes is
        // continued; one of 900 or of 5000 is deleted and the download starts at zero. When the
        // size is unknown only the lower limit counts.
        if (partial.exists() && !own)
            QFile::remove(job.PartialPath());
        const QFileInfo target(job.localPath);
        bool resume = own;
        if (target.exists()) {
            if (target.isDir()) {
                job.detail = tr("Skipped: a local folder has this name");
                return skip(job);
            }
            // Once a target exists, the partial file is no longer continued by itself: resume is
            // reset and set again only by the Resume choice. Overwrite starts from zero.
            if (!DecideExisting(job, target.size(), target.lastModified().toUTC(), own, resume))
                return skip(job);
            m_queue->Update(job);
        }
        BeginTransfer(slot, id, resume);
        return;
    }

    // An upload: what the server has under the name decides.
    const QString folder = WireText(job.remoteFolderBytes);
    const QString name = WireText(job.remoteNameBytes);
    const QString path = JoinRemote(folder, name);
    // Shared, because the two callbacks that fill and read it run after StartJob has returned.
    // Size -1 and an invalid time mean not known.
    auto target = std::make_shared<std::pair<qint64, QDateTime>>(-1, QDateTime());
    m_link->Run(
        m_link->Transfer(slot), [folder, name](ferrow::Session &s) { return s.size(folder, name); },
        [this, slot, id, path, target, skip](ferrow::Job *sized) {
            if (!HoldsSlot(slot, id))
                return; // stopped meanwhile (a disconnect)
            // Run passes the connect job when no connection could be made. That is a failure of
            // the transfer and must not be read as an answer about the file.
            if (sized->operation() == ferrow::Job::Operation::Connect) {
                FinishTransfer(slot, id, sized);
                return;
            }
            if (!sized->result().ok()) {
                BeginTransfer(slot, id, false); // nothing there
                return;
            }
            target->first = sized->size();
            m_link->Run(
                m_link->Transfer(slot),
                [path](ferrow::Session &s) { return s.modificationTime(path); },
                [this, slot, id, target, skip](ferrow::Job *timed) {
                    if (!HoldsSlot(slot, id))
                        return;
                    if (timed->result().ok())
                        target->second = timed->time();
                    // Looked up again by id, as the job may have been changed or removed while the
                    // server was answering.
                    Job *now = m_queue->Find(id);
                    if (!now)
                        return;
                    Job job = *now;
                    // What this queue sent before: the server holds at most
                    // that much of it.
                    const bool own = job.partial > 0 && target->first > 0
                        && target->first <= job.partial && target->first < job.size;
                    bool resume = own;
                    // With 4096 bytes recorded as sent and 4000 on the server, the upload
                    // continues without a question. With 5000 there the file is not this queue's
                    // partial one, so the usual decision is made and Resume is not on offer.
                    if (!own && !DecideExisting(job, target->first, target->second, false, resume))
                        return skip(job);
                    m_queue->Update(job);
                    BeginTransfer(slot, id, resume);
                });
        });
}

// Asked by the callbacks before they touch a slot: while they waited, the job may have been
// stopped, the slot given to another job, or the list of slots shortened.
bool RunWindow::HoldsSlot(int slot, int id) const
{
    return slot >= 0 && slot < m_slots.size() && m_slots[slot].jobId == id;
}

// Reads the job from the queue, so changes must have been stored with Update before the call. The
// transfer itself starts in the maker passed to Run, perhaps only after a login, and its end goes
// to FinishTransfer.
void RunWindow::BeginTransfer(int slot, int id, bool resume)
{
    Job *found = m_queue->Find(id);
    if (!found || !m_link || !HoldsSlot(slot, id))
        return;
    const Job job = *found;
    const QString folder = WireText(job.remoteFolderBytes);
    const QString name = WireText(job.remoteNameBytes);
    const qint64 already = !resume ? 0
        : job.upload               ? job.partial
                                   : QFileInfo(job.PartialPath()).size();
    if (resume)
        Log(tr("== %1 %2 resumes at %3 bytes")
                .arg(job.upload ? tr("Upload of") : tr("Download of"), job.Source())
                .arg(already));
    else if (!job.upload)
        QFile::remove(job.PartialPath());
    m_link->Run(
        m_link->Transfer(slot),
        [this, slot, id, job, folder, name, resume, already](ferrow::Session &s) -> ferrow::Job * {
            // A null job makes Run give up without calling done, which is right here: the slot no
            // longer belongs to this job, so there is nothing to finish.
            if (!HoldsSlot(slot, id))
                return nullptr; // stopped before it began
            ferrow::Job *t = job.upload ? (resume ? s.resumePut(folder, name, job.localPath)
                                                  : s.put(folder, name, job.localPath))
                                        : (resume ? s.resume(folder, name, job.PartialPath())
                                                  : s.get(folder, name, job.PartialPath()));
            // The maker runs a second time when Run reconnects after a lost connection, so the job
            // pointer and clock are set here for each try. Starting the clock here also keeps the
            // login out of the rate.
            Slot &state = m_slots[slot];
            state.job = t;
            state.clock.start();
            state.startBytes = already;
            connect(t, &ferrow::Job::progress, this, [this, slot, id](qint64 done, qint64 total) {
                if (slot >= m_slots.size() || m_slots[slot].jobId != id)
                    return;
                Job *now = m_queue->Find(id);
                if (!now)
                    return;
                Slot &state = m_slots[slot];
                now->done = done;
                // The engine's total replaces the size known so far; a negative total means
                // unknown and leaves it alone.
                if (total >= 0)
                    now->size = total;
                // This run's own bytes over this run's own time.
                const double seconds = qMax(0.001, double(state.clock.elapsed()) / 1000.0);
                // In thousands of bytes per second: 3,000,000 done after starting at 1,000,000, in
                // 2 seconds, gives 1000. The floor of a millisecond above prevents a division by
                // zero.
                now->rate = double(qMax<qint64>(0, done - state.startBytes)) / 1000.0 / seconds;
                m_queue->Update(*now);
                FeedPanelFor(*now, done, total, state.startBytes);
            });
            // Claims a free panel before the first progress arrives, showing zero bytes moved
            // because done and start are equal.
            if (m_panelJob == 0) {
                if (const Job *now = m_queue->Find(id))
                    FeedPanelFor(*now, already, now->size, already);
            }
            // A cancel asked while the session was still connecting had no job to abort, so it is
            // carried out as soon as there is one.
            if (state.cancelWanted)
                t->abort();
            return t;
        },
        [this, slot, id](ferrow::Job *t) { FinishTransfer(slot, id, t); });
    if (Job *now = m_queue->Find(id)) {
        now->resumed = resume;
        if (resume)
            now->detail = tr("Resumed at %1 bytes").arg(QLocale().toString(already));
        m_queue->Update(*now);
    }
}

// Takes the ended transfer, or the connect job when the login failed. Every path from here must
// reach free(), or the slot stays busy and the queue stalls. After a success free() waits for the
// file's time to be handled, because that request uses the same slot's session.
void RunWindow::FinishTransfer(int slot, int id, ferrow::Job *t)
{
    if (slot >= m_slots.size() || m_slots[slot].jobId != id)
        return;
    const ferrow::Result r = t->result();
    Job *found = m_queue->Find(id);
    const QString what = found && found->upload ? tr("Upload") : tr("Download");
    // The slot is emptied before RunQueue, which looks for empty ones. Only if nothing runs after
    // that is the server folder listed again, once for all the uploads, and a postponed close
    // carried out. It captures by copy, as it may run from a later callback.
    auto free = [this, slot, id] {
        if (slot < m_slots.size() && m_slots[slot].jobId == id)
            m_slots[slot] = Slot();
        if (m_panelJob == id)
            FinishPanel();
        RunQueue();
        if (!QueueRunning()) {
            if (m_uploaded) {
                m_uploaded = false;
                RelistRemote();
            }
            if (m_closeWanted)
                close();
        }
        SaveQueue();
    };
    if (!found) {
        free();
        return;
    }
    Job &job = *found;
    if (!r.ok()) {
        const bool cancelled = r.kind == ferrow::FailureKind::Cancelled;
        job.state = cancelled ? Job::State::Cancelled : Job::State::Failed;
        job.detail = cancelled ? tr("Cancelled") : ResultText(r);
        if (job.upload) {
            // Keeps the larger count, so a retry that fails before sending much does not lose the
            // record of what an earlier run sent; StartJob compares that record with the size on
            // the server.
            job.partial = qMax(job.partial, t->size());
        } else {
            // What is on disk: the old target untouched, and a partial file
            // only when bytes came.
            const QFileInfo partial(job.PartialPath());
            // An empty partial file has nothing to continue, so it is removed and the record below
            // becomes 0. Otherwise its length is recorded, and StartJob recognises the file by it
            // on the next try.
            if (partial.exists() && partial.size() == 0)
                QFile::remove(job.PartialPath());
            job.partial = QFileInfo::exists(job.PartialPath()) ? partial.size() : 0;
        }
        m_queue->Update(job);
        if (m_panelJob == id)
            StopPanel();
        ShowOutcome(cancelled ? tr("%1 failed: cancelled").arg(what)
                              : tr("%1 failed: %2: %3").arg(what, job.Source(), ResultText(r)),
            r);
        if (!job.upload)
            m_localPane->Refresh();
        free();
        return;
    }
    if (!job.upload) {
        // In place in one step: the target is either the old file or the
        // whole new one.
        if (std::rename(QFile::encodeName(job.PartialPath()).constData(),
                QFile::encodeName(job.localPath).constData())
            != 0) {
            job.state = Job::State::Failed;
            job.detail = tr("cannot move the finished file in place: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)));
            m_queue->Update(job);
            free();
            return;
        }
    }
    job.state = Job::State::Done;
    job.partial = 0;
    // A download is measured on disk after the move, which also supplies the size when the server
    // never gave one.
    job.done = job.upload ? job.size : QFileInfo(job.localPath).size();
    if (job.size < 0 || !job.upload)
        job.size = job.done;
    // Needs the slot's clock and start offset, so it has to come before free() clears the slot.
    const double seconds = qMax(0.001, double(m_slots[slot].clock.elapsed()) / 1000.0);
    job.rate = double(qMax<qint64>(0, job.done - m_slots[slot].startBytes)) / 1000.0 / seconds;
    m_queue->Update(job);
    ShowOutcome(job.upload ? tr("Uploaded %1 as %2").arg(job.localPath, job.RemotePath())
                           : tr("Downloaded %1 into %2").arg(job.RemotePath(), job.localPath),
        r);
    if (m_panelJob == id)
        FinishPanel();
    // The file's time, as the client keeps it: MDTM after a download, MFMT
    // after an upload where the server has it.
    const QString path = JoinRemote(WireText(job.remoteFolderBytes), WireText(job.remoteNameBytes));
    if (!job.upload) {
        m_localPane->Refresh();
        const QString local = job.localPath;
        m_link->Run(
            m_link->Transfer(slot), [path](ferrow::Session &s) { return s.modificationTime(path); },
            [this, local, free](ferrow::Job *timed) {
                if (timed->result().ok() && timed->time().isValid()) {
                    QFile file(local);
                    // ExistingOnly keeps this from creating an empty file if the download was
                    // moved or deleted meanwhile. A time that cannot be set is only logged; the
                    // job stays done.
                    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)
                        || !file.setFileTime(timed->time(), QFileDevice::FileModificationTime))
                        Log(tr("== The time of %1 could not be set").arg(local));
                }
                m_localPane->Refresh();
                free();
            });
        return;
    }
    m_uploaded = true;
    // Without a way to set the time, or a valid time to send, the upload is complete and the slot
    // is freed at once.
    if (!m_canSetTime || !job.sourceTime.isValid()) {
        free();
        return;
    }
    const QDateTime time = job.sourceTime;
    // The answer is not looked at: the file has arrived, and a server that refuses the time does
    // not make the upload a failure.
    m_link->Run(
        m_link->Transfer(slot),
        [path, time](ferrow::Session &s) { return s.setModificationTime(path, time); },
        [free](ferrow::Job *) { free(); });
}

// One panel serves all slots: the first job to find it free holds it until it is released, and
// calls for other jobs return without effect.
void RunWindow::FeedPanelFor(const Job &job, qint64 done, qint64 total, qint64 from)
{
    if (!m_display)
        return;
    if (m_panelJob != 0 && m_panelJob != job.id)
        return;
    if (m_panelJob == 0) {
        // The panel follows the job that starts while it is free, with
        // that job's names.
        m_panelJob = job.id;
        m_feedBegun = false;
        StartFeed(job.upload ? Feed::Send : Feed::Receive, job.Source(), job.Target());
        m_feed = Feed::None; // fed here, not by the engine's events
    }
    // This run's own bytes: a resumed transfer's rate is of what it moves.
    const qint64 whole = qMax<qint64>(0, (total >= 0 ? total : qMax(job.size, done)) - from);
    const qint64 moved = qMax<qint64>(0, done - from);
    // The panel counts in 32 bits: a larger file is shown in proportion.
    const qint64 scale = whole > 0x7fffffff ? whole / 0x7fffffff + 1 : 1;
    // For 5,000,000,000 bytes the scale is 2 + 1 = 3, so the panel gets 1,666,666,666 as the
    // whole, and 833,333,333 at half way. Dividing both by the same number keeps the proportion.
    FeedPanel(qint32(whole / scale), qint32(moved / scale));
}

} // namespace formhost
