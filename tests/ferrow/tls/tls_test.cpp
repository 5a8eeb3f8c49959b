// SPDX-License-Identifier: Apache-2.0
// FTP over TLS against real servers that demand it (vsftpd with session
// reuse required, pyftpdlib's TLS handler): explicit and implicit TLS, every
// sub-command over encrypted data connections in passive and active mode,
// TLS 1.2 and 1.3, and the failures that must never fall back to the clear.
#include "../transfers/transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include "host/winsock.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using transfertest::Placed;
using transfertest::ReadAll;
using transfertest::WriteAll;

// One row of the server table. The rows are filled by position, so {Vsftpd, true, false} means
// vsftpd, TLS 1.2, active mode; swapping the two bools here would change the meaning of the rows
// without a compile error.
struct TlsCase
{
    RealFtpServer::Kind kind;
    bool tls12; // the server offers TLS 1.2 at most; otherwise 1.3 is agreed
    bool passive;
};

// Also serves as the test name suffix, which GoogleTest wants unique and made of letters, digits
// and underscores. All three fields go in, so rows that differ in one bool still get different
// names, such as an ending of _TLS12_Passive against _TLS12_Active.
std::string TlsCaseName(const TlsCase &c)
{
    return fixtures::RealServerKindName(c.kind) + (c.tls12 ? "_TLS12" : "_TLS13")
        + (c.passive ? "_Passive" : "_Active");
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TlsCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TlsCase &c, std::ostream *os)
{
    *os << TlsCaseName(c);
}

// Code and text of the engine's latest failure, for assertion messages. What is streamed into an
// assertion is evaluated only when it fails, so this reads the error left by the call just
// checked.
QString LastError(ferrow::engine &e)
{
    return e.GetLastErrorCode() + QStringLiteral(" ") + e.GetLastErrorString();
}

// An engine logged in over explicit TLS to a real server of the case.
class TlsTransfers : public ::testing::TestWithParam<TlsCase>
{
protected:
    // Prepares the server but does not start it: each test does that itself, with the sample sizes
    // it needs. A skip or a fatal failure here keeps the test body from running, so the body never
    // meets a null server.
    void SetUp() override
    {
        if (!host::SocketElement::TlsAvailable())
            GTEST_SKIP() << "no TLS library";
        server = std::make_unique<RealFtpServer>(GetParam().kind);
        RealFtpServer::TlsOptions tls;
        tls.enabled = true;
        tls.tls12Only = GetParam().tls12;
        server->setTls(tls);
        ASSERT_TRUE(dir.isValid());
    }

    // Called once the server is started. Mode 1 is explicit TLS: a clear greeting, then AUTH TLS,
    // then the handshake.
    bool connect()
    {
        engine->SetTlsMode(1);
        // The fixture's certificates come from its own CA. Without this line the connection would
        // be refused as not trusted, as the Untrusted row further down shows.
        engine->SetTrustedCertificates(server->caFile());
        engine->SetPassiveMode(GetParam().passive);
        return transfertest::ConnectTo(
            *engine, server->host(), server->port(), server->user(), server->password(), 40);
    }
    // The version that must show up in GetTlsDetails, so a TLS 1.2 case that agreed on 1.3, or the
    // reverse, fails.
    QString expectedProtocol() const
    {
        return GetParam().tls12 ? QStringLiteral("TLSv1.2") : QStringLiteral("TLSv1.3");
    }

    // Made in SetUp because its kind comes from the parameter. Members are destroyed in reverse
    // order, so the engine goes before the server it is connected to.
    std::unique_ptr<RealFtpServer> server;
    Placed engine;
    QTemporaryDir dir;
};

