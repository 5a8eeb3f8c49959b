// SPDX-License-Identifier: Apache-2.0
#include "host/tlsstream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslError>
#include <QStringList>
#include <QUrl>
#include <utility>

#include <cerrno>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

// One system read takes many records at once; the library then decrypts
// them from its own buffer without asking the system again.
constexpr long kReadAheadBytes = 256 * 1024;

// Certificate problems in the words the rest of the system uses for them.
struct VerifyError
{
    // Matched against X509_STORE_CTX_get_error() in TlsCallbacks::verify.
    int code;
    // Used for its text alone: QSslError turns it into the wording shown to the user.
    QSslError::SslError error;
    // The coarse class that severity() ranks when a chain has several problems.
    TlsFailure failure;
};

// Searched from the top by verify(). A code that is missing here still counts as Untrusted, with
// the library's own text, so a gap in the table costs wording and not strictness.
const VerifyError kVerifyErrors[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, QSslError::CertificateExpired, TlsFailure::Expired},
    {X509_V_ERR_CERT_NOT_YET_VALID, QSslError::CertificateNotYetValid, TlsFailure::Expired},
    {X509_V_ERR_HOSTNAME_MISMATCH, QSslError::HostNameMismatch, TlsFailure::HostNameMismatch},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, QSslError::HostNameMismatch, TlsFailure::HostNameMismatch},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, QSslError::UnableToGetIssuerCertificate,
        TlsFailure::Untrusted},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, QSslError::UnableToDecryptCertificateSignature,
        TlsFailure::Untrusted},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, QSslError::UnableToDecodeIssuerPublicKey,
        TlsFailure::Untrusted},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, QSslError::CertificateSignatureFailed,
        TlsFailure::Untrusted},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, QSslError::InvalidNotBeforeField,
        TlsFailure::Untrusted},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, QSslError::InvalidNotAfterField,
        TlsFailure::Untrusted},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, QSslError::SelfSignedCertificate,
        TlsFailure::Untrusted},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, QSslError::SelfSignedCertificateInChain,
        TlsFailure::Untrusted},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, QSslError::UnableToGetLocalIssuerCertificate,
        TlsFailure::Untrusted},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, QSslError::UnableToVerifyFirstCertificate,
        TlsFailure::Untrusted},
    {X509_V_ERR_CERT_REVOKED, QSslError::CertificateRevoked, TlsFailure::Untrusted},
    {X509_V_ERR_INVALID_CA, QSslError::InvalidCaCertificate, TlsFailure::Untrusted},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, QSslError::PathLengthExceeded, TlsFailure::Untrusted},
    {X509_V_ERR_INVALID_PURPOSE, QSslError::InvalidPurpose, TlsFailure::Untrusted},
    {X509_V_ERR_CERT_UNTRUSTED, QSslError::CertificateUntrusted, TlsFailure::Untrusted},
    {X509_V_ERR_CERT_REJECTED, QSslError::CertificateRejected, TlsFailure::Untrusted},
};

// An untrusted certificate says nothing reliable about its dates or names,
// so that is the reason given first.
int severity(TlsFailure failure)
{
    // The numbers matter only relative to each other. With an expired leaf (2) under an unknown
    // issuer (3), Untrusted is kept whichever of the two is reported first.
    switch (failure) {
    case TlsFailure::Untrusted:
        return 3;
    case TlsFailure::Expired:
        return 2;
    case TlsFailure::HostNameMismatch:
        return 1;
    default:
        return 0;
    }
}

// The library's last error, as one line; the queue is left empty.
QString libraryError()
{
    QStringList texts;
    // ERR_get_error() removes the entry it returns, oldest first, so the loop both collects the
    // texts and empties the queue. A code without a known reason is shown in hex: 0x1234 becomes
    // "error 1234".
    while (const unsigned long code = ERR_get_error()) {
        const char *reason = ERR_reason_error_string(code);
        texts << (reason ? QString::fromLatin1(reason)
                         : QStringLiteral("error %1").arg(code, 0, 16));
    }
    // Empty when nothing was queued; outcome() relies on that to fall back to the errno text.
    return texts.join(QStringLiteral("; "));
}

// Errors another user of the library left on this thread would be taken
// for the outcome of the next call; looking is cheaper than clearing.
void clearStaleErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

