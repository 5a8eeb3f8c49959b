// SPDX-License-Identifier: Apache-2.0
// ferrow-window [HOST PORT USER REMOTE_PATH LOCAL_FILE] [--start] [--cancel-on-progress] [--quit]
//
// A window holding an engine and a ProgressDisplay, wired as a form host
// wires them: the engine's ReceiveProgress feeds the panel's BytesToGet and
// BytesReceived, the first one also calls Initialize and BeginCalcs, and
// StopCalcs follows the download. Download runs GetFile, which blocks while
// it keeps the event loop running, so the window repaints, the panel ticks
// and Cancel can be clicked meanwhile. The password field starts with
// FERROW_PASSWORD.
//
// For unattended runs: --start clicks Download once the window shows,
// --cancel-on-progress clicks Cancel on the first progress event, --quit
// ends the program after the download; the outcome goes to stdout.
#include <ferrow/engine.h>
#include <forms/control.h>
#include <lumetra/progressdisplay.h>

#include <QApplication>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <utility>

class DownloadWindow : public QWidget
{
    Q_OBJECT
public:
    DownloadWindow()
    {
        setWindowTitle(tr("Ferrow download"));
        // The controls live in a container that runs them in user mode.
        m_ftp.SetContainer(&m_container);
        m_ftp.InitProperties();
        m_ftp.SetPassiveMode(true);
        m_panel.SetContainer(&m_container);
        m_panel.InitProperties();
        m_password.setEchoMode(QLineEdit::Password);
        m_password.setText(qEnvironmentVariable("FERROW_PASSWORD"));
        m_port.setText(QStringLiteral("21"));
        m_cancel.setEnabled(false);

        auto *fields = new QFormLayout;
        fields->addRow(tr("Host"), &m_host);
        fields->addRow(tr("Port"), &m_port);
        fields->addRow(tr("User"), &m_user);
        fields->addRow(tr("Password"), &m_password);
        fields->addRow(tr("Remote file"), &m_remote);
        fields->addRow(tr("Save as"), &m_local);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(&m_ftp); // the control's picture, as on a form
        buttons->addStretch();
        buttons->addWidget(&m_download);
        buttons->addWidget(&m_cancel);
        auto *layout = new QVBoxLayout(this);
        layout->addLayout(fields);
        layout->addWidget(&m_panel);
        layout->addLayout(buttons);
        layout->addWidget(&m_status);

        connect(&m_download, &QPushButton::clicked, this, &DownloadWindow::Download);
        // Cancel is clicked while GetFile waits; the engine ends the transfer.
        connect(&m_cancel, &QPushButton::clicked, this, [this] { m_ftp.Cancel(); });
        // Raised inside GetFile: direct, so the counts are read as they are.
        connect(&m_ftp, &ferrow::engine::ReceiveProgress, this, &DownloadWindow::OnProgress,
            Qt::DirectConnection);
    }

    ~DownloadWindow() override { m_ftp.Terminate(); }

    void Fill(const QStringList &values)
    {
        QLineEdit *edits[] = {&m_host, &m_port, &m_user, &m_remote, &m_local};
        for (int i = 0; i < 5 && i < values.size(); ++i)
            edits[i]->setText(values[i]);
    }

    bool cancelOnProgress = false;
    bool quitAfter = false;
    QPushButton m_download {tr("Download")};
    QPushButton m_cancel {tr("Cancel")};

private:
    void OnProgress(qint32 total, qint32 &got)
    {
        m_panel.SetBytesToGet(total);
        m_panel.SetBytesReceived(got);
        if (!m_panelBegun) {
            m_panelBegun = true;
            m_panel.Initialize();
            m_panel.BeginCalcs();
        }
        if (std::exchange(cancelOnProgress, false))
            m_cancel.click();
    }

    void Download()
    {
        m_download.setEnabled(false);
        m_cancel.setEnabled(true);
        const QString remote = m_remote.text();
        const int slash = remote.lastIndexOf(QLatin1Char('/'));
        QString directory = slash > 0 ? remote.left(slash) : QString();
        QString name = remote.mid(slash + 1);
        QString local = m_local.text();
        bool ascii = false;
        m_panel.SetFileNameToGet(remote);
        m_panel.SetSavingAs(local);
        m_panelBegun = false;

        m_ftp.SetRemoteHost(m_host.text());
        m_ftp.SetRemotePort(m_port.text().toInt());
        m_ftp.SetUserName(m_user.text());
        m_ftp.SetPassword(m_password.text());
        m_ftp.Disconnect(); // a fresh login with what the fields say
        const bool ok = m_ftp.Connect() && m_ftp.GetFile(directory, name, local, ascii);
        m_panel.StopCalcs();

        QString outcome;
        const auto kind = ferrow::FailureKind(m_ftp.GetLastErrorKind());
        if (ok)
            outcome = tr("download finished: %1 bytes").arg(QFile(local).size());
        else if (kind == ferrow::FailureKind::Cancelled)
            outcome = tr("download cancelled");
        else
            outcome = tr("download failed: %1 %2 (kind %3)")
                          .arg(m_ftp.GetLastErrorCode(), m_ftp.GetLastErrorString())
                          .arg(int(kind));
        m_status.setText(outcome);
        std::printf("%s\npanel: %d of %d bytes\n", qPrintable(outcome), m_panel.BytesReceived(),
            m_panel.BytesToGet());
        std::fflush(stdout);
        m_cancel.setEnabled(false);
        m_download.setEnabled(true);
        if (quitAfter)
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }

    host::SimpleContainer m_container;
    ferrow::engine m_ftp;
    lumetra::ProgressDisplay m_panel;
    QLineEdit m_host, m_port, m_user, m_password, m_remote, m_local;
    QLabel m_status;
    bool m_panelBegun = false;
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QStringList values = QCoreApplication::arguments().mid(1);
    auto flag = [&values](const char *name) { return values.removeAll(QLatin1String(name)) > 0; };
    const bool start = flag("--start");
    DownloadWindow window;
    window.cancelOnProgress = flag("--cancel-on-progress");
    window.quitAfter = flag("--quit");
    window.Fill(values);
    window.show();
    if (start)
        QTimer::singleShot(0, &window.m_download, &QPushButton::click);
    return app.exec();
}

#include "main.moc"
