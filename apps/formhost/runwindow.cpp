// SPDX-License-Identifier: Apache-2.0
// formhost's run mode: the form's engine and ProgressDisplay driven from the
// window's fields and buttons, one guarded engine call at a time.

#include "runwindow.h"

#include "focuscombo.h"
#include "latebound.h"
#include "panelfit.h"
#include "remotepane.h"
#include "siteconnection.h"

#include "forms/propertypage.h"
#include "host/settingsstore.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace formhost {

namespace {

// Drives a form's engine and its progress panel from a window of plain fields and buttons. Attach
// finds or places both controls, connects the engine's events by name and copies its properties
// into the fields; it has to run before the first call. A button's Do method then hands RunCall a
// function that calls the engine by signature, and RunCall keeps a second such call out while this
// one runs. Meanwhile the engine's events fill the log and, through FeedPanel, the panel. A close
// asked for during the call is held in m_closeWanted until it returns.
const QString EngineClass = QStringLiteral("engine");
const QString DisplayClass = QStringLiteral("ProgressDisplay");

QLineEdit *field(const char *name)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

// Finds signal and slot by their text at run time, since the engine is known here just as a
// control and not by its class. The signatures are normalized first, so spacing does not matter.
// False means that one side lacks the member or that Qt refused the connection.
bool connectByName(QObject *sender, const char *signal, QObject *receiver, const char *slot)
{
    const int s = sender->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signal));
    const int r = receiver->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot));
    if (s < 0 || r < 0)
        return false;
    // Direct: the by-reference arguments are the engine's own variables.
    return bool(QObject::connect(sender, sender->metaObject()->method(s), receiver,
        receiver->metaObject()->method(r), Qt::DirectConnection));
}

} // namespace