// Size, listing, download, uploads (twenty small ones: a close without a
// proper TLS shutdown shows as a reset now and then), rename and delete.
TEST_P(TlsTransfers, EverySubCommandOverEncryptedData)
{
    // 307207 bytes: an odd count, so no even buffer size divides it and the last block of a
    // transfer is a partial one.
    const qint64 size = 300 * 1024 + 7;
    FIXTURES_START_SERVER(*server, {size});
    ASSERT_TRUE(connect()) << LastError(*engine).toStdString();
    // Taken before any transfer, so it can tell of the control connection only.
    const QString details = engine->GetTlsDetails();
    EXPECT_TRUE(details.contains(expectedProtocol())) << details.toStdString();
    EXPECT_TRUE(details.contains(server->certificateFingerprint())) << details.toStdString();

    QString none;
    QString sample = RealFtpServer::SampleName(size);
    EXPECT_EQ(engine->GetRemoteFileSize(none, sample), size) << LastError(*engine).toStdString();

    QString listing = dir.filePath(QStringLiteral("list.txt"));
    ASSERT_TRUE(engine->DirListing(listing)) << LastError(*engine).toStdString();
    EXPECT_TRUE(ReadAll(listing).contains(sample.toLatin1()));

    QString local = dir.filePath(QStringLiteral("got.bin"));
    // False asks for a binary transfer. ASCII type may convert line ends, and the byte comparisons
    // below would then fail.
    bool ascii = false;
    ASSERT_TRUE(engine->GetFile(none, sample, local, ascii)) << LastError(*engine).toStdString();
    // Compared inside EXPECT_TRUE so that a mismatch does not print both arrays, as EXPECT_EQ
    // would.
    EXPECT_TRUE(ReadAll(local) == fixtures::PatternBytes(0, size));
    // Every data connection resumed the control connection's session.
    EXPECT_TRUE(
        engine->GetTlsDetails().contains(QStringLiteral("data connection: ") + expectedProtocol()))
        << engine->GetTlsDetails().toStdString();
    // Read from the engine again, since the copy in details is older than the first data
    // connection.
    EXPECT_TRUE(engine->GetTlsDetails().contains(QStringLiteral("session resumed")))
        << engine->GetTlsDetails().toStdString();

    QString upload = RealFtpServer::uploadFolder();
    for (int i = 0; i < 20; ++i) {
        // Pattern i differs from pass to pass while up.bin is reused, so sending an earlier pass's
        // bytes again would be noticed.
        const QByteArray bytes = fixtures::PatternBytes(i, size);
        QString source = dir.filePath(QStringLiteral("up.bin"));
        ASSERT_TRUE(WriteAll(source, bytes));
        QString name = QStringLiteral("up%1.bin").arg(i);
        ASSERT_TRUE(engine->PutFile(upload, name, source, ascii))
            << "upload " << i << ": " << LastError(*engine).toStdString();
        // Read straight from the server's disk with no wait in between: when PutFile reports
        // success, the stored file must already be complete.
        ASSERT_TRUE(ReadAll(server->localPath(upload + QChar('/') + name)) == bytes)
            << "upload " << i;
    }

    QString oldName = QStringLiteral("up0.bin");
    QString newName = QStringLiteral("renamed.bin");
    EXPECT_TRUE(engine->Rename(upload, oldName, newName)) << LastError(*engine).toStdString();
    // Deletes under the new name, so this step depends on the rename before it and fails as well
    // if that one did.
    EXPECT_TRUE(engine->KillFile(upload, newName)) << LastError(*engine).toStdString();
    EXPECT_FALSE(QFile::exists(server->localPath(QStringLiteral("/upload/renamed.bin"))));
    EXPECT_TRUE(engine->Disconnect());
}

// Two servers, two TLS versions and two data connection modes, in every combination: 2 x 2 x 2 = 8
// rows.
INSTANTIATE_TEST_SUITE_P(Servers, TlsTransfers,
    ::testing::Values(TlsCase {RealFtpServer::Kind::Vsftpd, false, true},
        TlsCase {RealFtpServer::Kind::Vsftpd, true, true},
        TlsCase {RealFtpServer::Kind::Vsftpd, false, false},
        TlsCase {RealFtpServer::Kind::Vsftpd, true, false},
        TlsCase {RealFtpServer::Kind::Pyftpdlib, false, true},
        TlsCase {RealFtpServer::Kind::Pyftpdlib, true, true},
        TlsCase {RealFtpServer::Kind::Pyftpdlib, false, false},
        TlsCase {RealFtpServer::Kind::Pyftpdlib, true, false}),
    [](const auto &info) { return TlsCaseName(info.param); });

// Adds nothing to its base. A parameterized suite is instantiated by its fixture's name, so a
// class of its own lets the large transfer run with a shorter table than the eight rows above.
class TlsLargeRoundTrip : public TlsTransfers
{
};

