// Downloads over TLS against a small implicit-TLS server in the test process:
// a data connection whose handshake fails leaves an existing local file as it
// was, and a size the server tells unusably is read to the end, complete only
// when the server ended TLS properly.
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
#include <utility>

namespace {

using transfertest::Placed;
using transfertest::ReadAll;

enum class Data {
    NoTls, // the data connection answers the handshake with clear text and closes
    TlsClosed, // the payload, close_notify, the TCP close
    TlsCut, // the payload, then the TCP close alone
};

// Answers every command at once; SIZE with sizeReply, RETR over the data
// connection of the last EPSV as `data` says, then closingReply.
class TinyFtps : public QObject
{
public:
    TinyFtps(const QString &certDir, Data data, QByteArray sizeReply, QByteArray payload)
        : m_data(data)
        , m_sizeReply(std::move(sizeReply))
        , m_payload(std::move(payload))
    {
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificate(
            QSslCertificate::fromPath(certDir + QStringLiteral("/server.pem")).value(0));
        QFile key(certDir + QStringLiteral("/server.key"));
        key.open(QIODevice::ReadOnly);
        m_tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_controlServer.setSslConfiguration(m_tls);
        QObject::connect(&m_controlServer, &QSslServer::pendingConnectionAvailable, this, [this] {
            m_control = qobject_cast<QSslSocket *>(m_controlServer.nextPendingConnection());
            QObject::connect(m_control, &QIODevice::readyRead, this, [this] { serve(); });
            answer("220 tiny");
        });
        m_controlServer.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_controlServer.serverPort(); }

private:
    void answer(const QByteArray &line) { m_control->write(line + "\r\n"); }
    void serve()
    {
        while (m_control->canReadLine()) {
            const QByteArray verb = m_control->readLine().trimmed().split(' ').value(0).toUpper();
            if (verb == "USER")
                answer("331 go on");
            else if (verb == "PASS")
                answer("230 welcome");
            else if (verb == "SIZE")
                answer(m_sizeReply);
            else if (verb == "EPSV")
                listen();
            else if (verb == "RETR")
                retrieve();
            else
                answer("200 fine");
        }
    }
    void listen()
    {
        if (m_data == Data::NoTls) {
            auto plain = std::make_unique<QTcpServer>();
            QObject::connect(plain.get(), &QTcpServer::newConnection, this, [this] {
                QTcpSocket *socket = m_dataServer->nextPendingConnection();
                socket->write("no TLS here\r\n");
                socket->disconnectFromHost();
            });
            m_dataServer = std::move(plain);
        } else {
            auto secure = std::make_unique<QSslServer>();
            secure->setSslConfiguration(m_tls);
            QObject::connect(secure.get(), &QSslServer::pendingConnectionAvailable, this, [this] {
                m_secured = qobject_cast<QSslSocket *>(m_dataServer->nextPendingConnection());
                QObject::connect(
                    m_secured, &QSslSocket::encryptedBytesWritten, this, [this] { finish(); });
                m_secured->write(m_payload);
            });
            m_dataServer = std::move(secure);
        }
        m_dataServer->listen(QHostAddress::LocalHost);
        answer("229 Entering Extended Passive Mode (|||"
            + QByteArray::number(m_dataServer->serverPort()) + "|)");
    }
    // TLS on the data connection starts only after this reply.
    void retrieve() { answer("150 sending"); }
    // Once the payload is with the system: a proper end, or a cut (the TCP
    // close alone, no close_notify).
    void finish()
    {
        const bool written = m_secured && m_secured->bytesToWrite() == 0
            && m_secured->encryptedBytesToWrite() == 0;
        if (!written || std::exchange(m_finished, true))
            return;
        if (m_data == Data::TlsCut)
            m_secured->abort();
        else
            m_secured->disconnectFromHost();
        answer("226 sent");
    }

    Data m_data;
    QByteArray m_sizeReply;
    QByteArray m_payload;
    QSslConfiguration m_tls;
    QSslServer m_controlServer;
    QSslSocket *m_control = nullptr;
    std::unique_ptr<QTcpServer> m_dataServer;
    QSslSocket *m_secured = nullptr;
    bool m_finished = false;
};

struct TlsTargetCase
{
    const char *name;
    Data data;
    const char *sizeReply;
    bool succeeds;
    const char *why; // in the error text of a failure
    bool keepsOld; // the local file holds its old bytes afterwards (else the payload)
};

void PrintTo(const TlsTargetCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsDownloadTarget : public ::testing::TestWithParam<TlsTargetCase>
{
};

TEST_P(TlsDownloadTarget, OldBytesStayUntilDataAndUnsizedReadsToTheTlsClose)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    const TlsTargetCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString why;
    ASSERT_TRUE(fixtures::MakeTlsCertificates(
        dir.path(), fixtures::RealFtpServer::TlsCertificate::Valid, &why))
        << why.toStdString();
    const QByteArray payload = fixtures::PatternBytes(0, 70000);
    TinyFtps server(dir.path(), c.data, c.sizeReply, payload);

    Placed engine;
    engine->SetTlsMode(2);
    engine->SetPassiveMode(true);
    engine->SetTrustedCertificates(dir.filePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(transfertest::ConnectTo(*engine, QStringLiteral("127.0.0.1"), server.port(),
        QStringLiteral("alice"), QStringLiteral("pw"), 20))
        << engine->GetLastErrorString().toStdString();

    const QByteArray old = "19 bytes of my own!";
    QString local = dir.filePath(QStringLiteral("got.bin"));
    ASSERT_TRUE(transfertest::WriteAll(local, old));
    QString none, name = QStringLiteral("f.bin");
    bool ascii = false;
    const bool ok = engine->GetFile(none, name, local, ascii);
    const QString error = engine->GetLastErrorString();
    EXPECT_EQ(ok, c.succeeds) << error.toStdString();
    if (!c.succeeds)
        EXPECT_TRUE(error.contains(QLatin1String(c.why))) << error.toStdString();
    const QByteArray got = ReadAll(local);
    EXPECT_TRUE(got == (c.keepsOld ? old : payload)) << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Table, TlsDownloadTarget,
    ::testing::Values(TlsTargetCase {"HandshakeFails", Data::NoTls, "213 70000", false,
                          "TLS on the data connection failed", true},
        TlsTargetCase {"UnsizedClosedWell", Data::TlsClosed, "213 abc", true, "", false},
        TlsTargetCase {"UnsizedCut", Data::TlsCut, "213 99999999999999999999", false,
            "without a TLS close", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
