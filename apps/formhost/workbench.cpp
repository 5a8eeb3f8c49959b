// SPDX-License-Identifier: Apache-2.0
// formhost's run mode as a workbench: the quick-connect bar, the local and
// remote panes, the queue and the sites laid out around the form's engine and
// ProgressDisplay; drops, keys, listings and browsing. The workbench has
// sessions of its own (SiteConnection): one browses, the others transfer, and
// every operation is a job that calls back, with absolute server paths
// (workbenchconnection.cpp holds the connection, transfers.cpp and
// remotecommands.cpp the jobs and the server commands).

#include "runwindow.h"

#include "focuscombo.h"
#include "jobqueue.h"
#include "latebound.h"
#include "localpane.h"
#include "remotepane.h"
#include "siteconnection.h"
#include "sites.h"

#include "ferrow/core/session.h"

#include "ferrow/core/listingformats.h"
#include "trees/trees.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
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

// The folder a 257 reply names: between its first and last quote, a
// doubled quote standing for one.
QString QuotedPath(const QString &reply)
{
    // Without two quotes there is no name to take. The empty result fails the callers' test for a
    // leading slash, and they settle on "/".
    if (reply.count(QLatin1Char('"')) < 2)
        return QString();
    // Splitting at the quotes, field 1 to the last but one is kept with its inner quotes: 257
    // "/a""b" ok gives /a""b, which the replacement turns into /a"b.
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

QWidget *RunWindow::BuildQuickBar()
{
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("quickbar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto edit = [](const char *name, const QString &hint, int width) {
        auto *e = new QLineEdit;
        e->setObjectName(QString::fromLatin1(name));
        e->setPlaceholderText(hint);
        // A width of 0 sets no limit: only the host field passes it, and it also takes a larger
        // stretch in the row below.
        if (width > 0)
            e->setMaximumWidth(width);
        return e;
    };
    m_qcHost = edit("qchost", tr("host"), 0);
    // The 21 is only a placeholder; an untouched port field still reads as empty text.
    m_qcPort = edit("qcport", tr("21"), 70);
    m_qcUser = edit("qcuser", tr("user"), 160);
    m_qcPassword = edit("qcpassword", tr("password"), 160);
    m_qcPassword->setEchoMode(QLineEdit::Password);
    m_qcTls = new FocusCombo;
    m_qcTls->setObjectName(QStringLiteral("qctls"));
    m_qcTls->addItems({tr("No TLS"), tr("Explicit TLS"), tr("Implicit TLS")});
    // Selects by position in the list just added, so reordering the items changes which mode a new
    // connection starts with.
    m_qcTls->setCurrentIndex(1);
    m_qcTls->setToolTip(tr("A new connection asks for explicit TLS"));
    auto *go = new QPushButton(tr("Co&nnect"));
    go->setObjectName(QStringLiteral("QuickConnect"));
    go->setToolTip(tr("Connect the workbench to this server (Enter in the bar)"));
    auto *stop = new QPushButton(tr("Disconnect"));
    stop->setObjectName(QStringLiteral("QuickDisconnect"));
    connect(go, &QPushButton::clicked, this, &RunWindow::QuickConnect);
    connect(stop, &QPushButton::clicked, this, &RunWindow::QuickDisconnect);
    for (QLineEdit *e : {m_qcHost, m_qcPort, m_qcUser, m_qcPassword})
        connect(e, &QLineEdit::returnPressed, this, &RunWindow::QuickConnect);
    m_linkState = new QLabel;
    m_linkState->setObjectName(QStringLiteral("linkstate"));
    // Plain text keeps anything that looks like markup in a state text from being rendered.
    m_linkState->setTextFormat(Qt::PlainText);
    // With its width hint ignored, a long state text cannot widen the window; the minimum width
    // keeps the label visible all the same.
    m_linkState->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_linkState->setMinimumWidth(160);
    row->addWidget(new QLabel(tr("Host:")));
    row->addWidget(m_qcHost, 2);
    row->addWidget(new QLabel(tr("Port:")));
    row->addWidget(m_qcPort);
    row->addWidget(new QLabel(tr("User:")));
    row->addWidget(m_qcUser, 1);
    row->addWidget(new QLabel(tr("Password:")));
    row->addWidget(m_qcPassword, 1);
    row->addWidget(m_qcTls);
    row->addWidget(go);
    row->addWidget(stop);
    row->addWidget(m_linkState, 2);
    return bar;
}

// Builds the panes and tabs, wires their signals to this window and returns the central widget for
// the caller to install. The log, form area, message line and last-error line must exist already,
// since they are only placed here, and connection moves into a scroll area that takes ownership of
// it.
QWidget *RunWindow::BuildWorkbench(QWidget *connection)
{
    m_remotePane = new RemotePane;
    m_localPane = new LocalPane;
    m_queue = new JobQueue;
    m_sites = new SitesPane;
    // These four callbacks are the default way to ask the user. SetQuestions can replace the first
    // two later, so code that needs an answer should go through the members rather than open a
    // dialog itself.
    m_confirm = [this](const QString &question) {
        return QMessageBox::question(this, tr("formhost"), question) == QMessageBox::Yes;
    };
    m_ask = [this](const QString &question, const QString &initial) {
        bool ok = false;
        const QString text = QInputDialog::getText(
            this, tr("formhost"), question, QLineEdit::Normal, initial, &ok);
        // Cancelling gives a null string, which isEmpty() does not tell apart from an accepted
        // empty answer.
        return ok ? text : QString();
    };
    m_chooseOverwrite
        = [this](const OverwriteQuestion &question) { return AskOverwrite(this, question); };
    m_chooseCertificate
        = [this](const CertificateQuestion &question) { return AskCertificate(this, question); };

    m_panes = new QSplitter(Qt::Horizontal);
    m_panes->setObjectName(QStringLiteral("panes"));
    m_panes->addWidget(m_localPane);
    m_panes->addWidget(m_remotePane);

    auto *scroll = new QScrollArea;
    scroll->setWidget(connection);
    scroll->setWidgetResizable(true);
    m_copyLog = new QPushButton(tr("Copy log"));
    m_copyLog->setObjectName(QStringLiteral("CopyLog"));
    m_copyLog->setToolTip(tr("Copy the whole server conversation to the clipboard"));
    connect(m_copyLog, &QPushButton::clicked, this,
        [this] { QApplication::clipboard()->setText(m_log->toPlainText()); });
    auto *logBox = new QWidget;
    auto *logLayout = new QVBoxLayout(logBox);
    logLayout->setContentsMargins(0, 0, 0, 0);
    auto *logTop = new QHBoxLayout;
    logTop->addWidget(new QLabel(tr("Server conversation, in wire order:")), 1);
    logTop->addWidget(m_copyLog);
    logLayout->addLayout(logTop);
    logLayout->addWidget(m_log, 1);
    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->addTab(m_queue, tr("&Queue"));
    m_tabs->addTab(scroll, tr("Form &controls"));
    m_tabs->addTab(m_sites, tr("&Sites"));
    m_tabs->addTab(logBox, tr("&Log"));

    auto *formBox = new QGroupBox(tr("Form"));
    auto *formLayout = new QVBoxLayout(formBox);
    formLayout->addWidget(m_formArea);
    // The form scrolls rather than take the panes' height on a small screen.
    auto *formScroll = new QScrollArea;
    formScroll->setObjectName(QStringLiteral("formscroll"));
    formScroll->setWidget(formBox);
    formScroll->setWidgetResizable(true);
    formScroll->setFrameShape(QFrame::NoFrame);
    // Measured after the form area was added, so the hint covers the form as it is now; a form
    // that grows wider later scrolls sideways.
    formScroll->setMinimumWidth(formBox->sizeHint().width() + 24);
    formScroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto *bottom = new QWidget;
    auto *bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    bottomLayout->addWidget(m_tabs, 1);
    bottomLayout->addWidget(formScroll, 0);
    m_tabs->setMinimumHeight(120);

    m_vertical = new QSplitter(Qt::Vertical);
    m_vertical->setObjectName(QStringLiteral("split"));
    m_vertical->addWidget(m_panes);
    m_vertical->addWidget(bottom);
    m_vertical->setStretchFactor(0, 3);
    m_vertical->setStretchFactor(1, 2);

    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(BuildQuickBar());
    layout->addWidget(m_vertical, 1);
    layout->addWidget(m_message);
    layout->addWidget(m_lastError);

    connect(m_remotePane, &RemotePane::OpenRequested, this, &RunWindow::OpenRemote);
    connect(m_remotePane, &RemotePane::OpenItemRequested, this, [this](const RemoteItem &item) {
        // Built from the entry's raw bytes and not from its shown name, so a name displayed
        // through a fallback decoding still leads to the right folder.
        OpenRemote(JoinRemote(m_remotePane->Folder(), WireText(item.bytes)));
    });
    connect(m_remotePane, &RemotePane::OpenTypedRequested, this, [this](const QString &typed) {
        // A typed path: its parts as the folder's names are written.
        QString path
            = typed.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : m_remotePane->Folder();
        // Empty parts are skipped, so /a//b/ opens /a/b, a lone slash opens the root, and empty
        // input lists the current folder again.
        for (const QString &part : typed.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            const std::optional<QByteArray> bytes = TypedBytes(part);
            // One part that cannot be encoded drops the whole path: nothing is sent and the pane
            // stays where it is.
            if (!bytes) {
                ShowMessage(
                    tr("\"%1\" cannot be written in this server's encoding").arg(part), true);
                return;
            }
            // Parent steps are resolved here and not left to the server: from /pub/in, typing ../x
            // goes to the parent /pub and then to /pub/x.
            path = part == QLatin1String("..") ? RemoteParent(path)
                                               : JoinRemote(path, WireText(*bytes));
        }
        OpenRemote(path);
    });
    connect(m_remotePane, &RemotePane::DownloadRequested, this, &RunWindow::QueueDownload);
    connect(m_remotePane, &RemotePane::NewFolderRequested, this, &RunWindow::RemoteNewFolder);
    connect(m_remotePane, &RemotePane::RenameRequested, this, &RunWindow::RemoteRename);
    connect(m_remotePane, &RemotePane::DeleteRequested, this, &RunWindow::RemoteDelete);
    connect(m_localPane, &LocalPane::UploadRequested, this, &RunWindow::QueueUpload);
    connect(m_localPane, &LocalPane::Message, this, [this](const QString &text, bool failure) {
        // A local command is the last action as well.
        ShowMessage(text, failure);
        SetMessageLine(m_lastError,
            failure ? ShownText(tr("Last error: %1").arg(text)) : tr("Last error: 0 "));
    });
    m_localPane->SetQuestions(m_confirm, m_ask);
    // The zero timer lets the queue finish the call that emitted the signal before RunQueue starts
    // to work on it.
    connect(m_queue, &JobQueue::Wanted, this,
        [this] { QTimer::singleShot(0, this, &RunWindow::RunQueue); });
    connect(m_queue, &JobQueue::CancelRunning, this, [this](int id) {
        for (Slot &slot : m_slots) {
            if (slot.jobId != id)
                continue;
            // Set before abort(), so that anything the abort sets off already sees the wish to
            // cancel. A slot that has no job at this moment keeps just the flag.
            slot.cancelWanted = true;
            if (slot.job)
                slot.job->abort();
        }
    });
    connect(m_sites, &SitesPane::UseRequested, this, &RunWindow::UseSite);
    connect(m_sites, &SitesPane::Message, this,
        [this](const QString &text, bool failure) { ShowMessage(text, failure); });

    // One key for one action (the table in docs/formhost.md).
    const struct
    {
        QKeySequence keys;
        void (RunWindow::*action)();
    } keys[] = {{QKeySequence(Qt::CTRL | Qt::Key_D), &RunWindow::QueueDownload},
        {QKeySequence(Qt::CTRL | Qt::Key_U), &RunWindow::QueueUpload},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), &RunWindow::RemoteNewFolder}};
    for (const auto &k : keys) {
        auto *shortcut = new QShortcut(k.keys, this);
        // Ahead of any widget's own binding of the same keys.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, k.action);
    }
    // Refreshes both sides. Without a connection OpenRemote only shows its message, and the local
    // pane is still read again.
    connect(new QShortcut(QKeySequence::Refresh, this), &QShortcut::activated, this, [this] {
        OpenRemote(m_remotePane->Folder());
        m_localPane->Refresh();
    });
    // Delete and F2 act on the server's entries while the remote list has
    // focus. The Delete key itself: the platform's Delete sequence holds
    // Ctrl+D under some key bindings, which would take Download's key.
    auto *del = new QShortcut(QKeySequence(Qt::Key_Delete), m_remotePane->List());
    // Widget context limits the key to the list itself, so Delete in the path field or another
    // edit keeps its usual meaning. F2 below is bound the same way.
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, &RunWindow::RemoteDelete);
    auto *rename = new QShortcut(QKeySequence(Qt::Key_F2), m_remotePane->List());
    rename->setContext(Qt::WidgetShortcut);
    connect(rename, &QShortcut::activated, this, &RunWindow::RemoteRename);

    // Drops between the panes: the views' own drop handling never runs.
    for (QWidget *view : {static_cast<QWidget *>(m_localPane->View()),
             static_cast<QWidget *>(m_remotePane->List())}) {
        // Item views receive drag events on their viewport, not on the view, so the filter belongs
        // there; eventFilter compares against these same two viewports.
        static_cast<QAbstractItemView *>(view)->viewport()->installEventFilter(this);
        static_cast<QAbstractItemView *>(view)->viewport()->setAcceptDrops(true);
    }
    // Tab order can only be set between widgets of one window, so this has to follow the layout
    // code that brought them all under central.
    setTabOrder(m_localPane->View(), m_remotePane->PathField());
    setTabOrder(m_remotePane->PathField(), m_remotePane->List());
    setTabOrder(m_remotePane->List(), m_tabs);
    UpdateLive();
    ShowLinkState();
    return central;
}

