// SPDX-License-Identifier: Apache-2.0
// The socket element's TLS half: starting encryption on a connected
// element, the handshake, certificate facts and sessions, reads and writes
// through TlsStream, and the failures. The proper close is TlsCloser's.

#include "host/winsock.h"
#include "host/winsock_p.h"

#include "host/runtimeerror.h"
#include "host/tlscloser.h"
#include "host/tlsstream.h"

#include <QCryptographicHash>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QStringList>
#include <QTcpSocket>
#include <algorithm>
#include <limits>
#include <openssl/crypto.h>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace host {

QString TlsLibraryVersion()
{
    return QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION));
}

namespace {

// Decrypted bytes taken per pass before DataArrival (few enough to stay in
// the processor's cache until the reader has written them on), and the most
// an element holds for a reader that does not take them.
constexpr qint64 kTlsPassBytes = 128 * 1024;
constexpr qint64 kTlsHeldMost = 16 * 1024 * 1024;
constexpr qint64 kTlsRecordBytes = 16 * 1024 + 256;

QString certificateSubject(const QSslCertificate &certificate)
{
    QStringList parts;
    const QList<QByteArray> attributes = certificate.subjectInfoAttributes();
    for (const QByteArray &attribute : attributes) {
        const QStringList values = certificate.subjectInfo(attribute);
        for (const QString &value : values)
            parts << QString::fromLatin1(attribute) + QLatin1Char('=') + value;
    }
    return parts.join(QStringLiteral(", "));
}

QString certificateFingerprint(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return QString();
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

// The Error event's number and the headline of its text, for each failure.
struct TlsFailureReport
{
    TlsFailure failure;
    qint16 number;
    const char *headline;
};

const TlsFailureReport kTlsFailureReports[] = {
    {TlsFailure::Untrusted, SocketElement::ErrTlsUntrusted,
        "The server's TLS certificate is not trusted"},
    {TlsFailure::Expired, SocketElement::ErrTlsExpired,
        "The server's TLS certificate has expired or is not valid yet"},
    {TlsFailure::HostNameMismatch, SocketElement::ErrTlsHostNameMismatch,
        "The server's TLS certificate is for another host"},
    {TlsFailure::Unavailable, SocketElement::ErrTlsUnavailable,
        "TLS is not available on this machine"},
};

TlsFailureReport report(TlsFailure failure)
{
    for (const TlsFailureReport &entry : kTlsFailureReports) {
        if (entry.failure == failure)
            return entry;
    }
    return {failure, SocketElement::ErrTlsHandshake, "The TLS handshake failed"};
}

// Decrypts what the library can give into the element's buffer: until it
// needs the system again, or a pass worth of bytes is there.
TlsStream::Result pullTls(TlsStream &stream, QByteArray &in)
{
    qint64 passed = 0;
    for (;;) {
        if (passed >= kTlsPassBytes || in.size() >= kTlsHeldMost)
            return TlsStream::Result::Done;
        const qint64 old = in.size();
        // Grown by at least half at a time: bytes a reader leaves are not
        // copied again for every pass.
        if (in.capacity() - old - 1 < kTlsRecordBytes)
            in.reserve(std::max(old + kTlsPassBytes + kTlsRecordBytes, in.capacity() * 3 / 2));
        const qint64 room = in.capacity() - old - 1;
        in.resize(old + room); // within the capacity: no copy
        qint64 got = 0;
        const TlsStream::Result r = stream.read(in.data() + old, room, &got);
        in.resize(old + got);
        if (r != TlsStream::Result::Done)
            return r;
        passed += got;
    }
}

} // namespace

bool SocketElement::TlsAvailable()
{
    return TlsStream::Available();
}

void SocketElement::StartClientEncryption(const TlsSettings &settings)
{
    d->startClientEncryption(settings);
}

bool SocketElement::IsEncrypted() const
{
    return d->m_tls == SocketElementPrivate::Tls::Encrypted && d->m_state == StateConnected;
}

QString SocketElement::TlsProtocol() const
{
    return d->m_tlsProtocol;
}

QString SocketElement::TlsCipher() const
{
    return d->m_tlsCipher;
}

QString SocketElement::PeerCertificateSubject() const
{
    return d->m_peerSubject;
}

QString SocketElement::PeerCertificateFingerprint() const
{
    return d->m_peerFingerprint;
}

bool SocketElement::TlsSessionResumed() const
{
    return d->m_tlsResumed;
}

QByteArray SocketElement::TlsSession() const
{
    return d->m_tlsSession;
}

TlsFailure SocketElement::TlsFailureReason() const
{
    return d->m_tlsFailure;
}

QString SocketElement::TlsFailureText() const
{
    return d->m_tlsFailureText;
}

bool SocketElement::TlsClosedCleanly() const
{
    return d->m_tlsClosedCleanly;
}

// ---------------------------------------------------------------------------

void SocketElementPrivate::resetTls()
{
    m_tls = Tls::Off;
    m_tlsFailure = TlsFailure::None;
    m_certificateProblem = TlsFailure::None;
    m_tlsFailureText.clear();
    m_tlsProtocol.clear();
    m_tlsCipher.clear();
    m_peerSubject.clear();
    m_peerFingerprint.clear();
    m_tlsSession.clear();
    m_pinnedSha256.clear();
    m_tlsResumed = false;
    m_tlsTicket = false;
    m_closeNotify = false;
    m_tlsClosedCleanly = false;
}

void SocketElementPrivate::startClientEncryption(const TlsSettings &settings)
{
    if (m_state != StateConnected || !m_socket || m_tls != Tls::Off || m_ownFd || m_plainOnly)
        throw RuntimeError(ErrInvalidOperation, badStateText());
    auto stream = std::make_unique<TlsStream>();
    QString why;
    const TlsStream::Setup setup = stream->configure(settings, m_peerIP, &why);
    if (setup == TlsStream::Setup::BadCaFile || setup == TlsStream::Setup::BadClientCertificate)
        throw RuntimeError(ErrInvalidOperation, why);
    m_pinnedSha256 = settings.pinnedSha256;
    m_tls = Tls::Handshaking;
    if (setup == TlsStream::Setup::Unavailable) {
        later([this, why] {
            if (m_state == StateConnected)
                failTls(TlsFailure::Unavailable, why);
        });
        return;
    }
    m_stream = std::move(stream);
    // The handshake starts from the event loop, so that no event is raised
    // inside this call.
    later([this] {
        if (m_state == StateConnected && m_stream && !m_ownFd)
            beginTls();
    });
}

// Takes the descriptor away from the plain socket: from here on the TLS
// library reads and writes it, and the element's own notifiers wake it.
void SocketElementPrivate::beginTls()
{
    // What the plain socket still holds goes out first, in the clear.
    if (m_socket->bytesToWrite() > 0) {
        m_socket->flush();
        if (m_socket->bytesToWrite() > 0) {
            m_tlsWaitsForPlain = true;
            return;
        }
    }
    const int fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        failTls(TlsFailure::HandshakeFailed, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // Bytes that came in the clear stay readable ahead of the decrypted ones.
    m_tlsIn = m_socket->readAll();
    retireNotifier(m_writeNotifier);
    m_socket->disconnect(q);
    // Closes the socket's descriptor only: the connection lives on in fd.
    m_socket->abort();
    m_ownFd = true;
    m_stream->attach(fd);
    m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, q);
    QObject::connect(m_readNotifier, &QSocketNotifier::activated, q, [this] { onTlsReadable(); });
    continueHandshake();
}

void SocketElementPrivate::continueHandshake()
{
    EmitScope scope(this);
    const TlsStream::Result r = m_stream->handshake();
    // The certificate is described once, as soon as the peer has sent it.
    const QByteArray certificate
        = m_peerFingerprint.isEmpty() ? m_stream->peerCertificate() : QByteArray();
    if (!certificate.isEmpty()) {
        const QSslCertificate parsed(certificate, QSsl::Der);
        m_peerSubject = certificateSubject(parsed);
        m_peerFingerprint = certificateFingerprint(parsed);
    }
    switch (r) {
    case TlsStream::Result::Done:
        break;
    case TlsStream::Result::WantRead:
        return; // the read notifier is on
    case TlsStream::Result::WantWrite:
        armWriteNotifier(true);
        return;
    case TlsStream::Result::Closed:
    case TlsStream::Result::Cut:
        failTls(TlsFailure::HandshakeFailed,
            QStringLiteral("the server closed the connection during the handshake"));
        return;
    case TlsStream::Result::Failed:
        failTls(TlsFailure::HandshakeFailed, m_stream->errorText());
        return;
    }
    if (!m_pinnedSha256.isEmpty()) {
        // A pinned certificate is the one trusted on purpose, verified or
        // not; any other is refused, however well it verifies.
        const QByteArray der = m_stream->peerCertificate();
        if (QCryptographicHash::hash(der, QCryptographicHash::Sha256) != m_pinnedSha256) {
            m_certificateProblem = TlsFailure::Untrusted;
            m_tlsFailureText = QStringLiteral("its SHA-256 fingerprint is not the pinned %1")
                                   .arg(QString::fromLatin1(m_pinnedSha256.toHex(':').toUpper()));
            failTls(m_certificateProblem, QString());
            return;
        }
    } else if (m_stream->certificateProblem() != TlsFailure::None) {
        m_certificateProblem = m_stream->certificateProblem();
        m_tlsFailureText = m_stream->certificateProblemText();
        if (!m_stream->ignoringCertificateErrors()) {
            failTls(m_certificateProblem, QString());
            return;
        }
    }
    m_tls = Tls::Encrypted;
    m_tlsProtocol = m_stream->protocol();
    m_tlsCipher = m_stream->cipher();
    m_tlsResumed = m_stream->resumed();
    // Before TLS 1.3 the session is resumable at once; a TLS 1.3 session
    // only with the ticket that comes after the handshake.
    if (!m_stream->isTls13()) {
        m_stream->takeNewSession();
        m_tlsSession = m_stream->session();
    }
    const quint32 generation = m_generation;
    emit m_array->Encrypted(m_index);
    if (!alive(generation) || m_state != StateConnected || !m_stream)
        return;
    if (m_queued > 0 || m_sendPending)
        scheduleSends();
    // Application bytes may have come with the handshake's last flight.
    postPull();
}

void SocketElementPrivate::postPull()
{
    laterOnce(m_pullPosted, [this] {
        if (m_stream && m_state == StateConnected)
            onTlsReadable();
    });
}

void SocketElementPrivate::onTlsReadable()
{
    if (!m_stream || m_state != StateConnected)
        return;
    if (m_tls == Tls::Handshaking) {
        continueHandshake();
        return;
    }
    if (m_tls != Tls::Encrypted)
        return;
    EmitScope scope(this);
    const quint32 generation = m_generation;
    if (m_writeWantsRead) {
        m_writeWantsRead = false;
        scheduleSends();
    }
    for (;;) {
        const TlsStream::Result r = pullTls(*m_stream, m_tlsIn);
        if (m_stream->takeNewSession()) {
            m_tlsSession = m_stream->session();
            m_tlsTicket = true;
            emit m_array->SessionTicketReceived(m_index);
            if (!alive(generation) || m_state != StateConnected || !m_stream)
                return;
        }
        const qint64 available = m_tlsIn.size();
        const quint64 reads = m_reads;
        if (available > m_reported) {
            m_reported = available;
            emit m_array->DataArrival(
                m_index, qint32(std::min<qint64>(available, std::numeric_limits<qint32>::max())));
            if (!alive(generation) || m_state != StateConnected || !m_stream)
                return;
        }
        switch (r) {
        case TlsStream::Result::WantRead:
            return;
        case TlsStream::Result::WantWrite:
            m_readWantsWrite = true;
            armWriteNotifier(true);
            return;
        case TlsStream::Result::Closed:
            m_closeNotify = true;
            [[fallthrough]];
        case TlsStream::Result::Cut:
            // Nothing more comes; the descriptor would read as ready forever.
            m_readNotifier->setEnabled(false);
            peerClosed();
            return;
        case TlsStream::Result::Failed:
            failTlsConnection();
            return;
        case TlsStream::Result::Done:
            break;
        }
        // A pass ended with more to read. A handler that took the bytes
        // gets the next ones now; one that left them is not given more
        // than kTlsHeldMost, and hears again with the next arrival.
        if (m_reads != reads)
            continue;
        if (m_tlsIn.size() >= kTlsHeldMost)
            m_readNotifier->setEnabled(false);
        else if (m_stream->hasPending())
            postPull(); // the system shows nothing of what the library holds
        return;
    }
}

// After a read: a reader that was held back reads again, and what the
// library already holds is decrypted without waiting for the system.
void SocketElementPrivate::resumeTlsReads()
{
    if (!m_stream || !m_readNotifier || m_tls != Tls::Encrypted || m_state != StateConnected)
        return;
    if (!m_readNotifier->isEnabled() && m_tlsIn.size() < kTlsHeldMost) {
        m_readNotifier->setEnabled(true);
        if (m_stream->hasPending())
            postPull();
    }
}

bool SocketElementPrivate::canWriteTls() const
{
    return m_ownFd && m_stream && m_tls == Tls::Encrypted && m_state == StateConnected
        && !m_writeWantsRead && !(m_writeNotifier && m_writeNotifier->isEnabled());
}

// Encrypts straight from the queued pieces, as far as the system takes them;
// with KEEPTAIL, a last part below one record stays queued.
void SocketElementPrivate::writeTls(bool keepTail)
{
    if (!canWriteTls())
        return; // still handshaking, or waiting for the system
    const TlsStream::Result r = writeQueued(*m_stream,
        TlsQueue {m_queue, m_frontSent, m_queued, m_tlsOut, m_tlsOutSent}, m_pumped, keepTail);
    if (r == TlsStream::Result::Done && m_queued == 0)
        clearQueue();
    else if (r == TlsStream::Result::WantWrite)
        armWriteNotifier(true);
    else if (r == TlsStream::Result::WantRead)
        m_writeWantsRead = true; // the read notifier is on
    else if (r == TlsStream::Result::Failed) {
        // Reported from the event loop, never inside the caller's SendData.
        later([this] {
            if (m_stream && m_state == StateConnected)
                failTlsConnection();
        });
    }
    // A peer that closed or cut the connection: the read side reports it.
}

// The TLS library failed on an established connection: it is given up and
// Error says why, in the library's words.
void SocketElementPrivate::failTlsConnection()
{
    const QString detail = m_stream ? m_stream->errorText() : QString();
    releaseTls(false);
    setState(StateError);
    m_sendPending = false;
    const SocketErrorText e = describe(QAbstractSocket::SslInternalError);
    QString text = QString::fromLatin1(e.text);
    if (!detail.isEmpty())
        text += QStringLiteral(": ") + detail;
    raiseError(e.number, text);
}

// Gives the TLS connection up: gracefully (queued bytes, close_notify, the
// peer's close awaited apart from the element) or at once.
void SocketElementPrivate::releaseTls(bool graceful)
{
    retireNotifier(m_readNotifier);
    retireNotifier(m_writeNotifier);
    if (!m_stream)
        return;
    if (graceful && m_ownFd) {
        std::deque<QByteArray> queue;
        queue.swap(m_queue);
        new TlsCloser(m_array, std::move(m_stream), std::move(queue), m_frontSent, m_queued,
            std::exchange(m_tlsOut, QByteArray()), m_tlsOutSent);
        m_tlsOutSent = 0;
        clearQueue();
    }
    m_stream.reset();
}

void SocketElementPrivate::failTls(TlsFailure failure, const QString &why)
{
    m_tls = Tls::Off;
    m_tlsFailure = failure;
    const TlsFailureReport entry = report(failure);
    QString text = QString::fromLatin1(entry.headline);
    const QString detail = m_certificateProblem != TlsFailure::None && !m_tlsFailureText.isEmpty()
        ? m_tlsFailureText
        : why;
    if (!detail.isEmpty())
        text += QStringLiteral(": ") + detail;
    if (!m_peerFingerprint.isEmpty())
        text += QStringLiteral(" (certificate %1, SHA-256 %2)")
                    .arg(m_peerSubject, m_peerFingerprint);
    m_tlsFailureText = text;
    setState(StateError);
    m_sendPending = false;
    releaseTls(false);
    raiseError(entry.number, text);
}

// The decrypted bytes go to the caller without a copy: the buffers trade
// places, and the caller's old storage takes the next bytes.
qint64 SocketElementPrivate::takeTls(QByteArray &buffer, qint64 maximum)
{
    const qint64 wanted = std::min<qint64>(m_tlsIn.size(), std::max<qint64>(maximum, 0));
    if (wanted <= 0) {
        buffer.resize(0);
        resumeTlsReads();
        return 0;
    }
    if (wanted == m_tlsIn.size()) {
        buffer.swap(m_tlsIn);
        if (m_tlsIn.isDetached())
            m_tlsIn.resize(0); // keeps the capacity
        else
            m_tlsIn = QByteArray();
    } else {
        if (buffer.capacity() < wanted)
            buffer.reserve(wanted);
        buffer.resize(wanted);
        std::memcpy(buffer.data(), m_tlsIn.constData(), size_t(wanted));
        m_tlsIn.remove(0, wanted);
    }
    resumeTlsReads();
    paceReads(buffer.size());
    return buffer.size();
}

} // namespace host
