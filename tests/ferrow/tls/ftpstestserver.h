// SPDX-License-Identifier: Apache-2.0
#pragma once

// A small implicit-TLS FTP server in the test process, for data connections
// that end well, are cut, or talk in the clear.

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>

#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>

namespace tlstest {

// How the server ends the data connection of RETR or LIST.
enum class DataEnd {
    TlsClose, // close_notify, then the TCP close
    Cut, // the TCP close alone
    Plain, // no TLS at all: clear bytes as soon as the client connects
};

// Implicit TLS on the control connection; EPSV; RETR and LIST send `payload`
// on the data connection and end it as told, then 226. SIZE answers `size`
// (or a reply as given).
class FtpsTestServer : public QObject
{
public:
    FtpsTestServer(const QString &certDir, DataEnd end, QByteArray payload, qint64 size)
        : FtpsTestServer(certDir, end, std::move(payload), "213 " + QByteArray::number(size))
    { }
    // SIZE answered with sizeReply as it stands ("213 abc").
    FtpsTestServer(const QString &certDir, DataEnd end, QByteArray payload, QByteArray sizeReply)
        : m_end(end)
        , m_payload(std::move(payload))
        , m_sizeReply(std::move(sizeReply))
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(
            QSslCertificate::fromPath(certDir + QStringLiteral("/server.pem")).value(0));
        QFile keyFile(certDir + QStringLiteral("/server.key"));
        keyFile.open(QIODevice::ReadOnly);
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec)); // the fixture makes EC keys
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_config = config;
        m_control.setSslConfiguration(config);
        QObject::connect(&m_control, &QSslServer::pendingConnectionAvailable, this, [this] {
            m_client = qobject_cast<QSslSocket *>(m_control.nextPendingConnection());
            QObject::connect(m_client, &QIODevice::readyRead, this, [this] { onLine(); });
            say("220 test server");
        });
        m_control.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_control.serverPort(); }
    // Data connections show the certificate of certDir instead (as a server
    // behind another front end might); set before the first EPSV.
    void useDataCertificates(const QString &certDir)
    {
        m_dataConfig = m_config;
        m_dataConfig->setLocalCertificate(
            QSslCertificate::fromPath(certDir + QStringLiteral("/server.pem")).value(0));
        QFile keyFile(certDir + QStringLiteral("/server.key"));
        keyFile.open(QIODevice::ReadOnly);
        m_dataConfig->setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    }
    QStringList lines;

private:
    void say(const QByteArray &line) { m_client->write(line + "\r\n"); }
    void onLine()
    {
        while (m_client->canReadLine()) {
            const QByteArray line = m_client->readLine().trimmed();
            lines << QString::fromLatin1(line);
            const QByteArray verb = line.split(' ').value(0).toUpper();
            if (verb == "USER")
                say("331 password");
            else if (verb == "PASS")
                say("230 in");
            else if (verb == "SIZE")
                say(m_sizeReply);
            else if (verb == "EPSV")
                openData();
            else if (verb == "RETR" || verb == "LIST")
                transfer();
            else if (verb == "QUIT")
                say("221 bye");
            else
                say("200 ok");
        }
    }
    void openData()
    {
        std::unique_ptr<QTcpServer> listener;
        if (m_end == DataEnd::Plain) {
            listener = std::make_unique<QTcpServer>();
            QObject::connect(listener.get(), &QTcpServer::newConnection, this, [this] {
                m_data = m_listener->nextPendingConnection();
                m_data->write("CLEAR TEXT NOT FILE DATA");
            });
        } else {
            auto tls = std::make_unique<QSslServer>();
            tls->setSslConfiguration(m_dataConfig.value_or(m_config));
            QObject::connect(tls.get(), &QSslServer::pendingConnectionAvailable, this, [this] {
                m_data = m_listener->nextPendingConnection();
                sendPayload();
            });
            listener = std::move(tls);
        }
        listener->listen(QHostAddress::LocalHost);
        say("229 Entering Extended Passive Mode (|||" + QByteArray::number(listener->serverPort())
            + "|)");
        m_listener = std::move(listener);
    }
    void transfer()
    {
        // TLS starts only after this reply; QSslServer waits for the handshake.
        say("150 here it comes");
        m_transferAsked = true;
        sendPayload();
    }
    void sendPayload()
    {
        if (!m_transferAsked || !m_data)
            return;
        if (m_end == DataEnd::Plain) {
            m_data->disconnectFromHost();
            say("226 done");
            return;
        }
        m_data->write(m_payload);
        m_data->flush();
        auto *ssl = qobject_cast<QSslSocket *>(m_data);
        QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, ssl] { end(ssl); });
        end(ssl);
    }
    // Once every byte has gone to the system.
    void end(QSslSocket *ssl)
    {
        if (ssl->encryptedBytesToWrite() > 0 || ssl->bytesToWrite() > 0 || m_ended)
            return;
        m_ended = true;
        if (m_end == DataEnd::Cut) {
            // The TCP close without close_notify.
            ::shutdown(int(ssl->socketDescriptor()), SHUT_RDWR);
            ssl->abort();
        } else {
            ssl->disconnectFromHost();
        }
        say("226 done");
    }

    DataEnd m_end;
    QByteArray m_payload;
    QByteArray m_sizeReply;
    std::optional<QSslConfiguration> m_dataConfig;
    QSslConfiguration m_config;
    QSslServer m_control;
    QSslSocket *m_client = nullptr;
    std::unique_ptr<QTcpServer> m_listener;
    QTcpSocket *m_data = nullptr;
    bool m_transferAsked = false;
    bool m_ended = false;
};

} // namespace tlstest
