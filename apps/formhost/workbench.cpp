// formhost's run mode as a workbench: the local and remote panes, the queue
// of file jobs, the remote commands and the sites, laid out around the
// form's engine and ProgressDisplay. Every engine call goes through RunCall,
// one at a time, with absolute server paths.

#include "runwindow.h"

#include "jobqueue.h"
#include "latebound.h"
#include "localpane.h"
#include "remotepane.h"
#include "sites.h"

#include "ferrow/listingformats.h"
#include "trees/trees.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStringDecoder>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace formhost {

namespace {

// Bounds on what a server's listings may make the host do.
constexpr int MaxDepth = 64;
constexpr int MaxEntries = 100000;

QString oneLine(QString text)
{
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

// The folder a 257 reply names: between its first and last quote, a
// doubled quote standing for one.
QString QuotedPath(const QString &reply)
{
    if (reply.count(QLatin1Char('"')) < 2)
        return QString();
    return reply.section(QLatin1Char('"'), 1, -2)
        .replace(QStringLiteral("\"\""), QStringLiteral("\""));
}

// The local name of a listed entry: its bytes when they are UTF-8 (so that
// the local file takes the server's bytes), else the name as shown.
QString LocalName(const RemoteItem &item)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(item.bytes);
    return item.bytes.isEmpty() || decoder.hasError() ? item.name : text;
}

QWidget *Labelled(const QString &caption, QWidget *widget)
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(caption));
    layout->addWidget(widget, 1);
    return box;
}

} // namespace

QWidget *RunWindow::BuildWorkbench(QWidget *connection)
{
    m_remotePane = new RemotePane;
    m_localPane = new LocalPane;
    m_queue = new JobQueue;
    m_sites = new SitesPane;
    m_confirm = [this](const QString &question) {
        return QMessageBox::question(this, tr("formhost"), question) == QMessageBox::Yes;
    };
    m_ask = [this](const QString &question, const QString &initial) {
        bool ok = false;
        const QString text = QInputDialog::getText(
            this, tr("formhost"), question, QLineEdit::Normal, initial, &ok);
        return ok ? text : QString();
    };

    m_panes = new QSplitter(Qt::Horizontal);
    m_panes->setObjectName(QStringLiteral("panes"));
    m_panes->addWidget(m_localPane);
    m_panes->addWidget(m_remotePane);

    auto *scroll = new QScrollArea;
    scroll->setWidget(connection);
    scroll->setWidgetResizable(true);
    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->addTab(m_queue, tr("&Queue"));
    m_tabs->addTab(scroll, tr("C&onnection"));
    m_tabs->addTab(m_sites, tr("&Sites"));
    m_tabs->addTab(Labelled(tr("Server conversation:"), m_log), tr("&Log"));

    auto *formBox = new QGroupBox(tr("Form"));
    auto *formLayout = new QVBoxLayout(formBox);
    formLayout->addWidget(m_formArea);
    auto *bottom = new QWidget;
    auto *bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addWidget(m_tabs, 1);
    bottomLayout->addWidget(formBox, 0);

    m_vertical = new QSplitter(Qt::Vertical);
    m_vertical->setObjectName(QStringLiteral("split"));
    m_vertical->addWidget(m_panes);
    m_vertical->addWidget(bottom);
    m_vertical->setStretchFactor(0, 3);
    m_vertical->setStretchFactor(1, 2);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(m_vertical, 1);
    layout->addWidget(m_message);
    layout->addWidget(m_lastError);

    connect(m_remotePane, &RemotePane::OpenRequested, this, &RunWindow::OpenRemote);
    connect(m_remotePane, &RemotePane::DownloadRequested, this, &RunWindow::QueueDownload);
    connect(m_remotePane, &RemotePane::NewFolderRequested, this, &RunWindow::RemoteNewFolder);
    connect(m_remotePane, &RemotePane::RenameRequested, this, &RunWindow::RemoteRename);
    connect(m_remotePane, &RemotePane::DeleteRequested, this, &RunWindow::RemoteDelete);
    connect(m_localPane, &LocalPane::UploadRequested, this, &RunWindow::QueueUpload);
    connect(m_queue, &JobQueue::Wanted, this,
        [this] { QTimer::singleShot(0, this, &RunWindow::RunQueue); });
    connect(m_queue, &JobQueue::CancelRunning, this, [this](int id) {
        if (id == m_runningJob)
            DoCancel();
    });
    connect(m_sites, &SitesPane::UseRequested, this, &RunWindow::UseSite);
    connect(m_sites, &SitesPane::Message, this,
        [this](const QString &text, bool failure) { ShowMessage(text, failure); });

    const struct
    {
        QKeySequence keys;
        void (RunWindow::*action)();
    } keys[] = {{QKeySequence(Qt::CTRL | Qt::Key_D), &RunWindow::QueueDownload},
        {QKeySequence(Qt::CTRL | Qt::Key_U), &RunWindow::QueueUpload},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), &RunWindow::RemoteNewFolder}};
    for (const auto &k : keys)
        connect(new QShortcut(k.keys, this), &QShortcut::activated, this, k.action);
    connect(new QShortcut(QKeySequence::Refresh, this), &QShortcut::activated, this,
        [this] { OpenRemote(m_remotePane->Folder()); });
    // Delete and F2 act on the server's entries while the remote list has focus.
    auto *del = new QShortcut(QKeySequence::Delete, m_remotePane->List());
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, &RunWindow::RemoteDelete);
    auto *rename = new QShortcut(QKeySequence(Qt::Key_F2), m_remotePane->List());
    rename->setContext(Qt::WidgetShortcut);
    connect(rename, &QShortcut::activated, this, &RunWindow::RemoteRename);

    // Drops between the panes: the views' own drop handling never runs.
    for (QWidget *view : {static_cast<QWidget *>(m_localPane->View()),
             static_cast<QWidget *>(m_remotePane->List())}) {
        static_cast<QAbstractItemView *>(view)->viewport()->installEventFilter(this);
        static_cast<QAbstractItemView *>(view)->viewport()->setAcceptDrops(true);
    }
    setTabOrder(m_localPane->View(), m_remotePane->PathField());
    setTabOrder(m_remotePane->PathField(), m_remotePane->List());
    setTabOrder(m_remotePane->List(), m_tabs);
    UpdateLive();
    return central;
}

