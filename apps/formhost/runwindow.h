// SPDX-License-Identifier: Apache-2.0
// formhost's run-mode window.

#pragma once

#include "hostwindow.h"

#include "ferrow/core/listingformats.h"
#include "ferrow/engine.h"
#include "trees/trees.h"

#include <QTemporaryDir>

#include <functional>

class QCheckBox;
class QComboBox;
class QSplitter;
class QTabWidget;

namespace formhost {

constexpr qint16 KindNone = qint16(ferrow::FailureKind::None);
constexpr qint16 KindCancelled = qint16(ferrow::FailureKind::Cancelled);
constexpr qint16 KindServerRefusal = qint16(ferrow::FailureKind::ServerRefusal);

class JobQueue;
class LocalPane;
class RemotePane;
class SitesPane;
struct Job;
struct RemoteItem;
struct Site;

// Run mode: an engine and a ProgressDisplay on the form, driven from the
// host's own fields and buttons. Every engine call pumps the event loop, so
// the window stays live during it; while one runs, every button but Cancel
// is disabled, so the only click that can run inside the wait is Cancel.
class RunWindow : public HostWindow
{
    Q_OBJECT
public:
    explicit RunWindow(ComponentLibraries &libraries);

    // Places the built-in form: one engine and one ProgressDisplay.
    void UseDefaultForm();
    // Connects the window to the form's engine and panel (placing any that
    // is missing) and fills the fields from the engine.
    void Attach();

    // The workbench's questions: a yes/no confirmation, and a name (empty
    // when the user declines). Dialogs by default; tests answer them.
    using Confirmer = std::function<bool(const QString &question)>;
    using Asker = std::function<QString(const QString &question, const QString &initial)>;
    void SetQuestions(Confirmer confirm, Asker ask);

    RemotePane *Remote() const { return m_remotePane; }
    LocalPane *Local() const { return m_localPane; }
    JobQueue *Queue() const { return m_queue; }
    SitesPane *Sites() const { return m_sites; }
    bool Busy() const { return m_busy; }
    bool QueueRunning() const { return m_queueRunning; }

    // Workbench actions, behind their buttons, keys and drops.
    void OpenRemote(const QString &folder);
    void QueueDownload();
    void QueueUpload();
    // The same for entries of a server folder, and for local paths (what a
    // drop between the panes carries).
    void QueueDownloadOf(const QString &folder, const QList<RemoteItem> &picked);
    void QueueUploadOf(const QStringList &picked);
    void RemoteNewFolder();
    void RemoteRename();
    void RemoteDelete();
    void UseSite(const Site &site);

public slots:
    // The engine's events, connected by name.
    void onReceiveProgress(qint32 BytesToGet, qint32 &BytesGot);
    void onSendProgress(qint32 &BytesSent, qint32 &BytesTotal);
    void onServerResponse(QString &Response);
    void onCommandSentToServer(QString &CommandSent);

protected:
    host::Control *PropertyTarget() const override { return m_engine; }
    bool ScriptCommand(const QString &verb, const QString &rest) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Feed { None, Receive, Send };
    // Runs one engine call with the window guarded; the call gives the text
    // of its outcome and whether it failed.
    // True when the call ran and succeeded.
    bool RunCall(const QString &what, const std::function<bool(QString &)> &call);
    void SetBusy(bool busy);
    void ShowLastError();
    bool WriteConnectionFields();
    void StartFeed(Feed feed, const QString &from, const QString &to);
    // Get (Receive) or Put (Send) of the remote file and the local one.
    void Transfer(Feed feed);
    void FeedPanel(qint32 total, qint32 done);
    QString FailureText(const QString &call);
    // Inside a call: the remote directory field as an absolute path; an
    // empty or relative one is taken in the remote pane's folder (the login
    // folder before anything is listed), never in an earlier call's.
    QString AbsoluteRemoteDir();
    // A listed name as text that the engine sends back as the same bytes.
    QString WireName(const QByteArray &bytes) const;
    // Inside a call: the login folder (PWD, asked once per connection).
    QString LoginFolder();
    // The engine's FailureKind of the last call; -1 when it cannot tell.
    qint16 LastKind();

    // The workbench (workbench.cpp).
    QWidget *BuildWorkbench(QWidget *connection);
    void AfterConnect();
    // Inside a call: raw command judged by its reply's first digit.
    bool Command(const QString &command, QString &reply);
    bool HasMember(const char *signature) const;
    // Inside a call: MKD or RMD of an absolute path.
    bool FolderCommand(const char *verb, const QString &path, QString &reply);
    bool ListEntries(const QString &folder, QList<ferrow::RemoteEntry> &entries, QString &error);
    bool ListFolder(const QString &folder, QList<RemoteItem> &items, QString &error);
    // Inside a call: the tree under a remote folder, by the tree library.
    trees::Walk WalkRemoteTree(const QString &root);
    bool DeleteRemoteTree(const QString &root, const trees::Walk &walk, QString &error);
    void RunQueue();
    void RunJob(int id);
    void RelistRemote();
    void NoteRefusals();
    void SaveLayout();
    void RestoreLayout();
    void UpdateLive();

    void DoConnect();
    void DoDisconnect();
    void DoGet();
    void DoPut();
    void DoList();
    void DoSize();
    void DoDelete();
    void DoRename();
    void DoExecute();
    void DoCancel();

    host::Control *m_engine = nullptr;
    host::Control *m_display = nullptr;
    QLineEdit *m_host, *m_port, *m_user, *m_password, *m_remoteDir, *m_remoteFile, *m_localFile,
        *m_newName, *m_command;
    QCheckBox *m_ascii;
    QCheckBox *m_passive; // bound to the engine's PassiveMode
    QComboBox *m_tls; // TlsMode: none, explicit, implicit
    QLineEdit *m_trusted; // TrustedCertificates
    QCheckBox *m_ignoreCertificates; // IgnoreCertificateErrors
    QLabel *m_lastError;
    QList<QPushButton *> m_buttons; // all but Cancel
    QPushButton *m_cancel;
    QTemporaryDir m_scratch;
    bool m_busy = false;
    bool m_closeWanted = false;
    Feed m_feed = Feed::None;
    bool m_feedBegun = false;
    bool m_cancelOnProgress = false;
    bool m_storeFailureShown = false; // the warning of a settings store that cannot be written

    RemotePane *m_remotePane = nullptr;
    LocalPane *m_localPane = nullptr;
    JobQueue *m_queue = nullptr;
    SitesPane *m_sites = nullptr;
    QSplitter *m_panes = nullptr;
    QSplitter *m_vertical = nullptr;
    QTabWidget *m_tabs = nullptr;
    Confirmer m_confirm;
    Asker m_ask;
    QString m_home; // the login folder, absolute; empty while not connected
    bool m_connected = false;
    bool m_utf8Wire = false; // the server's features name UTF8
    QStringList m_features; // the server's feature lines, read after Connect
    bool m_queueRunning = false;
    bool m_listPending = false;
    bool m_siteConnect = false; // the running Connect came from a site
    int m_runningJob = 0;
    bool m_ranCall = false; // the last-error line describes a call of this window
    QStringList m_refusals; // 4xx/5xx replies during the running call
};

} // namespace formhost