// Replaces the two dialogs for this window and the local pane together, so both ask in the same
// way. Call it after BuildWorkbench, which creates the local pane and would otherwise overwrite
// these callbacks with its own.
void RunWindow::SetQuestions(Confirmer confirm, Asker ask)
{
    m_confirm = std::move(confirm);
    m_ask = std::move(ask);
    m_localPane->SetQuestions(m_confirm, m_ask);
}

// Takes over drag enter, move and drop on the two viewports and leaves every other event to the
// base class. Returning true, for a refused drag as well, is what keeps the views from handling
// these events themselves.
bool RunWindow::eventFilter(QObject *watched, QEvent *event)
{
    const bool onLocal = watched == m_localPane->View()->viewport();
    const bool onRemote = watched == m_remotePane->List()->viewport();
    if (!onLocal && !onRemote)
        return HostWindow::eventFilter(watched, event);
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return HostWindow::eventFilter(watched, event);
    // Drag enter and drag move events derive from QDropEvent, so this cast holds for all three
    // types let through above.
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
        // Web addresses and other non-local URLs are skipped; a mixed drop goes ahead with its
        // local files alone, and one without any is refused below.
        for (const QUrl &url : drop->mimeData()->urls()) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
    }
    // Checked on each enter and move as well as on the drop, so the cursor shows a refusal early
    // and a connection lost during the drag still stops the drop.
    if ((entries.isEmpty() && paths.isEmpty()) || !Usable()) {
        drop->ignore();
        return true;
    }
    // Forces a copy even where the source proposes a move; a file manager told that a move took
    // place might delete its originals.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop) {
        // Queued: the drag's own loop ends before anything is walked.
        QTimer::singleShot(0, this, [this, onLocal, folder, entries, paths] {
            // Works on copies held by the lambda, because the drag's mime data may be gone by the
            // time the timer fires.
            if (onLocal)
                QueueDownloadOf(folder, entries);
            else
                QueueUploadOf(paths);
        });
    }
    return true;
}