// Builds the window before there is an engine, so the handlers below test m_engine. Passive mode
// and the TLS settings go to the engine as soon as they change; host, port, user and password wait
// for WriteConnectionFields.
RunWindow::RunWindow(ComponentLibraries &libraries)
    : HostWindow(libraries, true)
{
    setWindowTitle(tr("formhost"));
    m_host = field("host");
    m_port = field("port");
    m_user = field("user");
    m_password = field("password");
    m_password->setEchoMode(QLineEdit::Password);
    m_remoteDir = field("remotedir");
    m_remoteFile = field("remotefile");
    m_localFile = field("localfile");
    m_newName = field("newname");
    m_command = field("command");
    m_ascii = new QCheckBox(tr("ASCII"));
    m_ascii->setObjectName(QStringLiteral("ascii"));
    m_passive = new QCheckBox(tr("Passive"));
    m_passive->setObjectName(QStringLiteral("passive"));
    m_passive->setToolTip(tr("The client connects to the server for each data connection"));
    connect(m_passive, &QCheckBox::toggled, this, [this](bool on) {
        if (m_engine)
            m_engine->setProperty("PassiveMode", on);
    });

    m_tls = new FocusCombo;
    m_tls->setObjectName(QStringLiteral("tls"));
    m_tls->addItems({tr("None"), tr("Explicit (AUTH TLS)"), tr("Implicit (port 990)")});
    // The position in the list is the property's value: 0 none, 1 explicit, 2 implicit. The items
    // must keep this order. An index of -1 means that nothing is chosen and is not passed on.
    connect(m_tls, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (m_engine && index >= 0)
            m_engine->setProperty("TlsMode", QVariant::fromValue(qint16(index)));
    });
    m_trusted = field("trustedcertificates");
    m_trusted->setPlaceholderText(tr("PEM file trusted besides the system's roots"));
    connect(m_trusted, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (m_engine)
            m_engine->setProperty("TrustedCertificates", text);
    });
    m_ignoreCertificates = new QCheckBox(tr("Ignore certificate errors"));
    m_ignoreCertificates->setObjectName(QStringLiteral("ignorecertificates"));
    m_ignoreCertificates->setToolTip(
        tr("Accepts a certificate that fails verification: anyone in the path can read and "
           "change the session"));
    // The warning is logged whenever the box goes on, also when Attach ticks it because the engine
    // already had the setting.
    connect(m_ignoreCertificates, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_engine)
            return;
        m_engine->setProperty("IgnoreCertificateErrors", on);
        if (on)
            Log(tr("== Warning: server certificates are not verified"));
    });

    auto *fields = new QGroupBox(tr("Connection and files"));
    auto *form = new QFormLayout(fields);
    form->addRow(tr("Host:"), m_host);
    form->addRow(tr("Port:"), m_port);
    form->addRow(tr("User:"), m_user);
    form->addRow(tr("Password:"), m_password);
    form->addRow(tr("Remote directory:"), m_remoteDir);
    form->addRow(tr("Remote file:"), m_remoteFile);
    form->addRow(tr("Local file:"), m_localFile);
    form->addRow(QString(), m_ascii);
    form->addRow(QString(), m_passive);
    form->addRow(tr("TLS:"), m_tls);
    form->addRow(tr("Trusted certificates:"), m_trusted);
    form->addRow(QString(), m_ignoreCertificates);
    form->addRow(tr("New name:"), m_newName);
    form->addRow(tr("Raw command:"), m_command);

    auto *buttons = new QWidget;
    auto *grid = new QGridLayout(buttons);
    grid->setContentsMargins(0, 0, 0, 0);
    const struct
    {
        const char *name;
        const char *caption;
        void (RunWindow::*action)();
    } rows[] = {
        {"Connect", "Connect", &RunWindow::DoConnect},
        {"Disconnect", "Disconnect", &RunWindow::DoDisconnect},
        {"Get", "Get", &RunWindow::DoGet},
        {"Put", "Put", &RunWindow::DoPut},
        {"List", "List", &RunWindow::DoList},
        {"Size", "Size", &RunWindow::DoSize},
        {"Delete", "Delete", &RunWindow::DoDelete},
        {"Rename", "Rename", &RunWindow::DoRename},
        {"Execute", "Send command", &RunWindow::DoExecute},
    };
    int i = 0;
    for (const auto &row : rows) {
        auto *button = new QPushButton(tr(row.caption));
        button->setObjectName(QString::fromLatin1(row.name));
        connect(button, &QPushButton::clicked, this, row.action);
        grid->addWidget(button, i / 5, i % 5);
        m_buttons.append(button);
        ++i;
    }
    m_cancel = new QPushButton(tr("Cancel"));
    m_cancel->setObjectName(QStringLiteral("Cancel"));
    m_cancel->setEnabled(false);
    connect(m_cancel, &QPushButton::clicked, this, &RunWindow::DoCancel);
    grid->addWidget(m_cancel, i / 5, i % 5);
    connect(m_command, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy)
            DoExecute();
    });

    m_lastError = new QLabel;
    m_lastError->setObjectName(QStringLiteral("lasterror"));
    m_lastError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_lastError->setTextFormat(Qt::PlainText);
    FitMessageLine(m_lastError);

    auto *left = new QWidget;
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->addWidget(fields);
    leftLayout->addWidget(buttons);
    leftLayout->addWidget(m_propertyRow);
    leftLayout->addStretch(1);

    setCentralWidget(BuildWorkbench(left));
    RestoreLayout();
    RestoreQueue();
}

// Places the two controls that Attach then finds by class. PlaceNew may give nothing, in which
// case the mode is simply not set.
void RunWindow::UseDefaultForm()
{
    m_formCaption = tr("Default form");
    // Passive like the command-line client: it works through the address
    // translation of most networks.
    if (host::Control *engine = PlaceNew(EngineClass))
        engine->setProperty("PassiveMode", true);
    PlaceNew(DisplayClass);
}

