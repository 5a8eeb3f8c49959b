// SPDX-License-Identifier: Apache-2.0
// The facts of a server's certificate that the sessions do not tell (its
// issuer and validity): one more handshake with the server, explicit (AUTH
// TLS after the greeting) or implicit, that verifies nothing and sends
// nothing else. Event-driven; gives up after a time-out.

#pragma once

#include <QObject>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTimer>

namespace formhost {

class CertificateProbe : public QObject
{
    Q_OBJECT
public:
    CertificateProbe(
        const QString &host, quint16 port, bool implicitTls, QObject *parent = nullptr);

signals:
    // The server's certificate, or a null one when none came; once.
    void Done(const QSslCertificate &certificate);

private:
    void OnRead();
    void Finish(const QSslCertificate &certificate);

    QSslSocket m_socket;
    QTimer m_limit;
    QByteArray m_reply;
    bool m_asked = false;
    bool m_done = false;
};

} // namespace formhost