void RunWindow::SetQuestions(Confirmer confirm, Asker ask)
{
    m_confirm = std::move(confirm);
    m_ask = std::move(ask);
}

bool RunWindow::eventFilter(QObject *watched, QEvent *event)
{
    const bool onLocal = watched == m_localPane->View()->viewport();
    const bool onRemote = watched == m_remotePane->List()->viewport();
    if (!onLocal && !onRemote)
        return HostWindow::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return HostWindow::eventFilter(watched, event);
    auto *drop = static_cast<QDropEvent *>(event);
    // Onto the local pane: entries dragged from the server pane. Onto the
    // server pane: local files and folders, from the local pane or a file
    // manager.
    QString folder;
    QList<RemoteItem> entries;
    QStringList paths;
    if (onLocal) {
        RemotePane::ReadDragData(drop->mimeData(), folder, entries);
    } else if (drop->mimeData()->hasUrls()) {
        for (const QUrl &url : drop->mimeData()->urls()) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
    }
    if ((entries.isEmpty() && paths.isEmpty()) || !m_connected || m_busy) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop) {
        // Queued: the drag's own loop ends before anything is walked.
        QTimer::singleShot(0, this, [this, onLocal, folder, entries, paths] {
            if (onLocal)
                QueueDownloadOf(folder, entries);
            else
                QueueUploadOf(paths);
        });
    }
    return true;
}

void RunWindow::UpdateLive()
{
    if (!m_remotePane)
        return;
    m_remotePane->SetLive(m_connected && !m_busy);
    m_localPane->UploadButton()->setEnabled(m_connected && !m_busy);
}

qint16 RunWindow::LastKind()
{
    if (!m_engine || m_engine->metaObject()->indexOfMethod("GetLastErrorKind()") < 0)
        return -1;
    return CallByName<qint16>(m_engine, "GetLastErrorKind()");
}

QString RunWindow::WireName(const QByteArray &bytes) const
{
    // As the engine turns the text back into bytes: UTF-8 once the server
    // offered it (valid UTF-8 only), one byte a character otherwise.
    if (m_utf8Wire) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(bytes);
        if (!decoder.hasError())
            return text;
    }
    return QString::fromLatin1(bytes);
}

QString RunWindow::LoginFolder()
{
    if (m_home.isEmpty() && m_connected) {
        QString reply;
        m_home = Command(QStringLiteral("PWD"), reply) ? QuotedPath(reply) : QString();
        if (!m_home.startsWith(QLatin1Char('/')))
            m_home = QStringLiteral("/");
    }
    return m_home;
}

