// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/winsock.h"

#include <QByteArray>
#include <QString>
#include <memory>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace host {

// Client-role TLS driven straight on a socket descriptor: records are read
// from and written to the descriptor by the library itself, plaintext goes
// to and comes from the caller's buffers. Never blocks; every call says what
// it waits for. Private to the socket elements.
class TlsStream
{
public:
    enum class Result {
        Done, // finished, or bytes moved
        WantRead, // try again once the descriptor is readable
        WantWrite, // try again once it is writable
        Closed, // the peer's close_notify
        Cut, // the connection ended (or was reset) without close_notify
        Failed, // a protocol or system failure: errorText()
    };

    TlsStream();
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // True when a client context can be made at all.
    static bool Available();

    enum class Setup { Ok, BadCaFile, BadClientCertificate, Unavailable };
    // Makes the context: trust (system roots plus extraCaFile), protocol
    // range, the name to verify (fallbackPeerName when the settings name
    // none), a session to resume. *error says why when it is not Ok.
    Setup configure(const TlsSettings &settings, const QString &fallbackPeerName, QString *error);
    // Takes the descriptor over (it is closed with the stream).
    void attach(int fd);
    int descriptor() const { return m_fd; }

    Result handshake();
    // Decrypts at most `room` bytes into `into`; *got is what was put there.
    Result read(char *into, qint64 room, qint64 *got);
    // Encrypts and hands over from `from`; *put is what was taken.
    Result write(const char *from, qint64 size, qint64 *put);
    // Sends close_notify (Done once it is handed to the system).
    Result shutdown();
    // Bytes inside the library, read from the descriptor but not yet
    // returned by read(): the descriptor shows nothing of them.
    bool hasPending() const;

    QString errorText() const { return m_error; }
    // The worst problem the certificate check found, and its texts.
    TlsFailure certificateProblem() const { return m_problem; }
    QString certificateProblemText() const { return m_problemText; }
    bool ignoringCertificateErrors() const { return m_ignoreErrors; }

    QString protocol() const;
    QString cipher() const;
    // The server's certificate (DER) as it sent it on this connection, also
    // after a failed certificate check; of a resumed session, once resumed.
    // Empty until then.
    QByteArray peerCertificate() const;
    bool resumed() const;
    // The latest resumable session (the bytes another stream's settings take).
    QByteArray session() const { return m_session; }
    // True once for each session the server issued since the last call.
    bool takeNewSession();
    bool isTls13() const;

    struct Transport;

private:
    friend struct TlsCallbacks;
    Result outcome(int ret);

    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    std::unique_ptr<Transport> m_transport;
    int m_fd = -1;
    bool m_ignoreErrors = false;
    bool m_newSession = false;
    TlsFailure m_problem = TlsFailure::None;
    QString m_problemText;
    QByteArray m_sentCertificate; // DER, as the verification saw it
    QString m_error;
    QByteArray m_session;
    QByteArray m_resume;
};

} // namespace host