// Prefers the controls the form brought along and adds what it lacks. The events are connected
// before the fields are filled, and filling a field sends its value back to the engine through the
// constructor's handlers.
void RunWindow::Attach()
{
    m_engine = FirstOf(EngineClass);
    if (!m_engine) {
        Log(tr("== The form has no engine; a new one is placed."));
        m_engine = PlaceNew(EngineClass);
    }
    m_display = FirstOf(DisplayClass);
    if (!m_display) {
        Log(tr("== The form has no ProgressDisplay; a new one is placed."));
        m_display = PlaceNew(DisplayClass);
    }
    if (!m_formCaption.isEmpty())
        setWindowTitle(tr("formhost - %1").arg(m_formCaption));
    UpdatePropertyNames();
    // Without both controls no call can run: the buttons go off here, and RunCall refuses for the
    // same reason.
    if (!m_engine || !m_display) {
        for (QPushButton *b : std::as_const(m_buttons))
            b->setEnabled(false);
        return;
    }
    // The chain stops at the first event that cannot be connected, so later ones stay unconnected
    // too. The user is told, and the window goes on with what it has.
    const bool wired = connectByName(m_engine, "ReceiveProgress(qint32,qint32&)", this,
                           "onReceiveProgress(qint32,qint32&)")
        && connectByName(
            m_engine, "SendProgress(qint32&,qint32&)", this, "onSendProgress(qint32&,qint32&)")
        && connectByName(m_engine, "ServerResponse(QString&)", this, "onServerResponse(QString&)")
        && connectByName(
            m_engine, "CommandSentToServer(QString&)", this, "onCommandSentToServer(QString&)");
    if (!wired)
        ShowMessage(tr("The engine does not raise the events this host expects"), true);
    FitRateBox(m_display);
    // People type names here: UTF-8 whenever the server offers it.
    m_engine->setProperty("Utf8Names", QVariant::fromValue(qint16(2)));

    auto text = [this](const char *name) {
        return host::PropertyPage::GetPropertyText(m_engine, QString::fromLatin1(name));
    };
    const QVariant passive = m_engine->property("PassiveMode");
    // An engine without the property answers with an invalid value, and its box is greyed. The TLS
    // fields share one such test, on TlsMode.
    m_passive->setEnabled(passive.isValid());
    m_passive->setChecked(passive.toBool());
    const QVariant tlsMode = m_engine->property("TlsMode");
    m_tls->setEnabled(tlsMode.isValid());
    m_trusted->setEnabled(tlsMode.isValid());
    m_ignoreCertificates->setEnabled(tlsMode.isValid());
    if (tlsMode.isValid()) {
        const int mode = tlsMode.toInt();
        // A mode outside 0 to 2 has no entry in the list and is shown as the first one.
        m_tls->setCurrentIndex(mode >= 0 && mode <= 2 ? mode : 0);
        m_trusted->setText(m_engine->property("TrustedCertificates").toString());
        m_ignoreCertificates->setChecked(m_engine->property("IgnoreCertificateErrors").toBool());
    }
    m_host->setText(text("RemoteHost"));
    m_port->setText(text("RemotePort"));
    m_user->setText(text("UserName"));
    m_password->setText(text("Password"));
    // No call has run yet, so this shows the failure the engine still holds from before, if it has
    // one.
    ShowLastError();
}

// Progress counts only while StartFeed has named this direction; RunCall sets the feed back to
// none, so a listing does not move the panel. The engine gives the total first here and last when
// sending, hence the swapped arguments in the method below.
void RunWindow::onReceiveProgress(qint32 BytesToGet, qint32 &BytesGot)
{
    if (m_feed == Feed::Receive)
        FeedPanel(BytesToGet, BytesGot);
}

void RunWindow::onSendProgress(qint32 &BytesSent, qint32 &BytesTotal)
{
    if (m_feed == Feed::Send)
        FeedPanel(BytesTotal, BytesSent);
}

