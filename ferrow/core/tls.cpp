// SPDX-License-Identifier: Apache-2.0
// FTP over TLS: securing the control connection (explicit with AUTH TLS, or
// implicit from the first byte), protecting the data connections (PBSZ 0,
// PROT P), and client-role TLS on every data connection, resuming the
// control connection's session as servers such as vsftpd demand.
#include "ferrow/core/sessioncore_p.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"

namespace ferrow {

namespace {

qint16 TlsErrorCode(host::TlsFailure failure)
{
    switch (failure) {
    case host::TlsFailure::Untrusted:
        return host::SocketElement::ErrTlsUntrusted;
    case host::TlsFailure::Expired:
        return host::SocketElement::ErrTlsExpired;
    case host::TlsFailure::HostNameMismatch:
        return host::SocketElement::ErrTlsHostNameMismatch;
    case host::TlsFailure::Unavailable:
        return host::SocketElement::ErrTlsUnavailable;
    default:
        return host::SocketElement::ErrTlsHandshake;
    }
}

QString DescribeTls(const host::SocketElement &element)
{
    QString text = element.TlsProtocol() + QStringLiteral(", cipher ") + element.TlsCipher();
    if (element.TlsSessionResumed())
        text += QStringLiteral(", session resumed");
    return text;
}

} // namespace

// A certificate accepted by its fingerprint (Session::setAcceptedCertificate):
// the handshake takes any, and the check after it keeps only that one.
extern const char *const AcceptedCertificateProperty;
const char *const AcceptedCertificateProperty = "ferrowAcceptedCertificate";

namespace {

QString AcceptedOf(const QObject &core)
{
    return core.property(AcceptedCertificateProperty).toString();
}

// Whether an element's handshake stands: a certificate that failed
// verification (its problem text is set) only when it is the accepted one.
bool CertificateStands(const host::SocketElement &element, const QString &accepted)
{
    if (accepted.isEmpty() || element.TlsFailureText().isEmpty())
        return true;
    QString seen = element.PeerCertificateFingerprint();
    QString wanted = accepted;
    seen.remove(QLatin1Char(':'));
    wanted.remove(QLatin1Char(':'));
    return !seen.isEmpty() && seen.compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

host::TlsSettings SessionCore::TlsSettingsFor(const QByteArray &Session) const
{
    host::TlsSettings settings;
    settings.peerName = d->tlsPeerName;
    settings.extraCaFile = m_TrustedCertificates.trimmed();
    settings.ignoreCertificateErrors = m_IgnoreCertificateErrors || !AcceptedOf(*this).isEmpty();
    settings.resumeSession = Session;
    return settings;
}

bool SessionCore::SecureControlConnection()
{
    host::SocketElement &control = Winsock[0];
    try {
        control.StartClientEncryption(TlsSettingsFor(QByteArray()));
    } catch (const host::RuntimeError &error) {
        SetLastError(FailureKind::Tls, host::SocketElement::ErrTlsHandshake,
            QStringLiteral("TLS could not start: ") + error.description());
        return false;
    }
    ArmTimeout();
    for (;;) {
        if (control.IsEncrypted()) {
            if (m_IgnoreCertificateErrors || CertificateStands(control, AcceptedOf(*this)))
                return true;
            SetLastError(FailureKind::Tls, host::SocketElement::ErrTlsUntrusted,
                control.TlsFailureText()
                    + QStringLiteral(" The certificate is not the one accepted (its SHA-256 is ")
                    + control.PeerCertificateFingerprint() + QStringLiteral(")."));
            return false;
        }
        if (d->connectCancelled)
            return false;
        if (control.TlsFailureReason() != host::TlsFailure::None) {
            SetLastError(FailureKind::Tls, TlsErrorCode(control.TlsFailureReason()),
                control.TlsFailureText());
            return false;
        }
        if (control.State() != host::SocketElement::StateConnected) {
            SetLastError(FailureKind::Tls, host::SocketElement::ErrTlsHandshake,
                QStringLiteral("The TLS handshake failed: the server closed the connection."));
            return false;
        }
        if (TimedOut) {
            SetLastError(FailureKind::TimedOut, host::SocketElement::ErrTlsHandshake,
                QStringLiteral("Timed out: the TLS handshake did not complete within ")
                    + TimeOutText() + QChar('.'));
            return false;
        }
        host::PumpEvents();
    }
}

bool SessionCore::RequestExplicitTls()
{
    if (!SendCommand(QStringLiteral("AUTH"), QStringLiteral("TLS"), 234)) {
        if (ReplyCode != 0 && !d->connectCancelled)
            SetLastError(FailureKind::ServerRefusal, ReplyCode,
                QStringLiteral("The server refused AUTH TLS (") + ReplyText.trimmed()
                    + QStringLiteral("); nothing more was sent, so no password crossed the "
                                     "network unencrypted."),
                QStringLiteral("AUTH"));
        return false;
    }
    // Whatever came after the 234 in the clear would be taken as an encrypted
    // reply: a man in the middle could inject answers that way.
    if (d->assembler.HasReply() || d->assembler.PendingBytes() > 0
        || Winsock[0].BytesReceived() > 0) {
        SetLastError(FailureKind::Tls, host::SocketElement::ErrTlsHandshake,
            QStringLiteral("The server sent unencrypted bytes after accepting AUTH TLS; the "
                           "connection was closed."),
            QStringLiteral("AUTH"));
        return false;
    }
    return SecureControlConnection();
}

bool SessionCore::ProtectDataConnections()
{
    const bool sizeSet = SendCommand(QStringLiteral("PBSZ"), QStringLiteral("0"), 200);
    if (!sizeSet || !SendCommand(QStringLiteral("PROT"), QStringLiteral("P"), 200)) {
        if (ReplyCode != 0 && !d->connectCancelled)
            SetLastError(FailureKind::ServerRefusal, ReplyCode,
                QStringLiteral("The server refused to encrypt data connections (")
                    + ReplyText.trimmed() + QStringLiteral("); files would cross unencrypted."),
                sizeSet ? QStringLiteral("PROT") : QStringLiteral("PBSZ"));
        return false;
    }
    d->tlsInUse = true;
    // A TLS 1.3 session can be resumed only with the ticket the server sends
    // after the handshake. It comes before the first reply, so it is here
    // already; a server that sends none gets data connections that make a
    // new session (and says so if it demands resumption).
    if (d->tlsSession.isEmpty()) {
        ArmTimeout();
        while (d->tlsSession.isEmpty() && !TimedOut && !d->connectCancelled
            && Winsock[0].State() == host::SocketElement::StateConnected
            && Winsock[0].TlsProtocol() == QLatin1String("TLSv1.3"))
            host::PumpEvents();
    }
    return true;
}

void SessionCore::OnSocketEncrypted(int index)
{
    if (index < 0 || !Winsock.IsLoaded(index))
        return;
    const host::SocketElement &element = Winsock[index];
    if (!element.TlsSession().isEmpty())
        d->tlsSession = element.TlsSession();
    // A data connection's own certificate is held to the accepted one too:
    // one that is not stays unsecured, and the transfer fails as unsecured.
    if (index >= 1 && !m_IgnoreCertificateErrors && !element.TlsSessionResumed()
        && !CertificateStands(element, AcceptedOf(*this))) {
        d->dataTlsError = QStringLiteral("its certificate is not the one accepted (SHA-256 ")
            + element.PeerCertificateFingerprint() + QLatin1Char(')');
        return;
    }
    if (index >= 1 && index == DataSocketCount && d->dataTlsStarted) {
        d->dataSecured = true;
        d->dataTlsDetails = DescribeTls(element);
    }
}

void SessionCore::OnSessionTicket(int index)
{
    // A server may take each TLS 1.3 ticket once: the newest one, from the
    // control connection or a data connection, is the one to resume.
    if (index >= 0 && Winsock.IsLoaded(index) && !Winsock[index].TlsSession().isEmpty())
        d->tlsSession = Winsock[index].TlsSession();
}

void SessionCore::BeginDataTls(bool AfterPreliminary)
{
    if (AfterPreliminary)
        d->dataTlsAllowed = true;
    if (!d->dataTls || !d->dataTlsAllowed || d->dataTlsStarted || DataSocketCount < 1
        || !Winsock.IsLoaded(DataSocketCount))
        return;
    host::SocketElement &data = Winsock[DataSocketCount];
    // Active mode: the accept of the server's connection starts it.
    if (data.State() != host::SocketElement::StateConnected)
        return;
    d->dataTlsStarted = true;
    if (data.BytesReceived() > 0) {
        // The bytes came in the clear: never file data.
        d->dataTlsError = QStringLiteral("the server sent unencrypted data on it");
        data.Close();
        return;
    }
    try {
        data.StartClientEncryption(TlsSettingsFor(d->tlsSession));
    } catch (const host::RuntimeError &error) {
        d->dataTlsError = error.description();
        data.Close();
    }
}

bool SessionCore::DataBytesReadable(int Index) const
{
    if (!d->dataTls || Index != DataSocketCount)
        return true;
    return d->dataSecured;
}

bool SessionCore::DataCutWithoutTlsClose(const QString &Command, bool Receiver)
{
    // A binary download knows its size and judges its count; what is read
    // to the close is complete only when the server ended TLS properly.
    if (!d->dataTls || !d->dataSecured || (Receiver && !d->receiveAscii) || DataSocketCount < 1
        || !Winsock.IsLoaded(DataSocketCount) || Winsock[DataSocketCount].TlsClosedCleanly())
        return false;
    QString text = Command
        + QStringLiteral(" failed: the data connection was cut without a TLS close, so the data "
                         "may be incomplete");
    if (Receiver)
        text += QStringLiteral(" (") + QString::number(ReceivedBytes)
            + QStringLiteral(" bytes kept)");
    SetLastError(FailureKind::Tls, 500, text + QChar('.'), Command);
    return true;
}

QString SessionCore::GetTlsDetails()
{
    const host::SocketElement &control = Winsock[0];
    if (!d->tlsInUse && !control.IsEncrypted())
        return QString();
    QString text = QStringLiteral("control connection: ") + DescribeTls(control)
        + QStringLiteral("; certificate ") + control.PeerCertificateSubject()
        + QStringLiteral(", SHA-256 ") + control.PeerCertificateFingerprint();
    // With the errors ignored, the reasons are still known.
    if (!control.TlsFailureText().isEmpty())
        text += QStringLiteral("; NOT VERIFIED: ") + control.TlsFailureText();
    if (!d->dataTlsDetails.isEmpty())
        text += QStringLiteral("\ndata connection: ") + d->dataTlsDetails;
    return text;
}

} // namespace ferrow
