// SPDX-License-Identifier: Apache-2.0
// formhost's run-mode window.

#pragma once

#include "hostwindow.h"
#include "siteconnection.h"
#include "sites.h"

#include "ferrow/core/job.h"
#include "ferrow/core/listingformats.h"
#include "ferrow/engine.h"
#include "trees/trees.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QPlainTextEdit;
class QSplitter;
class QTabWidget;

namespace ferrow {
class Session;
}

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

// What a transfer onto an existing file does.
enum class OverwriteChoice { Overwrite, OverwriteIfNewer, Resume, Rename, Skip };

// The question the overwrite dialog asks about one job.
struct OverwriteQuestion
{
    bool upload = false;
    QString source, target; // as shown
    qint64 sourceSize = -1, targetSize = -1;
    QDateTime sourceTime, targetTime; // UTC; invalid when not known
    bool canResume = false; // the target is this queue's own partial file
};

struct OverwriteAnswer
{
    OverwriteChoice choice = OverwriteChoice::Skip;
    bool applyToAll = false; // to every later question of this queue
};

// A server certificate that failed verification, as the certificate
// dialog shows it.
struct CertificateQuestion
{
    QString host;
    QString subject;
    QString issuer; // empty when it could not be read
    QDateTime validFrom, validTo; // UTC; invalid when not read
    QString fingerprint; // SHA-256, hex pairs separated by colons
    QString reason; // why it failed verification
    QString previous; // the fingerprint trusted for this site before, if any
};

// The certificate dialog (modal): true to trust it for this site.
bool AskCertificate(QWidget *parent, const CertificateQuestion &question);

// The overwrite dialog (modal).
OverwriteAnswer AskOverwrite(QWidget *parent, const OverwriteQuestion &question);