// Logs each line of the reply, but judges it by its first line alone. A reply that starts with 4
// or 5, such as 550, is a refusal in FTP and is kept in m_refusals, because a call can succeed as
// a whole although the server refused one of its steps.
void RunWindow::onServerResponse(QString &Response)
{
    for (const QString &line : OneLine(Response).split(QLatin1Char('\n')))
        Log(QStringLiteral("<- ") + OneLine(line));
    const QString first = OneLine(Response).section(QLatin1Char('\n'), 0, 0);
    if (first.size() >= 3
        && (first.startsWith(QLatin1Char('4')) || first.startsWith(QLatin1Char('5'))))
        m_refusals.append(OneLine(first));
}

// Changes a copy, not the engine's own string, so the command is sent as it was. PASV does not
// match the test, as its fourth letter differs.
void RunWindow::onCommandSentToServer(QString &CommandSent)
{
    QString shown = OneLine(CommandSent);
    // The login's password never reaches the screen.
    if (shown.startsWith(QLatin1String("PASS"), Qt::CaseInsensitive))
        shown = QStringLiteral("PASS ********");
    Log(QStringLiteral("-> ") + shown);
}

// Has to run before the engine's call, so that the first progress event finds the names and the
// direction in place. Clearing m_feedBegun makes that event start the panel afresh.
void RunWindow::StartFeed(Feed feed, const QString &from, const QString &to)
{
    m_display->setProperty("FileNameToGet", from);
    m_display->setProperty("SavingAs", to);
    // The panel's own Upload where it has it; its captions otherwise.
    if (m_display->metaObject()->indexOfProperty("Upload") >= 0)
        m_display->setProperty("Upload", feed == Feed::Send);
    else
        FitPanelToDirection(m_display, feed == Feed::Send);
    m_feed = feed;
    m_feedBegun = false;
}

// Does nothing to a panel that was never started, so it may follow a transfer that failed before
// its first progress event.
void RunWindow::StopPanel()
{
    // A cancelled or failed transfer: the panel stops where it is instead
    // of ticking on.
    m_panelJob = 0;
    if (m_display && m_feedBegun) {
        try {
            CallByName<QVariant>(m_display, "StopCalcs()");
        } catch (const host::RuntimeError &e) {
            ShowMessage(tr("The progress panel failed: %1").arg(e.description()), true);
        }
    }
    m_feedBegun = false;
}

void RunWindow::FinishPanel()
{
    // Complete: the panel's next tick shows it and stops; an empty file it
    // would wait for, so it is stopped here.
    m_panelJob = 0;
    // The panel still holds the total that FeedPanel gave it last. With a total above 0 it is left
    // to finish by itself.
    if (m_display && m_feedBegun && m_display->property("BytesToGet").toInt() <= 0) {
        try {
            CallByName<QVariant>(m_display, "StopCalcs()");
        } catch (const host::RuntimeError &e) {
            ShowMessage(tr("The progress panel failed: %1").arg(e.description()), true);
        }
    }
    m_feedBegun = false;
}

// Runs inside the engine's event. The numbers are set before the panel is started, so its first
// calculation already has them.
void RunWindow::FeedPanel(qint32 total, qint32 done)
{
    m_display->setProperty("BytesToGet", QVariant::fromValue(total));
    m_display->setProperty("BytesReceived", QVariant::fromValue(done));
    if (!m_feedBegun) {
        // Set before the calls, so a panel that fails to start is reported once and not again at
        // each progress event.
        m_feedBegun = true;
        try {
            CallByName<QVariant>(m_display, "Initialize()");
            CallByName<QVariant>(m_display, "BeginCalcs()");
        } catch (const host::RuntimeError &e) {
            // Raised into the engine's event, it would end the transfer.
            ShowMessage(tr("The progress panel failed: %1").arg(e.description()), true);
        }
    }
    // Armed by the script command cancel-on-progress and good for one event. It prints which
    // buttons are enabled in the middle of a call, then presses Cancel.
    if (m_cancelOnProgress) {
        m_cancelOnProgress = false;
        QStringList enabled;
        for (QPushButton *b : std::as_const(m_buttons)) {
            if (b->isEnabled())
                enabled.append(b->objectName());
        }
        Print(QStringLiteral("busy: enabled buttons: %1%2")
                  .arg(enabled.join(QLatin1Char(' ')),
                      m_cancel->isEnabled() ? QStringLiteral(" Cancel") : QString()));
        // A click as a user makes it: delivered by the event loop, inside the wait.
        QMetaObject::invokeMethod(m_cancel, "click", Qt::QueuedConnection);
    }
}

