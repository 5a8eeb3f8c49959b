// Data connections that end badly over TLS, against a small implicit-TLS
// server in the test process: a connection cut without a TLS close (a
// truncation), and a data connection that talks in the clear. Neither may
// pass for a complete transfer, and no clear byte may land in a file.
#include "../transfers/transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include "host/winsock.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

using transfertest::Placed;
using transfertest::ReadAll;

// How the server ends the data connection of RETR or LIST.
enum class DataEnd {
    TlsClose, // close_notify, then the TCP close
    Cut, // the TCP close alone
    Plain, // no TLS at all: clear bytes as soon as the client connects
};

// Implicit TLS on the control connection; EPSV; RETR and LIST send `payload`
// on the data connection and end it as told, then 226. SIZE answers `size`.
class FtpsTestServer : public QObject
{
public:
    FtpsTestServer(const QString &certDir, DataEnd end, QByteArray payload, qint64 size)
        : m_end(end)
        , m_payload(std::move(payload))
        , m_size(size)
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
                say("213 " + QByteArray::number(m_size));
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
            tls->setSslConfiguration(m_config);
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
    qint64 m_size;
    QSslConfiguration m_config;
    QSslServer m_control;
    QSslSocket *m_client = nullptr;
    std::unique_ptr<QTcpServer> m_listener;
    QTcpSocket *m_data = nullptr;
    bool m_transferAsked = false;
    bool m_ended = false;
};

struct CutCase
{
    const char *name;
    DataEnd end;
    const char *command; // "RETR-A", "RETR-I" or "LIST"
    qint64 sent; // bytes the server sends
    qint64 size; // the size SIZE names
    bool succeeds;
    const char *why; // in the error text when it fails
};

void PrintTo(const CutCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsDataEnds : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(TlsDataEnds, OnlyACompleteTransferSucceeds)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    const CutCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString why;
    ASSERT_TRUE(fixtures::MakeTlsCertificates(
        dir.path(), fixtures::RealFtpServer::TlsCertificate::Valid, &why))
        << why.toStdString();
    const QByteArray payload = fixtures::PatternBytes(0, c.sent);
    FtpsTestServer server(dir.path(), c.end, payload, c.size);

    Placed engine;
    engine->SetTlsMode(2);
    engine->SetPassiveMode(true);
    engine->SetTrustedCertificates(dir.filePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(transfertest::ConnectTo(*engine, QStringLiteral("127.0.0.1"), server.port(),
        QStringLiteral("alice"), QStringLiteral("pw"), 20))
        << engine->GetLastErrorString().toStdString();

    QString local = dir.filePath(QStringLiteral("got.bin"));
    bool ok = false;
    const QString command = QString::fromLatin1(c.command);
    if (command == QLatin1String("LIST")) {
        ok = engine->DirListing(local);
    } else {
        QString none;
        QString name = QStringLiteral("f.bin");
        bool ascii = command == QLatin1String("RETR-A");
        ok = engine->GetFile(none, name, local, ascii);
    }
    const QString error = engine->GetLastErrorString();
    EXPECT_EQ(ok, c.succeeds) << error.toStdString();
    if (!c.succeeds) {
        EXPECT_TRUE(error.contains(QLatin1String(c.why))) << error.toStdString();
    }
    const QByteArray got = ReadAll(local);
    EXPECT_FALSE(got.contains("CLEAR TEXT"));
    // What came encrypted is kept, a short transfer included.
    if (c.end != DataEnd::Plain) {
        EXPECT_TRUE(got == payload) << got.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TlsDataEnds,
    ::testing::Values(CutCase {"ListingClosedWell", DataEnd::TlsClose, "LIST", 5000, 0, true, ""},
        CutCase {"ListingCut", DataEnd::Cut, "LIST", 5000, 0, false, "without a TLS close"},
        CutCase {"AsciiClosedWell", DataEnd::TlsClose, "RETR-A", 70000, 70000, true, ""},
        CutCase {"AsciiCut", DataEnd::Cut, "RETR-A", 70000, 90000, false, "70000 bytes kept"},
        CutCase {"BinaryCutShort", DataEnd::Cut, "RETR-I", 70000, 90000, false, "ended early"},
        CutCase {"BinaryCutAtItsSize", DataEnd::Cut, "RETR-I", 70000, 70000, true, ""},
        CutCase {"ClearDataConnection", DataEnd::Plain, "RETR-I", 0, 100, false,
            "TLS on the data connection failed"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
