// SPDX-License-Identifier: Apache-2.0
#include "certificateprobe.h"

namespace formhost {

// Fetches a server's TLS certificate over a connection of its own and hands it on through Done.
// With implicitTls the handshake begins on connecting; otherwise OnRead waits for the 220
// greeting, sends AUTH TLS and starts the handshake on 234. Success, error, disconnect and
// time-out all end in Finish, where m_done lets only the first of them emit.
CertificateProbe::CertificateProbe(
    const QString &host, quint16 port, bool implicitTls, QObject *parent)
    : QObject(parent)
{
    // Only to read the certificate: it is not trusted for anything here.
    m_socket.setPeerVerifyMode(QSslSocket::QueryPeer);
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] { Finish(QSslCertificate()); });
    connect(
        &m_socket, &QSslSocket::encrypted, this, [this] { Finish(m_socket.peerCertificate()); });
    connect(&m_socket, &QSslSocket::errorOccurred, this,
        [this] { Finish(m_socket.peerCertificate()); });
    connect(
        &m_socket, &QSslSocket::disconnected, this, [this] { Finish(m_socket.peerCertificate()); });
    // One limit of 10 seconds spans connecting, the replies and the handshake; no step restarts
    // it.
    m_limit.start(10000);
    if (implicitTls) {
        m_socket.connectToHostEncrypted(host, port);
        return;
    }
    connect(&m_socket, &QSslSocket::readyRead, this, &CertificateProbe::OnRead);
    m_socket.connectToHost(host, port);
}

void CertificateProbe::OnRead()
{
    if (m_socket.isEncrypted() || m_done)
        return;
    m_reply += m_socket.readAll();
    // A reply's last line: three digits and a space.
    while (true) {
        const qsizetype end = m_reply.indexOf('\n');
        if (end < 0) {
            if (m_reply.size() > 64 * 1024)
                Finish(QSslCertificate());
            return;
        }
        const QByteArray line = m_reply.left(end);
        m_reply.remove(0, end + 1);
        // "220-Welcome" is passed over as a continuation line, "220 Ready" is acted on.
        if (line.size() < 4 || line[3] != ' ')
            continue;
        if (!m_asked && line.startsWith("220")) {
            m_asked = true;
            m_socket.write("AUTH TLS\r\n");
        } else if (m_asked && line.startsWith("234")) {
            m_socket.startClientEncryption();
            return;
        } else {
            Finish(QSslCertificate());
            return;
        }
    }
}

void CertificateProbe::Finish(const QSslCertificate &certificate)
{
    if (m_done)
        return;
    // Set before abort(), which can emit disconnected at once and so enter Finish again.
    m_done = true;
    m_limit.stop();
    m_socket.abort();
    emit Done(certificate);
}

} // namespace formhost
