// SPDX-License-Identifier: Apache-2.0
// Downloads over TLS against a small implicit-TLS server in the test process:
// a data connection whose handshake fails leaves an existing local file as it
// was, and a size the server tells unusably is read to the end, complete only
// when the server ended TLS properly.
#include "ftpstestserver.h"

#include "../transfers/transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include "host/winsock.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <utility>

namespace {

using transfertest::Placed;
using transfertest::ReadAll;

using tlstest::DataEnd;
using tlstest::FtpsTestServer;

struct TlsTargetCase
{
    const char *name;
    DataEnd data;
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
    FtpsTestServer server(dir.path(), c.data, payload, QByteArray(c.sizeReply));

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
    ::testing::Values(TlsTargetCase {"HandshakeFails", DataEnd::Plain, "213 70000", false,
                          "TLS on the data connection failed", true},
        TlsTargetCase {"UnsizedClosedWell", DataEnd::TlsClose, "213 abc", true, "", false},
        TlsTargetCase {"UnsizedCut", DataEnd::Cut, "213 99999999999999999999", false,
            "without a TLS close", false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