// The system's roots. Where its certificate folder is hashed, a chain's
// issuers are looked up there by name as a verification needs them, instead
// of every certificate of the bundle being read and parsed for each
// connection (most of a short session's time otherwise). The system's own
// bundle holds the same certificates as that folder; a bundle named
// elsewhere (SSL_CERT_FILE) is read as well.
void addSystemRoots(X509_STORE *store)
{
    // A variable that is set but empty counts as not set, so the library's built-in path applies.
    auto setting = [](const char *variable, const char *fallback) {
        const QString value = qEnvironmentVariable(variable);
        return value.isEmpty() ? QString::fromLocal8Bit(fallback) : value;
    };
    const QString folder = setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    const QString bundle = setting(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    // Resolved once per process. The canonical path follows symlinks, so two names of the same
    // bundle compare equal below.
    static const QString systemBundle
        = QFileInfo(QString::fromLocal8Bit(X509_get_default_cert_file())).canonicalFilePath();
    // A hashed folder names its files by subject hash and a counter from 0, so a single entry
    // ending in .0 is enough to recognise one.
    const bool hashed
        = !QDir(folder).entryList({QStringLiteral("*.0")}, QDir::Files | QDir::System).isEmpty();
    const QString bundlePath = QFileInfo(bundle).canonicalFilePath();
    // Without a hashed folder the bundle is loaded in any case. With one, it is loaded only if it
    // exists and is a different file from the system's: SSL_CERT_FILE naming a private bundle is
    // read, while the default bundle is skipped.
    if (!hashed || (!bundlePath.isEmpty() && bundlePath != systemBundle))
        X509_STORE_load_file(store, QFile::encodeName(bundle).constData());
    // This registers the folder for lookups and parses nothing yet; certificates are opened when a
    // chain asks for their issuer.
    X509_STORE_load_path(store, QFile::encodeName(folder).constData());
    ERR_clear_error(); // a missing bundle or folder is not this connection's failure
}

} // namespace

// The descriptor under the library: plain send(2)/recv(2), never raising
// SIGPIPE on a connection the peer has reset.
struct TlsStream::Transport
{
    // Borrowed: the stream's m_fd owns the descriptor and the destructor closes it.
    int fd = -1;
    // Set once recv() has returned 0. It lets outcome() tell a connection that just ended from
    // other failures.
    bool eof = false;
    // The errno of the last failed send or recv, saved here because later calls may change errno
    // before outcome() looks at it.
    int error = 0;
};

