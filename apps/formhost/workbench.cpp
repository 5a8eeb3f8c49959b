// SPDX-License-Identifier: Apache-2.0
// formhost's run mode as a workbench: the local and remote panes, the queue
// and the sites laid out around the form's engine and ProgressDisplay; drops,
// keys, listings and browsing. Every engine call goes through RunCall, one at
// a time, with absolute server paths (transfers.cpp and remotecommands.cpp
// hold the jobs and the server commands).

#include "runwindow.h"

#include "jobqueue.h"
#include "latebound.h"
#include "localpane.h"
#include "remotepane.h"
#include "sites.h"

#include "ferrow/core/listingformats.h"
#include "trees/trees.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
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