QString RunWindow::AbsoluteRemoteDir()
{
    const QString typed = m_remoteDir->text().trimmed();
    if (typed.startsWith(QLatin1Char('/')) || !m_connected)
        return typed; // not connected: the engine says so, whatever the folder
    const QString base = !m_remotePane->Folder().isEmpty() ? m_remotePane->Folder() : LoginFolder();
    return typed.isEmpty() ? base : JoinRemote(base, typed);
}

void RunWindow::NoteRefusals()
{
    // The call succeeded: a refusal on its way was of an optional step
    // (OPTS UTF8 ON, EPSV before PASV) and changed nothing.
    for (const QString &reply : std::as_const(m_refusals))
        Log(tr("== Note: \"%1\" refused an optional step; the call succeeded, so it is harmless")
                .arg(reply));
    m_refusals.clear();
}

void RunWindow::AfterConnect()
{
    m_home.clear();
    UpdateLive();
    // Listed from the event loop: a call started before then (a script's next
    // line) goes first and the listing waits for Refresh.
    m_listPending = true;
    QTimer::singleShot(0, this, [this] {
        if (!m_listPending || m_busy || !m_connected)
            return;
        m_listPending = false;
        OpenRemote(QString());
    });
}

bool RunWindow::HasMember(const char *signature) const
{
    return m_engine
        && m_engine->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature)) >= 0;
}

bool RunWindow::FolderCommand(const char *verb, const QString &path, QString &reply)
{
    // The engine's own members where it has them (their failures have
    // kinds); a raw command otherwise.
    const bool make = qstrcmp(verb, "MKD") == 0;
    const char *member = make ? "MakeDirectory(QString&)" : "RemoveDirectory(QString&)";
    if (!HasMember(member))
        return Command(QLatin1String(verb) + QLatin1Char(' ') + path, reply);
    QString folder = path;
    const bool ok = CallByName<bool>(m_engine, member, folder);
    reply = ok                  ? QString()
        : !m_refusals.isEmpty() ? m_refusals.last()
                                : FailureText(QLatin1String(verb));
    return ok;
}

bool RunWindow::Command(const QString &command, QString &reply)
{
    QString line = command;
    reply.clear();
    const bool sent = CallByName<bool>(m_engine, "Execute(QString&,QString&)", line, reply);
    reply = oneLine(reply);
    return sent && reply.startsWith(QLatin1Char('2'));
}