// Enables the remote pane and the upload button according to the link. It may be called before the
// workbench is built, hence the check for the pane.
void RunWindow::UpdateLive()
{
    if (!m_remotePane)
        return;
    // A connection that was lost stays usable: the next action tries again.
    const bool live = m_link && (m_linkUp || m_linkLost);
    m_remotePane->SetLive(live);
    m_localPane->UploadButton()->setEnabled(live);
}

// Returns -1 when there is no engine or its class lacks the method. The lookup by signature comes
// first so that CallByName is never tried on an engine without it.
qint16 RunWindow::LastKind()
{
    if (!m_engine || m_engine->metaObject()->indexOfMethod("GetLastErrorKind()") < 0)
        return -1;
    return CallByName<qint16>(m_engine, "GetLastErrorKind()");
}

// Asks the form's engine for its folder once and keeps the answer in m_home, so later calls send
// nothing. A failed or unusable reply is kept as "/". While not connected and with nothing cached,
// the result is empty. The workbench's own session keeps its login folder apart, in m_remoteHome.
QString RunWindow::LoginFolder()
{
    if (m_home.isEmpty() && m_connected) {
        QString line = QStringLiteral("PWD"), reply;
        CallByName<bool>(m_engine, "Execute(QString&,QString&)", line, reply);
        m_home = QuotedPath(OneLine(reply));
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
    // With a login folder of /home/u, an empty field means /home/u and "in" means /home/u/in.
    return typed.isEmpty() ? LoginFolder() : JoinRemote(LoginFolder(), typed);
}

void RunWindow::NoteRefusals()
{
    // The call succeeded: a refusal on its way was of an optional step
    // (OPTS UTF8 ON, EPSV before PASV) and changed nothing.
    for (const QString &reply : std::as_const(m_refusals))
        Log(tr("== Note: \"%1\" refused an optional step; the call succeeded, so it is harmless")
                .arg(reply));
    // Emptied so that each refusal is noted once and is not counted against the next call.
    m_refusals.clear();
}

// ---- Names

QString RunWindow::ShownName(const QByteArray &bytes) const
{
    // A site set to Latin-1 is never tested for UTF-8: the bytes C3 A9 show as two characters
    // there, and as é on any other setting.
    if (m_site.names == Site::Names::Latin1)
        return QString::fromLatin1(bytes);
    // Stateless makes a sequence cut off at the end count as an error instead of waiting for more
    // input. A lone E9 therefore falls back to Latin-1 and shows as é.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return decoder.hasError() ? QString::fromLatin1(bytes) : text;
}

// Gives the string to put in a command so that the session sends these bytes; it is not meant for
// display, which is ShownName's task. In the Latin-1 case every byte becomes one character, so C3
// A9 is two characters here and goes out as the same two bytes.
QString RunWindow::WireText(const QByteArray &bytes) const
{
    // As the session turns text back into bytes.
    if (m_link && m_link->Browser()->usesUtf8Names())
        return QString::fromUtf8(bytes);
    return QString::fromLatin1(bytes);
}

// The inverse of WireText. Both must test the same condition, or a path built by one would be read
// back as different bytes by the other.
QByteArray RunWindow::WireBytes(const QString &wire) const
{
    if (m_link && m_link->Browser()->usesUtf8Names())
        return wire.toUtf8();
    return wire.toLatin1();
}

// Encodes what the user typed, returning nothing if it cannot be written. The site's setting
// decides first, then a session that uses UTF-8, then the last listing. For é the result is E9 or
// C3 A9; the euro sign, U+20AC, has no Latin-1 form and is refused there.
std::optional<QByteArray> RunWindow::TypedBytes(const QString &typed) const
{
    auto latin1 = [&typed]() -> std::optional<QByteArray> {
        for (const QChar c : typed) {
            if (c.unicode() > 0xff)
                return std::nullopt;
        }
        return typed.toLatin1();
    };
    if (m_site.names == Site::Names::Latin1)
        return latin1();
    if (m_site.names == Site::Names::Utf8 || (m_link && m_link->Browser()->usesUtf8Names()))
        return typed.toUtf8();
    // Auto on a server that names no encoding: as this folder's names came.
    return m_folderLatin1 ? latin1() : std::optional<QByteArray>(typed.toUtf8());
}

// Turns a listing into the pane's items, leaving out names that CheckName does not take. Refused
// names are counted and logged, while any other verdict short of Take is passed over silently. It
// also records in m_folderLatin1 how the names were encoded, which TypedBytes relies on.
QList<RemoteItem> RunWindow::ItemsOf(const QList<ferrow::RemoteEntry> &entries, int *refused)
{
    QList<RemoteItem> items;
    bool latin1 = false;
    *refused = 0;
    for (const ferrow::RemoteEntry &entry : entries) {
        // The limit counts items taken, not entries looked at; whatever follows once it is reached
        // is left out.
        if (items.size() >= MaxEntries)
            break;
        QString why;
        const trees::NameVerdict verdict = trees::CheckName(entry.name, &why);
        if (verdict == trees::NameVerdict::Refuse) {
            ++*refused;
            Log(tr("== Not shown: %1 (%2)").arg(trees::ShownPath(entry.name), why));
        }
        if (verdict != trees::NameVerdict::Take)
            continue;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(entry.name); // decoded here: the decoder is lazy
        // One taken name that is not valid UTF-8 marks the whole folder as Latin-1. Names skipped
        // above have no say.
        latin1 = latin1 || decoder.hasError();
        RemoteItem item;
        // The name is for the eye only; the bytes are what later commands must be built from.
        item.name = ShownName(entry.name);
        item.bytes = entry.name;
        item.folder = entry.kind == ferrow::EntryKind::Folder;
        item.link = entry.kind == ferrow::EntryKind::Link;
        item.size = entry.size;
        item.modified = entry.modified;
        items.append(item);
    }
    // Set anew by each call, so an empty or purely ASCII folder returns to UTF-8 for typed names.
    m_folderLatin1 = latin1;
    return items;
}

// ---- Browsing

void RunWindow::OpenRemote(const QString &folder)
{
    OpenRemoteFolder(folder, false);
}

// Lists a folder, given as wire text, on the browsing session; an empty one means the login
// folder. The work is handed to Browse as a function that starts the job and another that takes
// its result. Quiet suppresses only the success message: a refusal is shown either way.
void RunWindow::OpenRemoteFolder(const QString &folder, bool quiet)
{
    if (!m_link) {
        ShowMessage(tr("Connect first: the server pane lists a connected server"), true);
        return;
    }
    if (folder.isEmpty()) {
        // The login folder first (PWD), then its listing.
        Browse([](ferrow::Session &s) { return s.raw(QStringLiteral("PWD")); },
            [this, quiet](ferrow::Job *job) {
                QString home = job->result().ok() ? QuotedPath(OneLine(job->text())) : QString();
                if (!home.startsWith(QLatin1Char('/')))
                    home = QStringLiteral("/");
                m_remoteHome = home;
                // The folder is now at least "/", so this second call cannot come back to the PWD
                // branch.
                OpenRemoteFolder(home, quiet);
            });
        return;
    }
    // Copied so that the starting function holds the setting as it was when the listing was asked
    // for.
    const bool machine = m_machineListing;
    Browse(
        [folder, machine](
            ferrow::Session &s) { return machine ? s.machineList(folder) : s.listFolder(folder); },
        [this, folder, quiet](ferrow::Job *job) {
            // From wire text back to the server's bytes, then to display text: the folder itself
            // may be unreadable as it stands.
            const QString shown = ShownName(WireBytes(folder));
            // On a refusal the pane is not touched, so it keeps the folder and entries it showed
            // before.
            if (!job->result().ok()) {
                ShowRefusal(tr("Browse %1").arg(shown), job->result());
                return;
            }
            int refused = 0;
            const QList<RemoteItem> items = ItemsOf(job->remoteEntries(), &refused);
            m_remotePane->Show(folder, shown, items);
            // An empty note also clears the one left by an earlier listing.
            m_remotePane->SetNote(refused == 0
                    ? QString()
                    : tr("%1 listed names were not shown: they hold a path or a line break")
                          .arg(refused));
            if (!quiet)
                ShowOutcome(
                    tr("Listed %1 (%2 entries)").arg(shown).arg(items.size()), job->result());
        });
}

// Reads the shown folder again without a success message, leaving the line as it was. The check
// for an empty folder matters, since OpenRemoteFolder would take that as a request for the login
// folder.
void RunWindow::RelistRemote()
{
    if (LinkUp() && !m_remotePane->Folder().isEmpty())
        OpenRemoteFolder(m_remotePane->Folder(), true);
}

// Needs a connected m_link, which is dereferenced unchecked. Because window events run during the
// walk, the user can act meanwhile, so callers should not rely on state they read before the call.
// Refused paths are logged and the rest of the walk is still returned.
trees::Walk RunWindow::WalkRemoteTree(const QString &root)
{
    // The tree library's walk on the browsing session: each listing is a job
    // awaited with the window's events running.
    trees::SessionSource source(*m_link->Browser(), root);
    trees::Walk walk = trees::WalkRemote(source);
    for (const trees::Refusal &r : std::as_const(walk.refused))
        Log(tr("== Left out: %1 (%2)").arg(trees::ShownPath(r.path), r.why));
    return walk;
}

void RunWindow::UseSite(const Site &site)
{
    ConnectSite(site);
}

void RunWindow::PauseQueue(bool paused)
{
    m_queue->SetPaused(paused);
}

// The three keys must match those in RestoreLayout.
void RunWindow::SaveLayout()
{
    QSettings settings;
    settings.setValue(QStringLiteral("workbench/geometry"), saveGeometry());
    settings.setValue(QStringLiteral("workbench/panes"), m_panes->saveState());
    settings.setValue(QStringLiteral("workbench/split"), m_vertical->saveState());
}

// On a first run nothing is stored and the restore calls report failure; the window size and the
// vertical split then get defaults, while the side-by-side panes keep the splitter's own division.
void RunWindow::RestoreLayout()
{
    QSettings settings;
    if (!restoreGeometry(settings.value(QStringLiteral("workbench/geometry")).toByteArray()))
        FitToScreen();
    m_panes->restoreState(settings.value(QStringLiteral("workbench/panes")).toByteArray());
    // The splitter treats sizes that do not add up to its height as weights, so these give the
    // panes 65 percent and the lower part 35.
    if (!m_vertical->restoreState(settings.value(QStringLiteral("workbench/split")).toByteArray()))
        m_vertical->setSizes({6500, 3500});
}

void RunWindow::FitToScreen()
{
    // Most of the screen, never more: the panes take the height.
    const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1366, 768);
    // A 1920 by 1040 area gives 1200 by 900; the fallback of 1366 by 768 gives 1200 by 768.
    resize(qMin(1200, area.width()), qMin(900, area.height()));
}

void RunWindow::SaveQueue()
{
    // Stored as one string of compact JSON, the form RestoreQueue reads back.
    QSettings().setValue(QStringLiteral("workbench/queue"),
        QString::fromUtf8(QJsonDocument(m_queue->ToJson()).toJson(QJsonDocument::Compact)));
}

void RunWindow::RestoreQueue()
{
    const QByteArray stored
        = QSettings().value(QStringLiteral("workbench/queue")).toString().toUtf8();
    // With nothing stored the queue is left alone. Text that does not parse yields an empty array,
    // so Restore is then called with no jobs.
    if (!stored.isEmpty())
        m_queue->Restore(QJsonDocument::fromJson(stored).array());
}

} // namespace formhost