// 64 MiB up and down again, byte for byte.
TEST_P(TlsLargeRoundTrip, SixtyFourMebibytes)
{
    // The product is worked out in int before it is widened. 67108864 fits, but a size of 2 GiB or
    // more would need a qint64 factor.
    const qint64 size = 64 * 1024 * 1024;
    FIXTURES_START_SERVER(*server);
    ASSERT_TRUE(connect()) << LastError(*engine).toStdString();
    const QByteArray bytes = fixtures::PatternBytes(5, size);
    QString source = dir.filePath(QStringLiteral("big.bin"));
    ASSERT_TRUE(WriteAll(source, bytes));
    QString upload = RealFtpServer::uploadFolder();
    QString name = QStringLiteral("big.bin");
    bool ascii = false;
    ASSERT_TRUE(engine->PutFile(upload, name, source, ascii)) << LastError(*engine).toStdString();
    // A different file from the upload's source, so a download that wrote nothing cannot pass by
    // comparing the source with itself.
    QString back = dir.filePath(QStringLiteral("back.bin"));
    ASSERT_TRUE(engine->GetFile(upload, name, back, ascii)) << LastError(*engine).toStdString();
    EXPECT_TRUE(ReadAll(back) == bytes);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsLargeRoundTrip,
    ::testing::Values(TlsCase {RealFtpServer::Kind::Vsftpd, false, true},
        TlsCase {RealFtpServer::Kind::Vsftpd, true, true}),
    [](const auto &info) { return TlsCaseName(info.param); });

// Implicit TLS: the handshake before the greeting.
TEST(TlsImplicit, VsftpdDownloadAndUpload)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    tls.implicitTls = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server, {1000});
    Placed engine;
    // Mode 2 has to match implicitTls above. In mode 1 the engine would wait for a clear greeting
    // while the server waits for a handshake.
    engine->SetTlsMode(2);
    engine->SetTrustedCertificates(server.caFile());
    engine->SetPassiveMode(true);
    ASSERT_TRUE(transfertest::ConnectTo(
        *engine, server.host(), server.port(), server.user(), server.password(), 40))
        << LastError(*engine).toStdString();
    QTemporaryDir dir;
    QString none;
    QString sample = RealFtpServer::SampleName(1000);
    QString local = dir.filePath(QStringLiteral("got.bin"));
    bool ascii = false;
    ASSERT_TRUE(engine->GetFile(none, sample, local, ascii)) << LastError(*engine).toStdString();
    EXPECT_TRUE(ReadAll(local) == fixtures::PatternBytes(0, 1000));
    QString upload = RealFtpServer::uploadFolder();
    // Sends back the file just downloaded, under the same name but into the upload folder. The
    // assertion on GetFile ends the test first if there is nothing good to send.
    ASSERT_TRUE(engine->PutFile(upload, sample, local, ascii)) << LastError(*engine).toStdString();
    EXPECT_TRUE(
        ReadAll(server.localPath(upload + QChar('/') + sample)) == fixtures::PatternBytes(0, 1000));
}

// Certificates that fail verification end Connect with the reason and the
// fingerprint; IgnoreCertificateErrors lets them through, and says so.
struct CertificateCase
{
    // Used as the test name suffix, so it must be unique and free of spaces and punctuation.
    const char *name;
    RealFtpServer::TlsCertificate certificate;
    bool trustCa;
    bool ignore;
    qint16 code; // 0: connects
    // Part of the expected error text. It is looked at only when code is not 0, so rows that
    // connect leave it empty.
    const char *reason;
};