bool RunWindow::ListEntries(
    const QString &folder, QList<ferrow::RemoteEntry> &entries, QString &error)
{
    QString reply;
    if (!Command(QStringLiteral("CWD ") + folder, reply)) {
        error = reply;
        return false;
    }
    if (!m_scratch.isValid()) {
        error = tr("no temporary folder: %1").arg(m_scratch.errorString());
        return false;
    }
    QString path = m_scratch.filePath(QStringLiteral("browse.txt"));
    QFile::remove(path);
    // The machine listing where the server lists MLST among its features.
    bool machine = HasMember("MachineListing(QString&,QString&)")
        && m_features.contains(QStringLiteral("MLST"));
    bool ok = false;
    if (machine) {
        QString here = folder;
        ok = CallByName<bool>(m_engine, "MachineListing(QString&,QString&)", here, path);
    } else {
        ok = CallByName<bool>(m_engine, "DirListing(QString&)", path);
    }
    if (!ok) {
        error = m_refusals.isEmpty()
            ? oneLine(CallByName<QString>(m_engine, "GetLastErrorString()"))
            : m_refusals.last();
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    while (!file.atEnd()) {
        if (entries.size() >= MaxEntries) {
            error = tr("the listing of %1 has more than %2 entries").arg(folder).arg(MaxEntries);
            return false;
        }
        QByteArray line = file.readLine(64 * 1024);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        std::optional<ferrow::RemoteEntry> entry
            = machine ? ferrow::ParseMachineEntry(line) : ferrow::ParseListLine(line, now);
        if (entry)
            entries.append(*entry);
    }
    return true;
}

bool RunWindow::ListFolder(const QString &folder, QList<RemoteItem> &items, QString &error)
{
    QList<ferrow::RemoteEntry> entries;
    if (!ListEntries(folder, entries, error))
        return false;
    int refused = 0;
    for (const ferrow::RemoteEntry &entry : std::as_const(entries)) {
        QString why;
        const trees::NameVerdict verdict = trees::CheckName(entry.name, &why);
        if (verdict == trees::NameVerdict::Refuse) {
            ++refused;
            Log(tr("== Not shown: %1 (%2)").arg(trees::ShownPath(entry.name), why));
        }
        if (verdict != trees::NameVerdict::Take)
            continue;
        RemoteItem item;
        item.name = WireName(entry.name);
        item.bytes = entry.name;
        item.folder = entry.kind == ferrow::EntryKind::Folder;
        item.link = entry.kind == ferrow::EntryKind::Link;
        item.size = entry.size;
        item.modified = entry.modified;
        items.append(item);
    }
    m_remotePane->SetNote(refused == 0
            ? QString()
            : tr("%1 listed names were not shown: they hold a path or a line break").arg(refused));
    return true;
}

trees::Walk RunWindow::WalkRemoteTree(const QString &root)
{
    // The tree library's walk, listing through this window's engine calls.
    class Source : public trees::RemoteSource
    {
    public:
        Source(RunWindow &window, const QString &root)
            : m_window(window)
            , m_root(root)
        { }
        bool list(
            const QByteArray &path, QList<ferrow::RemoteEntry> &entries, QString &why) override
        {
            return m_window.ListEntries(
                path.isEmpty() ? m_root : JoinRemote(m_root, m_window.WireName(path)), entries,
                why);
        }
        QDateTime exactTime(const QByteArray &) override { return QDateTime(); }

    private:
        RunWindow &m_window;
        QString m_root;
    } source(*this, root);
    trees::Walk walk = trees::WalkRemote(source);
    for (const trees::Refusal &r : std::as_const(walk.refused))
        Log(tr("== Left out: %1 (%2)").arg(trees::ShownPath(r.path), r.why));
    return walk;
}

void RunWindow::OpenRemote(const QString &folder)
{
    if (!m_connected) {
        ShowMessage(tr("Connect first: the server pane lists a connected server"), true);
        return;
    }
    m_listPending = false;
    RunCall(tr("Browse"), [this, folder](QString &outcome) {
        const QString target = folder.isEmpty() ? LoginFolder() : folder;
        QList<RemoteItem> items;
        QString error;
        if (!ListFolder(target, items, error)) {
            outcome = tr("Browse failed: %1: %2").arg(target, error);
            return false;
        }
        m_remotePane->Show(target, items);
        outcome = tr("Listed %1 (%2 entries)").arg(target).arg(items.size());
        return true;
    });
}

void RunWindow::RelistRemote()
{
    if (m_connected && !m_busy)
        OpenRemote(m_remotePane->Folder());
}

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
            } else {
                Log(tr("== Left out: the link %1").arg(trees::ShownPath(node.path)));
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

void RunWindow::UseSite(const Site &site)
{
    if (m_busy)
        return;
    if (m_connected)
        DoDisconnect();
    SiteFields {m_host, m_port, m_user, m_password, m_tls, m_passive, m_trusted}.Show(site);
    DoConnect();
    if (m_connected || site.tlsMode != 1)
        return;
    // A new site asks for explicit TLS; a server that refuses AUTH TLS does
    // not offer it, and the site goes on without (nothing was sent in clear).
    const QString command = m_engine->metaObject()->indexOfMethod("GetLastErrorCommand()") >= 0
        ? CallByName<QString>(m_engine, "GetLastErrorCommand()")
        : QString();
    if (LastKind() != KindServerRefusal || !command.startsWith(QLatin1String("AUTH")))
        return;
    Site plain = site;
    plain.tlsMode = 0;
    if (!site.name.isEmpty()) {
        SaveSite(plain);
        m_sites->Reload();
    }
    m_sites->ShowSite(plain);
    ShowMessage(
        tr("The server does not offer TLS: the site is set to TLS None. Connect to the site "
           "again to log in without encryption."),
        true);
}

void RunWindow::SaveLayout()
{
    QSettings settings;
    settings.setValue(QStringLiteral("workbench/geometry"), saveGeometry());
    settings.setValue(QStringLiteral("workbench/panes"), m_panes->saveState());
    settings.setValue(QStringLiteral("workbench/split"), m_vertical->saveState());
}

void RunWindow::RestoreLayout()
{
    QSettings settings;
    if (!restoreGeometry(settings.value(QStringLiteral("workbench/geometry")).toByteArray()))
        resize(1200, 900);
    m_panes->restoreState(settings.value(QStringLiteral("workbench/panes")).toByteArray());
    m_vertical->restoreState(settings.value(QStringLiteral("workbench/split")).toByteArray());
}

} // namespace formhost
