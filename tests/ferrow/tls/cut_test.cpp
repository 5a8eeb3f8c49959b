// SPDX-License-Identifier: Apache-2.0
// Data connections that end badly over TLS, against a small implicit-TLS
// server in the test process: a connection cut without a TLS close (a
// truncation), and a data connection that talks in the clear. Neither may
// pass for a complete transfer, and no clear byte may land in a file.
#include "ftpstestserver.h"

#include "../transfers/transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include "host/winsock.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using transfertest::Placed;
using transfertest::ReadAll;

using tlstest::DataEnd;
using tlstest::FtpsTestServer;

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

// A data connection whose certificate fails verification is told with its own
// certificate and fingerprint, never those of the control connection (which
// verified well, and whose session the data connection offered to resume).
TEST(TlsDataCertificate, AFailureNamesTheDataConnectionsOwnCertificate)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    QTemporaryDir control, data;
    ASSERT_TRUE(control.isValid() && data.isValid());
    QString why;
    ASSERT_TRUE(fixtures::MakeTlsCertificates(
        control.path(), fixtures::RealFtpServer::TlsCertificate::Valid, &why))
        << why.toStdString();
    ASSERT_TRUE(fixtures::MakeTlsCertificates(
        data.path(), fixtures::RealFtpServer::TlsCertificate::Valid, &why))
        << why.toStdString();
    auto fingerprint = [](const QString &dir) {
        return QString::fromLatin1(QSslCertificate::fromPath(dir + QStringLiteral("/server.pem"))
                                       .value(0)
                                       .digest(QCryptographicHash::Sha256)
                                       .toHex(':')
                                       .toUpper());
    };
    FtpsTestServer server(control.path(), DataEnd::TlsClose, "listing\r\n", 0);
    server.useDataCertificates(data.path());

    Placed engine;
    engine->SetTlsMode(2);
    engine->SetPassiveMode(true);
    // Only the control connection's CA is trusted: the data connection's
    // certificate, signed by another, is not.
    engine->SetTrustedCertificates(control.filePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(transfertest::ConnectTo(*engine, QStringLiteral("127.0.0.1"), server.port(),
        QStringLiteral("alice"), QStringLiteral("pw"), 20))
        << engine->GetLastErrorString().toStdString();
    QString local = control.filePath(QStringLiteral("got.txt"));
    EXPECT_FALSE(engine->DirListing(local));
    const QString error = engine->GetLastErrorString();
    EXPECT_TRUE(error.startsWith(QLatin1String("TLS on the data connection failed: ")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(fingerprint(data.path()))) << error.toStdString();
    EXPECT_FALSE(error.contains(fingerprint(control.path()))) << error.toStdString();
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