void PrintTo(const CertificateCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsCertificates : public ::testing::TestWithParam<CertificateCase>
{
};

TEST_P(TlsCertificates, VerifiedOrRefusedWithFingerprint)
{
    if (!host::SocketElement::TlsAvailable())
        GTEST_SKIP() << "no TLS library";
    const CertificateCase &c = GetParam();
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    tls.certificate = c.certificate;
    server.setTls(tls);
    FIXTURES_START_SERVER(server);
    Placed engine;
    engine->SetTlsMode(1);
    engine->SetPassiveMode(true);
    if (c.trustCa)
        engine->SetTrustedCertificates(server.caFile());
    engine->SetIgnoreCertificateErrors(c.ignore);
    // Kept in a variable, because whether success or failure is right depends on the row.
    const bool connected = transfertest::ConnectTo(
        *engine, server.host(), server.port(), server.user(), server.password(), 40);
    if (c.code == 0) {
        ASSERT_TRUE(connected) << LastError(*engine).toStdString();
        if (c.ignore) {
            EXPECT_TRUE(engine->GetTlsDetails().contains(QStringLiteral("NOT VERIFIED")))
                << engine->GetTlsDetails().toStdString();
        }
        QTemporaryDir dir;
        QString listing = dir.filePath(QStringLiteral("list.txt"));
        // A listing needs a data connection with a handshake of its own, so the certificate has to
        // be accepted there too, not just on the control connection.
        EXPECT_TRUE(engine->DirListing(listing)) << LastError(*engine).toStdString();
        return;
    }
    ASSERT_FALSE(connected);
    EXPECT_EQ(engine->GetLastErrorCode(), QString::number(c.code));
    const QString text = engine->GetLastErrorString();
    EXPECT_TRUE(text.contains(QLatin1String(c.reason))) << text.toStdString();
    EXPECT_TRUE(text.contains(server.certificateFingerprint())) << text.toStdString();
    EXPECT_FALSE(transfertest::IsConnected(*engine));
}

// WrongName and Expired trust the CA, which leaves the name or the date as the only fault;
// otherwise they could fail as untrusted instead. Untrusted and UntrustedIgnored differ in the
// ignore flag alone, apart from the expected outcome.
INSTANTIATE_TEST_SUITE_P(Table, TlsCertificates,
    ::testing::Values(
        CertificateCase {"Trusted", RealFtpServer::TlsCertificate::Valid, true, false, 0, ""},
        CertificateCase {"Untrusted", RealFtpServer::TlsCertificate::Valid, false, false,
            host::SocketElement::ErrTlsUntrusted, "not trusted"},
        CertificateCase {"WrongName", RealFtpServer::TlsCertificate::WrongName, true, false,
            host::SocketElement::ErrTlsHostNameMismatch, "another host"},
        CertificateCase {"Expired", RealFtpServer::TlsCertificate::Expired, true, false,
            host::SocketElement::ErrTlsExpired, "expired"},
        CertificateCase {
            "UntrustedIgnored", RealFtpServer::TlsCertificate::Valid, false, true, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A server without TLS: Connect fails, and the login never goes out.
TEST(TlsRefused, PlainServerNeverSeesTheLogin)
{
    fixtures::ScriptedFtpServer server;
    server.reply("220 plain server")
        .expect("AUTH TLS")
        .reply("500 AUTH not understood")
        .expectClientClose();
    Placed engine;
    engine->SetTlsMode(1);
    EXPECT_FALSE(transfertest::ConnectTo(
        *engine, server.host(), server.port(), QStringLiteral("alice"), QStringLiteral("pw"), 12));
    // Waits for the script to finish before the transcript is read, so a login sent late would
    // still be in it.
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(engine->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_TRUE(engine->GetLastErrorString().contains(QStringLiteral("AUTH TLS")))
        << engine->GetLastErrorString().toStdString();
    for (const QString &line : server.transcript()) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("USER")));
        EXPECT_FALSE(line.startsWith(QStringLiteral("PASS")));
    }
}

// 234, and then no TLS: the handshake fails and nothing else is sent.
TEST(TlsRefused, HandshakeThatFailsSendsNothingMore)
{
    fixtures::ScriptedFtpServer server;
    // The clear 230 arrives where the client expects the server's part of the handshake. To a
    // client that carried on without TLS it would look like a completed login.
    server.reply("220 plain server")
        .expect("AUTH TLS")
        .reply("234 go ahead")
        .reply("230 not TLS at all")
        .expectClientClose();
    Placed engine;
    engine->SetTlsMode(1);
    EXPECT_FALSE(transfertest::ConnectTo(
        *engine, server.host(), server.port(), QStringLiteral("alice"), QStringLiteral("pw"), 12));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // The one line allowed is AUTH TLS itself; a USER or QUIT after the failed handshake would
    // make it two.
    EXPECT_EQ(server.transcript().size(), 1) << server.transcript().join('|').toStdString();
}

// A TlsMode other than 0, 1 or 2 is no request to go without TLS.
TEST(TlsRefused, UnknownModeConnectsNowhere)
{
    Placed engine;
    engine->SetTlsMode(3);
    engine->SetRemoteHost(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(engine->Connect());
    // With no server started, Connect could also fail for want of a listener. The setting's name
    // in the text shows that the mode was the reason.
    EXPECT_TRUE(engine->GetLastErrorString().contains(QStringLiteral("TlsMode")));
}

} // namespace