// A line as the log shows it: without its trailing line ends.
inline QString OneLine(QString text)
{
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

// Run mode: an engine and a ProgressDisplay on the form, driven from the
// host's own fields and buttons (the Connection tab), and around them the
// workbench, which browses and transfers on sessions of its own. Every engine
// call pumps the event loop, so the window stays live during it; while one
// runs, the Connection tab's buttons but Cancel are disabled. The workbench
// never waits: each of its operations is a job that calls back.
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
    // The overwrite dialog's answer; a dialog by default, tests answer it.
    using OverwriteChooser = std::function<OverwriteAnswer(const OverwriteQuestion &)>;
    void SetOverwriteChooser(OverwriteChooser choose) { m_chooseOverwrite = std::move(choose); }
    // The certificate dialog's answer; a dialog by default, tests answer it.
    using CertificateChooser = std::function<bool(const CertificateQuestion &)>;
    void SetCertificateChooser(CertificateChooser choose)
    {
        m_chooseCertificate = std::move(choose);
    }

    RemotePane *Remote() const { return m_remotePane; }
    LocalPane *Local() const { return m_localPane; }
    JobQueue *Queue() const { return m_queue; }
    SitesPane *Sites() const { return m_sites; }
    // An engine call, a walk or a browsing operation is under way.
    bool Busy() const { return m_busy || m_walking || m_browsing > 0; }
    // A transfer runs, or a job waits for its start.
    bool QueueRunning() const;
    // The workbench's sessions are logged in.
    bool LinkUp() const { return m_link && m_linkUp; }
    // Logged in, or lost and to be connected again by the next action.
    bool Usable() const { return m_link && (m_linkUp || m_linkLost); }
    SiteConnection *Link() const { return m_link; }

    // The quick-connect bar's site: connects the workbench's sessions.
    void QuickConnect();
    void QuickDisconnect();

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
    void PauseQueue(bool paused);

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
    // Inside a call: the login folder (PWD, asked once per connection).
    QString LoginFolder();
    // The engine's FailureKind of the last call; -1 when it cannot tell.
    qint16 LastKind();

    // The workbench (workbench.cpp).
    QWidget *BuildWorkbench(QWidget *connection);
    QWidget *BuildQuickBar();
    void ConnectSite(const Site &site);
    void OnLinkConnected(bool ok, const ferrow::Result &result, const Site &site);
    void ShowLinkState();
    void AskToTrust(const Site &site, const CertificateQuestion &certificate);
    void LogWire(const QString &tag, const QString &line, bool sent);
    // One operation on the browsing session; done runs once it finished.
    void Browse(const std::function<ferrow::Job *(ferrow::Session &)> &make,
        const std::function<void(ferrow::Job *)> &done);
    // The outcome of a workbench action on the message and last-error lines.
    void ShowOutcome(const QString &text, const ferrow::Result &result);
    void ShowRefusal(const QString &what, const ferrow::Result &result);
    // Names: bytes as shown, bytes as the text the session sends as them,
    // and a typed name as bytes in the encoding of the folder's names.
    QString ShownName(const QByteArray &bytes) const;
    QString WireText(const QByteArray &bytes) const;
    QByteArray WireBytes(const QString &wire) const;
    std::optional<QByteArray> TypedBytes(const QString &typed) const;
    QList<RemoteItem> ItemsOf(const QList<ferrow::RemoteEntry> &entries, int *refused);
    // Nested waits of the tree library on the browsing session.
    trees::Walk WalkRemoteTree(const QString &root);
    bool DeleteRemoteTree(const QString &root, const trees::Walk &walk, ferrow::Result &failure);
    void RunQueue();
    void StartJob(int slot, int id);
    void BeginTransfer(int slot, int id, bool resume);
    // The slot still runs that job (not stopped by a disconnect meanwhile).
    bool HoldsSlot(int slot, int id) const;
    void FinishTransfer(int slot, int id, ferrow::Job *job);
    // The overwrite question of a job whose target exists: false to skip.
    bool DecideExisting(
        Job &job, qint64 targetSize, const QDateTime &targetTime, bool canResume, bool &resume);
    // from: the bytes there before this run (a resume).
    void FeedPanelFor(const Job &job, qint64 done, qint64 total, qint64 from);
    // The panel at the end of the job it follows: stopped, or complete.
    void StopPanel();
    void FinishPanel();
    void OpenRemoteFolder(const QString &folder, bool quiet);
    void RelistRemote();
    void FitToScreen();
    void SaveQueue();
    void RestoreQueue();
    // Ends every running transfer: its job cancelled, with what it wrote
    // recorded for a Retry.
    void AbortTransfers();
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
    QPushButton *m_copyLog = nullptr;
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
    OverwriteChooser m_chooseOverwrite;
    CertificateChooser m_chooseCertificate;
    std::optional<OverwriteChoice> m_applyToAll; // "apply to all in this queue"
    bool m_connected = false; // the form's engine
    QString m_home; // the login folder, absolute; empty while not connected

    // The workbench's own connection.
    QLineEdit *m_qcHost = nullptr, *m_qcPort = nullptr, *m_qcUser = nullptr,
              *m_qcPassword = nullptr;
    QComboBox *m_qcTls = nullptr;
    QLabel *m_linkState = nullptr;
    Site m_site; // the site the workbench is connected to
    QString m_lostWhy;
    QString m_remoteHome; // the workbench's login folder
    bool m_canSetTime = false; // MFMT in the features
    bool m_uploaded = false; // an upload finished since the last relist
    QPointer<SiteConnection> m_link;
    bool m_linkUp = false;
    bool m_linkLost = false;
    bool m_machineListing = false; // MLST in the features
    bool m_folderLatin1 = false; // the folder shown listed names that are not UTF-8
    int m_browsing = 0; // browsing operations under way
    bool m_walking = false;
    bool m_closeAsked = false;
    struct Slot
    {
        int jobId = 0;
        QPointer<ferrow::Job> job;
        QElapsedTimer clock;
        qint64 startBytes = 0; // bytes that were there when it started (a resume)
        qint64 lastDone = 0;
        bool cancelWanted = false;
    };
    QList<Slot> m_slots;
    int m_panelJob = 0; // the job the panel follows
    bool m_ranCall = false; // the last-error line describes a call of this window
    QStringList m_refusals; // 4xx/5xx replies during the running call
};

} // namespace formhost
