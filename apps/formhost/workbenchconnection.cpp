// SPDX-License-Identifier: Apache-2.0
// The workbench's connection: quick connect and disconnect, a site's
// SiteConnection brought up (its features read, a refused AUTH TLS or an
// unverified certificate answered), the link's state line and wire log, and
// the browsing session's calls and their outcome lines.

#include "runwindow.h"

#include "certificateprobe.h"
#include "jobqueue.h"
#include "remotepane.h"
#include "siteconnection.h"
#include "sites.h"

#include "ferrow/core/session.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSslCertificate>
#include <QTime>
#include <QTimer>

namespace formhost {

// Keeps one server link at a time and the window state that describes it. Both connect routes end
// in ConnectSite, which creates the link and sends the first call through Browse; its result goes
// to OnLinkConnected, which either brings the window up and starts the queue, or drops the link
// and may offer a certificate question or a change to no encryption. The link, up and lost flags
// feed ShowLinkState, so they are set before it is called. Slots hold the running transfers, and a
// job id of 0 marks a free one. Browse counts its pending calls and drops results that belong to a
// replaced link.
bool RunWindow::QueueRunning() const
{
    for (const Slot &slot : m_slots) {
        if (slot.jobId != 0)
            return true;
    }
    return false;
}

// Builds a site from the form fields, fills it in from a stored one with the same SiteKey, and
// hands it to ConnectSite. An empty host stops it before any existing link is touched.
void RunWindow::QuickConnect()
{
    Site site;
    site.host = m_qcHost->text().trimmed();
    bool ok = false;
    const int port = m_qcPort->text().trimmed().toInt(&ok);
    // Text that is not a number, or a number outside 1 to 65535, falls back to 21: "70000" and
    // "abc" both give 21, "2121" stays.
    site.port = ok && port > 0 && port < 65536 ? port : 21;
    site.user = m_qcUser->text().trimmed().isEmpty() ? QStringLiteral("anonymous")
                                                     : m_qcUser->text().trimmed();
    site.password = m_qcPassword->text();
    // A combo box with nothing selected reports -1, which becomes mode 0 here.
    site.tlsMode = qMax(0, m_qcTls->currentIndex());
    if (site.host.isEmpty()) {
        ShowMessage(tr("Connect needs a host"), true);
        return;
    }
    // A stored site of the same server lends its choices (names, existing
    // files, connections, a trusted certificate).
    for (const Site &stored : LoadSites()) {
        if (SiteKey(stored) == SiteKey(site)) {
            // The assignment below replaces the whole site, so the form's password and TLS mode
            // are set aside first. The typed TLS mode wins over the stored one; the stored
            // password is used only when the field was left empty.
            const QString password = site.password;
            const int tls = site.tlsMode;
            site = stored;
            site.password = password.isEmpty() ? stored.password : password;
            site.tlsMode = tls;
            break;
        }
    }
    ConnectSite(site);
}

// Stops the running transfers and marks their queue entries as cancelled. The slots are replaced
// by the same number of empty ones, so QueueRunning answers false afterwards.
void RunWindow::AbortTransfers()
{
    for (Slot &slot : m_slots) {
        if (slot.job)
            slot.job->abort();
        // The slot only knows the id; the state the queue keeps is changed through its own entry,
        // and a slot whose id finds none is passed over.
        Job *job = m_queue->Find(slot.jobId);
        if (!job)
            continue;
        job->state = Job::State::Cancelled;
        job->detail = tr("Cancelled");
        // What it wrote so far: the partial file (which may still grow by
        // the block in flight), or what an upload sent.
        job->partial
            = job->upload ? qMax(job->partial, job->done) : QFileInfo(job->PartialPath()).size();
        m_queue->Update(*job);
    }
    // The ends of the aborted jobs find their slots gone.
    m_slots = QList<Slot>(m_slots.size());
    // The panel's job is tracked apart from the slots, so the loop above does not reach it.
    if (m_panelJob != 0)
        StopPanel();
}

// Takes the link down in order: transfers are cancelled while the link still exists, then its
// sessions are closed, then the object is released and the window state reset. Nothing changes
// when a folder is being walked or the user declines.
void RunWindow::QuickDisconnect()
{
    if (!m_link)
        return;
    if (m_walking) {
        ShowMessage(
            tr("Disconnect waits for the folder being walked; try again in a moment"), true);
        return;
    }
    if (QueueRunning() && !m_confirm(tr("Transfers are running. Stop them and disconnect?")))
        return;
    AbortTransfers();
    m_slots.clear();
    for (int i = 0; i < m_link->TransferCount(); ++i)
        m_link->Transfer(i)->disconnectFromHost();
    m_link->Browser()->disconnectFromHost();
    // Deletion waits for the event loop, but the pointer is cleared at once, so the state line
    // below already reads as not connected.
    m_link->deleteLater();
    m_link = nullptr;
    m_linkUp = false;
    m_linkLost = false;
    // Calls still pending on the old link may never count themselves down, because Browse ignores
    // results from a link that is no longer current.
    m_browsing = 0;
    m_remotePane->Clear();
    UpdateLive();
    ShowLinkState();
    ShowMessage(tr("Disconnected"));
    // Comes after AbortTransfers, so the queue already carries the cancelled states and partial
    // sizes.
    SaveQueue();
}

void RunWindow::ConnectSite(const Site &site)
{
    if (m_walking) {
        ShowMessage(tr("Connect waits for the folder being walked; try again in a moment"), true);
        return;
    }
    if (m_link) {
        if (QueueRunning()
            && !m_confirm(tr("Transfers are running. Stop them and connect to %1?").arg(site.host)))
            return;
        QuickDisconnect();
    }
    m_site = site;
    m_qcHost->setText(site.host);
    m_qcPort->setText(QString::number(site.port));
    m_qcUser->setText(site.user);
    m_qcPassword->setText(site.password);
    m_qcTls->setCurrentIndex(qBound(0, site.tlsMode, 2));
    m_link = new SiteConnection(site, this);
    // One empty slot for each transfer session the link offers.
    m_slots = QList<Slot>(m_link->TransferCount());
    m_linkLost = false;
    m_applyToAll.reset();
    connect(m_link, &SiteConnection::WireLine, this, &RunWindow::LogWire);
    // The link object stays in place after a loss; only the flags change, which lets the Connected
    // handler below restore them.
    connect(m_link, &SiteConnection::Lost, this, [this](const ferrow::Result &why) {
        m_linkUp = false;
        m_linkLost = true;
        m_lostWhy = ResultText(why);
        UpdateLive();
        ShowLinkState();
    });
    connect(m_link, &SiteConnection::Connected, this, [this](ferrow::Session *, bool first) {
        // The first connection is left to OnLinkConnected, which also opens the folder and starts
        // the queue. A later one only matters when a loss had been reported.
        if (!first && m_linkLost) {
            m_linkLost = false;
            m_linkUp = true;
            UpdateLive();
            ShowLinkState();
        }
    });
    ShowLinkState();
    ShowMessage(tr("Connecting to %1 port %2").arg(site.host).arg(site.port));
    Browse([](ferrow::Session &s) { return s.features(); },
        [this, site](ferrow::Job *job) {
            // A job whose operation is Connect counts as a failure here whatever its result, since
            // the feature list was then not read.
            const bool ok
                = job->operation() != ferrow::Job::Operation::Connect && job->result().ok();
            if (ok) {
                for (const QString &line : job->text().split(QLatin1Char('\n'))) {
                    // Takes the first word of each line in capitals, so " mlst type*;size*;"
                    // becomes "MLST".
                    const QString name = line.trimmed().section(QLatin1Char(' '), 0, 0).toUpper();
                    m_machineListing = m_machineListing || name == QLatin1String("MLST");
                    m_canSetTime = m_canSetTime || name == QLatin1String("MFMT");
                }
            }
            OnLinkConnected(ok, job->result(), site);
        });
}

// Handles the end of the first call. On failure the link is always released, and then at most one
// of two follow-ups happens: the certificate question or the switch to no encryption.
void RunWindow::OnLinkConnected(bool ok, const ferrow::Result &result, const Site &site)
{
    if (!ok) {
        ShowOutcome(tr("Connect failed: %1").arg(ResultText(result)), result);
        CertificateQuestion certificate;
        // The certificate details are copied now because the session that holds them goes away
        // with the link just below.
        if (m_link) {
            certificate.host = site.host;
            certificate.subject = m_link->Browser()->peerCertificateSubject();
            certificate.fingerprint = m_link->Browser()->peerCertificateFingerprint();
            certificate.reason = result.text;
            certificate.previous = site.fingerprint;
        }
        if (m_link) {
            m_link->deleteLater();
            m_link = nullptr;
        }
        m_slots.clear();
        m_linkUp = false;
        UpdateLive();
        ShowLinkState();
        // Both ends are included. A TLS failure outside this range, or one without a fingerprint,
        // goes on to the test for a refused AUTH, which it cannot pass because its kind is not
        // ServerRefusal.
        const bool verification = result.code >= 10801 && result.code <= 10803;
        if (result.kind == ferrow::FailureKind::Tls && verification
            && !certificate.fingerprint.isEmpty()) {
            // The issuer and validity from one more handshake (the
            // sessions tell the subject and fingerprint), then the question.
            auto *probe
                = new CertificateProbe(site.host, quint16(site.port), site.tlsMode == 2, this);
            // The probe counts as a browsing call until its Done handler takes it off again.
            ++m_browsing;
            connect(probe, &CertificateProbe::Done, this,
                [this, probe, site, certificate](const QSslCertificate &seen) mutable {
                    probe->deleteLater();
                    m_browsing = qMax(0, m_browsing - 1);
                    // Written as capital hex pairs with colons, so bytes 0x0a 0xff read "0A:FF";
                    // the session's fingerprint is raised to capitals for the comparison.
                    const QString digest = QString::fromLatin1(
                        seen.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
                    // The same certificate only: another one says nothing of it.
                    if (!seen.isNull() && digest == certificate.fingerprint.toUpper()) {
                        // When the probe saw nothing or a different certificate, these fields stay
                        // unset and the question is still asked.
                        certificate.issuer = seen.issuerDisplayName();
                        certificate.validFrom = seen.effectiveDate().toUTC();
                        certificate.validTo = seen.expiryDate().toUTC();
                    }
                    AskToTrust(site, certificate);
                });
            return;
        }
        if (site.tlsMode != 1 || result.kind != ferrow::FailureKind::ServerRefusal
            || !result.command.startsWith(QLatin1String("AUTH")))
            return;
        // A new site asks for explicit TLS; a server that refuses AUTH TLS
        // does not offer it, and the site goes on without (nothing was sent
        // in clear).
        Site plain = site;
        plain.tlsMode = 0;
        // Only a site with a name is written back; an unnamed one changes just in the window.
        // Either way no new connection starts by itself, so going on without encryption takes
        // another step by the user.
        if (!site.name.isEmpty()) {
            SaveSite(plain);
            m_sites->Reload();
        }
        m_sites->ShowSite(plain);
        m_qcTls->setCurrentIndex(0);
        ShowMessage(tr("The server does not offer TLS: the site is set to TLS None. Connect to "
                       "the site again to log in without encryption."),
            true);
        return;
    }
    m_linkUp = true;
    const QString details = m_link->Browser()->tlsDetails();
    for (const QString &line : details.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        Log(QStringLiteral("== TLS ") + line);
    UpdateLive();
    ShowLinkState();
    ShowOutcome(tr("Connected to %1 port %2").arg(site.host).arg(site.port), result);
    OpenRemote(QString());
    RunQueue();
}

// Declining leaves the stored site as it was and the window unconnected; accepting saves the
// fingerprint and connects again.
void RunWindow::AskToTrust(const Site &site, const CertificateQuestion &certificate)
{
    // A certificate trusted on purpose: kept with the site as its
    // fingerprint, and only that one is taken from now on.
    if (!m_chooseCertificate(certificate)) {
        Log(tr("== The certificate of %1 was not trusted").arg(site.host));
        return;
    }
    Site trusted = site;
    trusted.fingerprint = certificate.fingerprint;
    if (trusted.name.isEmpty())
        trusted.name = SiteKey(trusted);
    SaveSite(trusted);
    m_sites->Reload();
    Log(tr("== Trusted for %1: the certificate with SHA-256 %2")
            .arg(trusted.name, trusted.fingerprint));
    // The new connection starts from the event loop, after the current handler has returned, with
    // its own copy of the site.
    QTimer::singleShot(0, this, [this, trusted] { ConnectSite(trusted); });
}

void RunWindow::ShowLinkState()
{
    if (!m_linkState)
        return;
    QString text;
    if (!m_link) {
        text = tr("Not connected");
    } else if (m_linkLost) {
        // Tested before the up flag: a loss also clears that flag, and the text would otherwise
        // claim to be connecting.
        text = tr("disconnected: %1").arg(m_lostWhy);
    } else if (!m_linkUp) {
        text = tr("Connecting to %1...").arg(m_site.host);
    } else {
        // True only when the certificate now presented matches the fingerprint kept with the site,
        // ignoring case.
        const bool accepted = !m_site.fingerprint.isEmpty()
            && m_link->Browser()->peerCertificateFingerprint().compare(
                   m_site.fingerprint, Qt::CaseInsensitive)
                == 0;
        const QString security = m_site.tlsMode == 0 ? tr("not encrypted")
            : accepted ? tr("encrypted, not verified: certificate trusted for this site")
                       : tr("encrypted, certificate verified");
        text = tr("Connected to %1:%2 (%3)").arg(m_site.host).arg(m_site.port).arg(security);
    }
    m_linkState->setText(text);
    m_linkState->setToolTip(text);
    m_remotePane->SetState(m_linkLost ? tr("disconnected") : QString());
}

// Lines starting with "== " are notes and get no arrow; others are marked "->" when sent and "<-"
// when received.
void RunWindow::LogWire(const QString &tag, const QString &line, bool sent)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
    if (line.startsWith(QLatin1String("== "))) {
        Log(QStringLiteral("%1 %2 %3").arg(time, tag, line));
        return;
    }
    for (const QString &one : OneLine(line).split(QLatin1Char('\n')))
        Log(QStringLiteral("%1 %2 %3 %4")
                .arg(time, tag, sent ? QStringLiteral("->") : QStringLiteral("<-"), OneLine(one)));
}

// Runs a call on the browsing session and passes its finished job to done. Without a link it only
// shows a message, and done is not called.
void RunWindow::Browse(const std::function<ferrow::Job *(ferrow::Session &)> &make,
    const std::function<void(ferrow::Job *)> &done)
{
    if (!m_link) {
        ShowMessage(tr("Connect first: the server pane lists a connected server"), true);
        return;
    }
    ++m_browsing;
    QPointer<SiteConnection> link = m_link;
    m_link->Run(m_link->Browser(), make, [this, link, done](ferrow::Job *job) {
        // A late result from a replaced link must neither reach done nor lower the count that now
        // belongs to the new link.
        if (link != m_link)
            return;
        m_browsing = qMax(0, m_browsing - 1);
        done(job);
    });
}

void RunWindow::ShowOutcome(const QString &text, const ferrow::Result &result)
{
    m_ranCall = true;
    ShowMessage(text, !result.ok());
    if (result.ok())
        SetMessageLine(m_lastError, tr("Last error: 0 "));
    else if (result.kind == ferrow::FailureKind::Cancelled)
        SetMessageLine(m_lastError, tr("Last error: the call was cancelled"));
    else {
        // A server's reply starts with its code already.
        const QString text = ResultText(result);
        // The space after the code matters: code 550 matches "550 No such file", while code 55
        // does not and is put in front.
        const QString code = QString::number(result.code);
        SetMessageLine(m_lastError,
            ShownText(text.startsWith(code + QLatin1Char(' '))
                    ? tr("Last error: %1").arg(text)
                    : tr("Last error: %1 %2").arg(code, text)));
    }
}

void RunWindow::ShowRefusal(const QString &what, const ferrow::Result &result)
{
    ShowOutcome(tr("%1 failed: %2").arg(what, ResultText(result)), result);
}

} // namespace formhost