// The one place where the controls change between idle and running. Cancel is enabled exactly
// while the others are not, and UpdateLive follows last, when m_busy has its new value.
void RunWindow::SetBusy(bool busy)
{
    m_busy = busy;
    for (QPushButton *b : std::as_const(m_buttons))
        b->setEnabled(!busy);
    m_setProperty->setEnabled(!busy);
    m_cancel->setEnabled(busy);
    UpdateLive();
}

// Reads the engine after a call and may itself meet a run-time error, which then becomes the text
// instead of leaving the method.
void RunWindow::ShowLastError()
{
    if (!m_engine)
        return;
    try {
        // The store keeps the last failure it was told of; the kind says
        // what the last call did, so a later success or a cancel is not
        // shown with an older failure's words.
        const qint16 kind = LastKind();
        // Before the first call this kind says nothing about the stored failure, so m_ranCall lets
        // the code and text below be shown instead.
        if (m_ranCall && kind == qint16(KindNone)) {
            m_lastError->setText(tr("Last error: 0 "));
            return;
        }
        if (kind == qint16(KindCancelled)) {
            m_lastError->setText(tr("Last error: the call was cancelled"));
            return;
        }
        const QString code = CallByName<QString>(m_engine, "GetLastErrorCode()");
        const QString text = CallByName<QString>(m_engine, "GetLastErrorString()");
        SetMessageLine(m_lastError,
            ShownText(
                tr("Last error: %1 %2").arg(code.isEmpty() ? tr("(none)") : code, OneLine(text))));
    } catch (const host::RuntimeError &e) {
        m_lastError->setText(ShownText(tr("Last error: unreadable (%1)").arg(e.description())));
    }
}

// Meant for use inside a function given to RunCall: reading the error can raise a run-time error,
// and RunCall catches it there.
QString RunWindow::FailureText(const QString &call)
{
    if (LastKind() == qint16(KindCancelled))
        return tr("%1 failed: cancelled").arg(call);
    const QString code = CallByName<QString>(m_engine, "GetLastErrorCode()");
    const QString text = OneLine(CallByName<QString>(m_engine, "GetLastErrorString()"));
    return tr("%1 failed: %2 (code %3)").arg(call, text, code);
}

