// SPDX-License-Identifier: Apache-2.0
// The TLS choices of the command line against vsftpd: a pinned certificate
// trusted on purpose (self-signed CA not given) and a wrong pin refused on
// a certificate that verifies; --tls-min 1.3 against a server that stops at
// 1.2; a client certificate a server requires.
#include "clirun.h"

#include "fixtures/realservers.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

clirun::Result Ferrow(
    const RealFtpServer &server, const QTemporaryDir &work, const QStringList &args)
{
    clirun::Run run;
    run.args = QStringList {"--quiet", "--tls"} + args;
    run.password = server.password();
    run.workDir = work.path();
    return clirun::RunCliProgram(run);
}

QString Url(const RealFtpServer &server, const QString &path)
{
    return QStringLiteral("ftp://%1@%2:%3%4")
        .arg(server.user(), server.host())
        .arg(server.port())
        .arg(path);
}

TEST(CliTlsChoices, PinnedCertificates)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {200000});
    QTemporaryDir work;
    const QString sample = "/" + RealFtpServer::SampleName(200000);

    // The CA is not given: the pin alone trusts the certificate, on the data
    // connection too.
    clirun::Result r = Ferrow(server, work,
        {"--pin", server.certificateFingerprint(), "get", Url(server, sample), "-o", "a.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QFileInfo(work.filePath("a.bin")).size(), 200000);

    // Another fingerprint is refused even where the certificate verifies.
    QString wrong = server.certificateFingerprint();
    wrong.replace(0, 2, wrong.startsWith("00") ? "11" : "00");
    r = Ferrow(server, work,
        {"--cacert", server.caFile(), "--pin", wrong, "get", Url(server, sample), "-o", "b.bin"});
    EXPECT_EQ(r.exitCode, 5) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("is not the pinned")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(work.filePath("b.bin")));

    r = Ferrow(server, work, {"--pin", "12:34", "get", Url(server, sample)});
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
}

TEST(CliTlsChoices, MinimumVersion)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    tls.tls12Only = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {1000});
    QTemporaryDir work;
    const QString sample = "/" + RealFtpServer::SampleName(1000);
    clirun::Result r = Ferrow(
        server, work, {"--cacert", server.caFile(), "get", Url(server, sample), "-o", "a.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = Ferrow(server, work,
        {"--cacert", server.caFile(), "--tls-min", "1.3", "get", Url(server, sample), "-o",
            "b.bin"});
    EXPECT_EQ(r.exitCode, 5) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(work.filePath("b.bin")));
}

TEST(CliTlsChoices, AClientCertificateTheServerRequires)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    tls.requireClientCertificate = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server, QList<qint64> {100000});
    QTemporaryDir work;
    const QString sample = "/" + RealFtpServer::SampleName(100000);
    const QStringList trust {"--cacert", server.caFile()};
    clirun::Result r
        = Ferrow(server, work, trust + QStringList {"get", Url(server, sample), "-o", "none.bin"});
    EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(work.filePath("none.bin"))
        && QFileInfo(work.filePath("none.bin")).size() > 0);

    r = Ferrow(server, work,
        trust
            + QStringList {"--cert", server.clientCertificateFile(), "--key",
                server.clientKeyFile(), "get", Url(server, sample), "-o", "a.bin"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QFileInfo(work.filePath("a.bin")).size(), 100000);

    // A key that is not there is a clear TLS failure before anything is sent.
    r = Ferrow(server, work,
        trust
            + QStringList {"--cert", server.clientCertificateFile(), "--key",
                work.filePath("missing.key"), "get", Url(server, sample), "-o", "c.bin"});
    EXPECT_EQ(r.exitCode, 5) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("client key")) << r.err.toStdString();
}

} // namespace