// The functions the library calls back. The BIO ones reach their Transport through the BIO's data
// pointer, set in attach(); verify and newSession reach their stream through the SSL's app data,
// set in configure(). Both pointers must be in place before the handshake starts.
struct TlsCallbacks
{
    static BIO_METHOD *method()
    {
        // One method table serves all streams and lives as long as the process. The initialisation
        // of a local static is thread-safe, so streams on several threads may ask for it at once.
        static BIO_METHOD *made = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "host socket");
            BIO_meth_set_write(m, &TlsCallbacks::write);
            BIO_meth_set_read(m, &TlsCallbacks::read);
            BIO_meth_set_ctrl(m, &TlsCallbacks::ctrl);
            // A BIO not marked as initialised refuses reads and writes. The data pointer is still
            // null at this point; attach() fills it in.
            BIO_meth_set_create(m, [](BIO *bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
            return m;
        }();
        return made;
    }
    static int write(BIO *bio, const char *data, int size)
    {
        auto *t = static_cast<TlsStream::Transport *>(BIO_get_data(bio));
        // The flags describe the latest call only: one left over from an earlier EAGAIN would turn
        // a real error into a request to retry.
        BIO_clear_retry_flags(bio);
        for (;;) {
            // MSG_DONTWAIT keeps the call from blocking even if the descriptor itself is in
            // blocking mode. A short count is fine: the library sends the rest with another call.
            const ssize_t n = ::send(t->fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return int(n);
            if (errno == EINTR)
                continue;
            t->error = errno;
            // The retry flag is what SSL_get_error() reports as WANT_WRITE. Without it the same -1
            // becomes SSL_ERROR_SYSCALL, and outcome() ends the stream with Cut or Failed.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                BIO_set_retry_write(bio);
            return -1;
        }
    }
    static int read(BIO *bio, char *data, int size)
    {
        auto *t = static_cast<TlsStream::Transport *>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        for (;;) {
            const ssize_t n = ::recv(t->fd, data, size_t(size), MSG_DONTWAIT);
            if (n > 0)
                return int(n);
            if (n == 0) {
                // Zero without a retry flag means the end of the stream. Whether that is a proper
                // end depends on close_notify having come before, which the library knows and this
                // function does not.
                t->eof = true;
                return 0;
            }
            if (errno == EINTR)
                continue;
            t->error = errno;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                BIO_set_retry_read(bio);
            return -1;
        }
    }
    static long ctrl(BIO *bio, int command, long, void *)
    {
        auto *t = static_cast<TlsStream::Transport *>(BIO_get_data(bio));
        switch (command) {
        // The library may ask this after a read that returned nothing. The data pointer is null
        // until attach() has set it, hence the test.
        case BIO_CTRL_EOF:
            return t && t->eof ? 1 : 0;
        // Nothing is buffered here, so there is nothing to do, but success must be reported: the
        // handshake flushes its messages and takes 0 for a failure.
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
        }
    }

    static TlsStream *stream(SSL *ssl) { return static_cast<TlsStream *>(SSL_get_app_data(ssl)); }

    // Every problem is noted and the handshake goes on; the stream decides
    // afterwards, so that the certificate can be shown with the reason.
    static int verify(int ok, X509_STORE_CTX *context)
    {
        // The library stores the SSL being verified in the context under this index; it is the
        // only way from the context back to the stream.
        auto *ssl = static_cast<SSL *>(
            X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
        TlsStream *self = ssl ? stream(ssl) : nullptr;
        // The certificate this server sent on this connection: until it
        // comes, the session offered for resumption names another's.
        if (self && self->m_sentCertificate.isEmpty()) {
            // This is the leaf of the chain, whatever depth the callback is running for, so the
            // first call is enough. The pointer is borrowed and must not be freed.
            if (X509 *leaf = X509_STORE_CTX_get0_cert(context)) {
                // With a null target i2d_X509 only returns the length. The second call writes the
                // bytes and advances the pointer it is given, so it gets a copy of the buffer's
                // address.
                const int size = i2d_X509(leaf, nullptr);
                if (size > 0) {
                    self->m_sentCertificate.resize(size);
                    auto *out = reinterpret_cast<unsigned char *>(self->m_sentCertificate.data());
                    i2d_X509(leaf, &out);
                }
            }
        }
        // The callback also runs for certificates that passed; those leave no note.
        if (ok)
            return 1;
        if (!self)
            return 0;
        const int code = X509_STORE_CTX_get_error(context);
        // The default for codes the table does not know: an unfamiliar problem gets the gravest
        // class.
        TlsFailure failure = TlsFailure::Untrusted;
        QString text;
        for (const VerifyError &known : kVerifyErrors) {
            if (known.code == code) {
                failure = known.failure;
                text = QSslError(known.error).errorString();
                break;
            }
        }
        if (text.isEmpty())
            text = QString::fromLatin1(X509_verify_cert_error_string(code));
        // Strictly greater, so among problems of equal rank the first one stays.
        if (severity(failure) > severity(self->m_problem))
            self->m_problem = failure;
        // Whole entries are compared, not substrings. If leaf and intermediate have both expired,
        // the callback runs for each but the text appears once.
        if (!self->m_problemText.split(QStringLiteral("; ")).contains(text))
            self->m_problemText
                += (self->m_problemText.isEmpty() ? QString() : QStringLiteral("; ")) + text;
        // Accepting here means the handshake can succeed with a bad certificate. Done from
        // handshake() is therefore no verdict on the peer: m_problem has to be looked at before
        // any data is trusted to the connection.
        return 1;
    }

    // Runs inside whichever library call receives the session. With TLS 1.3 tickets come after the
    // handshake, so this is usually a read(), and a server may send several: each replaces the one
    // before.
    static int newSession(SSL *ssl, SSL_SESSION *session)
    {
        TlsStream *self = stream(ssl);
        if (!self)
            return 0;
        // Measured first, then written, as with the certificate above; a length that differs the
        // second time discards the session.
        const int size = i2d_SSL_SESSION(session, nullptr);
        if (size <= 0)
            return 0;
        QByteArray bytes(size, Qt::Uninitialized);
        auto *out = reinterpret_cast<unsigned char *>(bytes.data());
        if (i2d_SSL_SESSION(session, &out) != size)
            return 0;
        self->m_session = bytes;
        self->m_newSession = true;
        return 0; // the library keeps its own reference
    }
};

// The Transport is allocated separately, so its address stays fixed for the BIO that points to it.
TlsStream::TlsStream()
    : m_transport(std::make_unique<Transport>())
{ }

TlsStream::~TlsStream()
{
    // The BIO has no destroy callback, so freeing it leaves the descriptor open and it is closed
    // last. No close_notify goes out here; shutdown() has to be called first for that. The
    // Transport, a member, outlives the BIO.
    if (m_ssl)
        SSL_free(m_ssl); // frees the BIO with it
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TlsStream::Available()
{
    // Repeated calls are harmless: the library initialises itself once.
    return OPENSSL_init_ssl(0, nullptr) == 1;
}

TlsStream::Setup TlsStream::configure(
    const TlsSettings &settings, const QString &fallbackPeerName, QString *error)
{
    // Meant for a fresh stream, before attach(). When a step below fails, what was already made
    // stays in the members for the destructor to free, but m_ssl is still null and the connection
    // cannot be used.
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        *error = libraryError();
        return Setup::Unavailable;
    }
    addSystemRoots(SSL_CTX_get_cert_store(m_ctx));
    if (!settings.extraCaFile.isEmpty()) {
        QFile pem(settings.extraCaFile);
        // A file that cannot be opened gives no text and ends in the same BadCaFile as one without
        // certificates.
        const QByteArray text = pem.open(QIODevice::ReadOnly) ? pem.readAll() : QByteArray();
        int added = 0;
        if (!text.isEmpty()) {
            BIO *in = BIO_new_mem_buf(text.constData(), int(text.size()));
            X509_STORE *store = SSL_CTX_get_cert_store(m_ctx);
            // Reads one PEM block after another until none is left. The store takes a reference of
            // its own, so ours is released whether or not the certificate was added.
            while (X509 *certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
                if (X509_STORE_add_cert(store, certificate) == 1)
                    ++added;
                X509_free(certificate);
            }
            BIO_free(in);
            ERR_clear_error(); // the end of the file reads as an error
        }
        // One usable certificate is enough. These roots add to the system's; they do not replace
        // them.
        if (added == 0) {
            *error = QStringLiteral("No certificate could be read from \"%1\"")
                         .arg(settings.extraCaFile);
            return Setup::BadCaFile;
        }
    }
    if (!settings.clientCertificateFile.isEmpty()) {
        const QByteArray certificate = QFile::encodeName(settings.clientCertificateFile);
        // Without a separate key file, the key is expected in the same PEM file as the
        // certificate.
        const QByteArray key
            = QFile::encodeName(settings.clientKeyFile.isEmpty() ? settings.clientCertificateFile
                                                                 : settings.clientKeyFile);
        // The file holds the client's own certificate first, then any intermediates, which are
        // sent along to the server.
        if (SSL_CTX_use_certificate_chain_file(m_ctx, certificate.constData()) != 1) {
            *error = QStringLiteral("The client certificate \"%1\" could not be read: %2")
                         .arg(settings.clientCertificateFile, libraryError());
            return Setup::BadClientCertificate;
        }
        if (SSL_CTX_use_PrivateKey_file(m_ctx, key.constData(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(m_ctx) != 1) {
            *error = QStringLiteral("The client key \"%1\" could not be read or does not belong "
                                    "to the certificate: %2")
                         .arg(QFile::decodeName(key), libraryError());
            return Setup::BadClientCertificate;
        }
    }
    // The range is TLS 1.2 to the newest by default, 1.2 to 1.2 for Tls12Only, and 1.3 to the
    // newest for Tls13Only. Zero as the upper bound means no limit.
    int lowest = TLS1_2_VERSION;
    int highest = 0; // the newest the library has
    if (settings.protocol == TlsSettings::Protocol::Tls12Only)
        highest = TLS1_2_VERSION;
    else if (settings.protocol == TlsSettings::Protocol::Tls13Only)
        lowest = TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(m_ctx, lowest);
    SSL_CTX_set_max_proto_version(m_ctx, highest);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, &TlsCallbacks::verify);
    // Sessions are handed to the caller, who passes them to the next stream.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Called only because client caching is on in the mode above; the library's internal store
    // stays unused.
    SSL_CTX_sess_set_new_cb(m_ctx, &TlsCallbacks::newSession);
    // With partial writes a call may return after one record: 64 KiB offered can come back as
    // 16384 written, and the caller goes on from there. The second mode lets a retry pass the same
    // bytes at another address; otherwise the library rejects it as a bad write retry.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Lets one recv() take in more than the record being read. Bytes can then wait inside the
    // library while the socket has nothing to report, which is why hasPending() exists.
    SSL_CTX_set_read_ahead(m_ctx, 1);
    SSL_CTX_set_default_read_buffer_len(m_ctx, kReadAheadBytes);
    m_ssl = SSL_new(m_ctx);
    if (!m_ssl) {
        *error = libraryError();
        return Setup::Unavailable;
    }
    // Must precede the handshake, since verify and newSession find the stream through it.
    SSL_set_app_data(m_ssl, this);
    SSL_set_connect_state(m_ssl);

    const QString name
        = settings.peerName.trimmed().isEmpty() ? fallbackPeerName : settings.peerName.trimmed();
    X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
    // Refuses a wildcard that is just part of a label, such as www*.example.com; *.example.com
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    QHostAddress literal;
    // An address is checked against the certificate's IP entries. No server name is sent for it,
    // as that extension carries host names only.
    if (literal.setAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, literal.toString().toLatin1().constData());
    } else if (!name.isEmpty()) {
        // Certificates and the server name extension use the ASCII form: bücher.example becomes
        // xn--bcher-kva.example.
        const QByteArray ascii = QUrl::toAce(name);
        SSL_set_tlsext_host_name(m_ssl, ascii.constData());
        SSL_set1_host(m_ssl, ascii.constData());
    }
    m_ignoreErrors = settings.ignoreCertificateErrors;
    if (!settings.resumeSession.isEmpty()) {
        const auto *in
            = reinterpret_cast<const unsigned char *>(settings.resumeSession.constData());
        if (SSL_SESSION *session
            = d2i_SSL_SESSION(nullptr, &in, long(settings.resumeSession.size()))) {
            // The SSL takes its own reference, so ours is freed right away. The server may still
            // decline the session; resumed() tells after the handshake.
            SSL_set_session(m_ssl, session);
            SSL_SESSION_free(session);
        }
        ERR_clear_error(); // bytes that are no session mean a full handshake
    }
    return Setup::Ok;
}

void TlsStream::attach(int fd)
{
    // From here on the stream owns the descriptor and closes it when destroyed. configure() must
    // have returned Ok before, since m_ssl is used below.
    m_fd = fd;
    m_transport->fd = fd;
    BIO *bio = BIO_new(TlsCallbacks::method());
    BIO_set_data(bio, m_transport.get());
    // The same BIO serves both directions. The SSL takes over our one reference and frees it in
    // SSL_free().
    SSL_set_bio(m_ssl, bio, bio);
}

TlsStream::Result TlsStream::outcome(int ret)
{
    // Depends on the call that returned ret being the last library call for this SSL on this
    // thread, so nothing may come between the two.
    const int error = SSL_get_error(m_ssl, ret);
    // Every way out leaves the thread's error queue empty, as the next call's
    // SSL_get_error needs it.
    switch (error) {
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return Result::WantRead;
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        return Result::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return Result::Closed;
    case SSL_ERROR_SYSCALL: {
        // Taken before the branches, so the queue is emptied on both ways out.
        const QString queued = libraryError();
        // The peer went away without close_notify. Cut is kept apart from Closed because what was
        // received may be incomplete.
        if (m_transport->eof || m_transport->error == ECONNRESET || m_transport->error == EPIPE) {
            m_error = QStringLiteral("the connection was closed without close_notify");
            return Result::Cut;
        }
        m_error
            = queued.isEmpty() ? QString::fromLocal8Bit(std::strerror(m_transport->error)) : queued;
        return Result::Failed;
    }
    default: {
        // Peeked before libraryError() empties the queue. Newer OpenSSL versions report a missing
        // close_notify as this protocol error instead of SSL_ERROR_SYSCALL, so both branches have
        // to recognise it.
        const unsigned long code = ERR_peek_error();
        m_error = libraryError();
        if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING || m_transport->eof) {
            return Result::Cut;
        }
        return Result::Failed;
    }
    }
}

TlsStream::Result TlsStream::handshake()
{
    ERR_clear_error();
    const int ret = SSL_do_handshake(m_ssl);
    // After WantRead or WantWrite the caller waits for the socket and calls again; the library
    // resumes where it stopped.
    return ret == 1 ? Result::Done : outcome(ret);
}

TlsStream::Result TlsStream::read(char *into, qint64 room, qint64 *got)
{
    *got = 0;
    clearStaleErrors();
    size_t n = 0;
    // One call yields at most what one record holds, so a caller loops until WantRead, as
    // TlsCloser::readable() does. Even a read may answer WantWrite, when the protocol needs to
    // send something first.
    const int ret = SSL_read_ex(m_ssl, into, size_t(room), &n);
    if (ret == 1) {
        *got = qint64(n);
        return Result::Done;
    }
    return outcome(ret);
}

TlsStream::Result TlsStream::write(const char *from, qint64 size, qint64 *put)
{
    *put = 0;
    clearStaleErrors();
    size_t n = 0;
    // After WantWrite nothing is counted in put, yet the library may hold a record already
    // encrypted from these bytes: the next write must start with the same ones.
    const int ret = SSL_write_ex(m_ssl, from, size_t(size), &n);
    if (ret == 1) {
        *put = qint64(n);
        return Result::Done;
    }
    return outcome(ret);
}

TlsStream::Result TlsStream::shutdown()
{
    ERR_clear_error();
    const int ret = SSL_shutdown(m_ssl);
    // 0 means our close_notify is out and the peer's has not come, 1 that both are done. Either is
    // enough for TlsCloser to close its sending side.
    if (ret >= 0)
        return Result::Done; // ours is sent; the peer's is not waited for here
    return outcome(ret);
}

bool TlsStream::hasPending() const
{
    // Also counts bytes taken from the socket but not yet decrypted, which SSL_pending() would
    // leave out. A true answer does not promise that a read() yields data: the record may be
    // incomplete.
    return m_ssl && SSL_has_pending(m_ssl) == 1;
}

QString TlsStream::protocol() const
{
    switch (SSL_version(m_ssl)) {
    case TLS1_2_VERSION:
        return QStringLiteral("TLSv1.2");
    case TLS1_3_VERSION:
        return QStringLiteral("TLSv1.3");
    default:
        return QStringLiteral("unknown");
    }
}

bool TlsStream::isTls13() const
{
    return SSL_version(m_ssl) == TLS1_3_VERSION;
}

QString TlsStream::cipher() const
{
    const SSL_CIPHER *cipher = SSL_get_current_cipher(m_ssl);
    // Null until a cipher has been agreed on.
    return cipher ? QString::fromLatin1(SSL_CIPHER_get_name(cipher)) : QString();
}

QByteArray TlsStream::peerCertificate() const
{
    if (!m_sentCertificate.isEmpty())
        return m_sentCertificate;
    // A resumed session's certificate is the one it was made with; before the
    // handshake has decided, the offered session's is no word on this server.
    if (!SSL_is_init_finished(m_ssl) || !SSL_session_reused(m_ssl))
        return QByteArray();
    // Borrowed from the session, so it is not freed here.
    X509 *certificate = SSL_get0_peer_certificate(m_ssl);
    if (!certificate)
        return QByteArray();
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0)
        return QByteArray();
    QByteArray der(size, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(certificate, &out);
    return der;
}

bool TlsStream::resumed() const
{
    // Meaningful once the handshake is done.
    return SSL_session_reused(m_ssl) == 1;
}

bool TlsStream::takeNewSession()
{
    // Reads and clears the flag in one step, so a session is announced once; its bytes stay in
    // m_session until the next one arrives.
    return std::exchange(m_newSession, false);
}

} // namespace host