// The frame around the engine calls of the form's buttons. The function returns whether it
// succeeded and writes the message into its argument. The busy test is needed because events are
// handled while a call waits, so another button or a script could come in here a second time; it
// then gets false and no message.
bool RunWindow::RunCall(const QString &what, const std::function<bool(QString &)> &call)
{
    if (m_busy || !m_engine || !m_display)
        return false;
    SetBusy(true);
    // Emptied at the start, so what is noted afterwards belongs to this call.
    m_refusals.clear();
    QString outcome;
    bool ok = false;
    // Exceptions end here, because they must not pass through Qt's event loop. The state is then
    // put back below in the same way as after a normal return.
    try {
        ok = call(outcome);
    } catch (const host::RuntimeError &e) {
        outcome
            = tr("%1 failed: run-time error %2: %3").arg(what).arg(e.number()).arg(e.description());
    } catch (const std::exception &e) {
        outcome = tr("%1 failed: %2").arg(what, QString::fromLocal8Bit(e.what()));
    }
    // Progress events that arrive after the call must not reach the panel, and a script's cancel
    // that was not used must not hit the next call.
    m_feed = Feed::None;
    m_cancelOnProgress = false;
    m_ranCall = true;
    SetBusy(false);
    ShowLastError();
    // After a failure the outcome already carries the reason, so the collected refusals are added
    // just for a call that succeeded.
    if (ok)
        NoteRefusals();
    // The store fails no call (the last error is kept in memory), but the
    // user hears of it once.
    const QString storeFailure = host::SettingsStore::WriteFailure();
    if (!storeFailure.isEmpty() && !m_storeFailureShown) {
        m_storeFailureShown = true;
        Log(tr("== Warning: %1; the last error is kept in memory only").arg(storeFailure));
    }
    ShowMessage(outcome, !ok);
    // Makes up for a close that closeEvent put off. It comes last, when m_busy is false again, as
    // closeEvent would otherwise put it off once more. While the queue still runs, the window
    // stays open.
    if (m_closeWanted && !QueueRunning())
        close();
    return ok;
}

// Writes in the order of the table and stops at the first value the engine rejects. If that is the
// port, the host has already been written, while user name and password keep their old values.
bool RunWindow::WriteConnectionFields()
{
    const struct
    {
        const char *property;
        QLineEdit *edit;
    } rows[] = {{"RemoteHost", m_host}, {"RemotePort", m_port}, {"UserName", m_user},
        {"Password", m_password}};
    for (const auto &row : rows) {
        const QString name = QString::fromLatin1(row.property);
        try {
            host::PropertyPage::SetPropertyText(m_engine, name, row.edit->text());
        } catch (const host::RuntimeError &e) {
            // The text goes through ShownValue together with the property's name, since one of
            // these fields is the password.
            ShowMessage(tr("Cannot use \"%1\" as %2: run-time error %3: %4")
                            .arg(ShownValue(name, row.edit->text()), name)
                            .arg(e.number())
                            .arg(e.description()),
                true);
            return false;
        }
    }
    return true;
}

