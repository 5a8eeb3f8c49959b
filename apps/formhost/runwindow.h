// formhost's run-mode window.

#pragma once

#include "hostwindow.h"

#include <QTemporaryDir>

class QCheckBox;
class QComboBox;

namespace formhost {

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

private:
    enum class Feed { None, Receive, Send };
    // Runs one engine call with the window guarded; the call gives the text
    // of its outcome and whether it failed.
    void RunCall(const QString &what, const std::function<bool(QString &)> &call);
    void SetBusy(bool busy);
    void ShowLastError();
    bool WriteConnectionFields();
    void StartFeed(Feed feed, const QString &from, const QString &to);
    // Get (Receive) or Put (Send) of the remote file and the local one.
    void Transfer(Feed feed);
    void FeedPanel(qint32 total, qint32 done);
    QString FailureText(const QString &call);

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
};

} // namespace formhost