// Tests m_busy itself, although RunCall does so too: the fields are written before RunCall, and
// that must not happen under a running call.
void RunWindow::DoConnect()
{
    if (m_busy || !WriteConnectionFields())
        return;
    RunCall(tr("Connect"), [this](QString &outcome) {
        const bool ok = CallByName<bool>(m_engine, "Connect()");
        // GetTlsDetails is optional. An engine without it still connects, just without the TLS
        // lines in the log.
        if (ok && m_engine->metaObject()->indexOfMethod("GetTlsDetails()") >= 0) {
            const QString details = CallByName<QString>(m_engine, "GetTlsDetails()");
            for (const QString &line : details.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                Log(QStringLiteral("== TLS ") + line);
        }
        outcome = ok ? tr("Connected to %1 port %2").arg(m_host->text(), m_port->text())
                     : FailureText(tr("Connect"));
        // A failed attempt also clears the flag, whatever it was before.
        m_connected = ok;
        return ok;
    });
}

void RunWindow::DoDisconnect()
{
    RunCall(tr("Disconnect"), [this](QString &outcome) {
        const bool ok = CallByName<bool>(m_engine, "Disconnect()");
        // Cleared before the result is looked at: after a refused Disconnect the window counts as
        // disconnected too, and the home folder of the old login is forgotten.
        m_connected = false;
        m_home.clear();
        outcome = ok ? tr("Disconnected") : FailureText(tr("Disconnect"));
        return ok;
    });
}

void RunWindow::DoGet()
{
    Transfer(Feed::Receive);
}

void RunWindow::DoPut()
{
    Transfer(Feed::Send);
}

// Shared by Get and Put, which differ in the engine's method, the order of the names on the panel
// and the messages. The check for empty names comes before RunCall, so no call is started and the
// last error stays as it was.
void RunWindow::Transfer(Feed feed)
{
    const bool get = feed == Feed::Receive;
    if (m_remoteFile->text().isEmpty() || m_localFile->text().isEmpty()) {
        ShowMessage(get ? tr("Get needs a remote file and a local file")
                        : tr("Put needs a local file and a remote file"),
            true);
        return;
    }
    const QString what = get ? tr("Get") : tr("Put");
    RunCall(what, [this, feed, get, what](QString &outcome) {
        // The engine takes these by reference and may change them. Copies keep the user's fields
        // as typed, and the message below shows the values as the engine left them.
        QString dir = AbsoluteRemoteDir(), file = m_remoteFile->text(), local = m_localFile->text();
        bool ascii = m_ascii->isChecked();
        // The panel wants the source first and the target second: the remote file for Get, the
        // local file for Put.
        StartFeed(feed, get ? file : local, get ? local : file);
        const bool ok = CallByName<bool>(m_engine,
            get ? "GetFile(QString&,QString&,QString&,bool&)"
                : "PutFile(QString&,QString&,QString&,bool&)",
            dir, file, local, ascii);
        if (!ok)
            outcome = FailureText(what);
        else
            outcome = get ? tr("Downloaded %1 into %2").arg(file, local)
                          : tr("Uploaded %1 as %2").arg(local, file);
        return ok;
    });
}

// The engine writes the listing into a file in the window's temporary folder, and the lines are
// copied from there into the log.
void RunWindow::DoList()
{
    if (!m_scratch.isValid()) {
        ShowMessage(tr("List needs a temporary folder: %1").arg(m_scratch.errorString()), true);
        return;
    }
    RunCall(tr("List"), [this](QString &outcome) {
        QString path = m_scratch.filePath(QStringLiteral("listing.txt"));
        // Removes the last listing first, so an old one cannot be taken for the new.
        QFile::remove(path);
        const bool ok = CallByName<bool>(m_engine, "DirListing(QString&)", path);
        if (!ok) {
            outcome = FailureText(tr("List"));
            return false;
        }
        QFile listing(path);
        int lines = 0;
        if (listing.open(QIODevice::ReadOnly)) {
            // At most 1000 lines reach the log, and the message counts those shown: a listing of
            // 1500 lines is reported as 1000. Latin-1 turns each byte into one character, so no
            // name fails to decode.
            while (!listing.atEnd() && lines < 1000) {
                Log(QStringLiteral("   ") + OneLine(QString::fromLatin1(listing.readLine())));
                ++lines;
            }
        }
        outcome = tr("Listed the remote directory (%1 lines)").arg(lines);
        return true;
    });
}

void RunWindow::DoSize()
{
    RunCall(tr("Size"), [this](QString &outcome) {
        QString dir = AbsoluteRemoteDir(), file = m_remoteFile->text();
        const qint32 size
            = CallByName<qint32>(m_engine, "GetRemoteFileSize(QString&,QString&)", dir, file);
        outcome = size != 0 ? tr("%1 has %2 bytes").arg(file).arg(size) : FailureText(tr("Size"));
        return size != 0;
    });
}

// Works on the directory and file typed in the form, not on the selection in the remote pane,
// which RemoteDelete handles.
void RunWindow::DoDelete()
{
    RunCall(tr("Delete"), [this](QString &outcome) {
        QString dir = AbsoluteRemoteDir(), file = m_remoteFile->text();
        const bool ok = CallByName<bool>(m_engine, "KillFile(QString&,QString&)", dir, file);
        outcome = ok ? tr("Deleted %1").arg(file) : FailureText(tr("Delete"));
        return ok;
    });
}

// Old and new name are both looked up in the one remote directory of the form.
void RunWindow::DoRename()
{
    RunCall(tr("Rename"), [this](QString &outcome) {
        QString dir = AbsoluteRemoteDir(), from = m_remoteFile->text(), to = m_newName->text();
        const bool ok
            = CallByName<bool>(m_engine, "Rename(QString&,QString&,QString&)", dir, from, to);
        outcome = ok ? tr("Renamed %1 to %2").arg(from, to) : FailureText(tr("Rename"));
        return ok;
    });
}

// The message shows the server's reply in either case, since a refused command's own words say
// more than a general error text. RunCall still marks it as a failure.
void RunWindow::DoExecute()
{
    RunCall(tr("Command"), [this](QString &outcome) {
        QString command = m_command->text(), response;
        const bool ok = CallByName<bool>(m_engine, "Execute(QString&,QString&)", command, response);
        outcome = tr("%1: %2").arg(ok ? tr("Reply") : tr("Command failed"), OneLine(response));
        return ok;
    });
}

// Does not go through RunCall, which would refuse it: a cancel is wanted just when a call is
// running. It merely asks; the running call returns by itself, and RunCall then puts the buttons
// back.
void RunWindow::DoCancel()
{
    if (!m_engine)
        return;
    try {
        CallByName<void>(m_engine, "Cancel()");
        Log(tr("== Cancel requested"));
    } catch (const host::RuntimeError &e) {
        ShowMessage(
            tr("Cancel failed: run-time error %1: %2").arg(e.number()).arg(e.description()), true);
    }
}

// May run twice for one close. The first pass finds a call or a folder walk running, asks it to
// stop and ignores the event; RunCall or RemoteDelete calls close() again afterwards, and that
// pass saves and closes.
void RunWindow::closeEvent(QCloseEvent *event)
{
    // m_closeAsked remembers the consent, so the second pass does not ask again.
    if (QueueRunning() && !m_closeAsked) {
        if (!m_confirm(tr("Transfers are running. Stop them and close? (They can be retried "
                          "after the next start.)"))) {
            event->ignore();
            return;
        }
        m_closeAsked = true;
    }
    if (m_busy || m_walking) {
        // The running call owns the stack below us; close once it returns.
        m_closeWanted = true;
        DoCancel();
        ShowMessage(tr("Closing when the running call ends"));
        event->ignore();
        return;
    }
    // The transfers are stopped before the queue is saved, so the stored queue is the one left
    // after the stop.
    AbortTransfers();
    SaveLayout();
    SaveQueue();
    HostWindow::closeEvent(event);
}

// Handles the script verbs that concern the panel, the last error and cancelling, and leaves the
// others to HostWindow. True means that the verb was handled.
bool RunWindow::ScriptCommand(const QString &verb, const QString &rest)
{
    if (verb == QLatin1String("cancel-on-progress")) {
        // Only arms the cancel: FeedPanel carries it out at the next progress event, so this has
        // to come before the command that starts the transfer.
        m_cancelOnProgress = true;
        return true;
    }
    if (verb == QLatin1String("wait-percent")) {
        // Bounded, so that a panel that never gets there ends the script.
        QDeadlineTimer deadline(10000);
        // The percentage is compared as text, so the script has to give it just as the panel
        // writes it. Events keep running meanwhile, as the panel's own ticks are what moves the
        // value.
        while (m_display->property("PercentDone").toString() != rest && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        // Prints the value reached, also after the ten seconds have run out, so the script's
        // output shows which of the two ended the wait.
        Print(QStringLiteral("percent: ") + m_display->property("PercentDone").toString());
        return true;
    }
    if (verb == QLatin1String("print") && rest == QLatin1String("percent")) {
        Print(QStringLiteral("percent: ") + m_display->property("PercentDone").toString());
        return true;
    }
    if (verb == QLatin1String("print") && rest == QLatin1String("lasterror")) {
        Print(m_lastError->text());
        return true;
    }
    return HostWindow::ScriptCommand(verb, rest);
}

} // namespace formhost
