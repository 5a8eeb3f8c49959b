// SPDX-License-Identifier: Apache-2.0
#include "engineaccess.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <gtest/gtest.h>

using enginetest::Placed;
using ferrow::Access;
using ferrow::engine;
using fixtures::RealFtpServer;

namespace {

class RealServer : public ::testing::TestWithParam<RealFtpServer::Kind>
{
protected:
    // The password is a separate argument so that a test can log in with one the server does not
    // accept.
    void Aim(engine &e, const RealFtpServer &server, const QString &password)
    {
        e.SetRemoteHost(server.host());
        e.SetRemotePort(server.port());
        e.SetUserName(server.user());
        e.SetPassword(password);
        e.SetTimeOut(40);
    }
};

// Execute gets named, modifiable strings, hence the copy of the command. A failure is recorded
// with EXPECT, as ASSERT cannot be used in a function that returns a value, and the response is
// still returned for the caller's own checks.
QString Exec(engine &e, const QString &command)
{
    QString cmd = command;
    QString response;
    EXPECT_TRUE(e.Execute(cmd, response))
        << command.toStdString() << ": " << response.toStdString();
    return response;
}

TEST_P(RealServer, ConnectExecuteDisconnectAndConnectAgain)
{
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    Placed p;
    Aim(*p, server, server.password());
    QStringList responses;
    QObject::connect(&*p, &engine::ServerResponse, &*p, [&](QString &r) { responses.append(r); });

    ASSERT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("0"));
    // A login with a password brings at least the greeting, the answer to the user name and the
    // answer to the password.
    ASSERT_GE(responses.size(), 3);
    EXPECT_TRUE(responses[0].startsWith("220")) << responses[0].toStdString();
    EXPECT_TRUE(responses.last().startsWith("230")) << responses.last().toStdString();

    EXPECT_TRUE(Exec(*p, "PWD").startsWith("257"));
    EXPECT_TRUE(Exec(*p, "NOOP").startsWith("200"));
    EXPECT_TRUE(Exec(*p, "SYST").startsWith("215"));
    // A multi-line reply comes back whole.
    const QString features = Exec(*p, "FEAT");
    EXPECT_TRUE(features.startsWith("211")) << features.toStdString();
    EXPECT_TRUE(features.endsWith("211 End\r\n") || features.contains("\r\n211 "))
        << features.toStdString();
    EXPECT_TRUE(Access::SendCommand(*p, "TYPE I", "", 200));
    EXPECT_TRUE(Access::SendCommand(*p, "CWD", "/upload", 250));
    // The refused CWD must leave both the session and the folder as they were: the next PWD still
    // has to succeed and name /upload.
    EXPECT_FALSE(Access::SendCommand(*p, "CWD", "/no-such-folder", 250));
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("550"));
    EXPECT_TRUE(Exec(*p, "PWD").contains("/upload"));

    EXPECT_TRUE(p->Disconnect());
    EXPECT_FALSE(Access::Connected(*p));

    // The second Connect uses the settings from Aim again, so Disconnect must not clear them.
    ASSERT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
    EXPECT_TRUE(Exec(*p, "PWD").startsWith("257"));
    EXPECT_TRUE(p->Disconnect());
}

TEST_P(RealServer, WrongPasswordFails)
{
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    Placed p;
    Aim(*p, server, server.password() + "-wrong");
    EXPECT_FALSE(p->Connect());
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("530"));
    EXPECT_TRUE(p->GetLastErrorString().startsWith("530"));
    // The error text is the server's reply followed by the user name that was refused.
    EXPECT_TRUE(p->GetLastErrorString().endsWith(" " + server.user()));
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_EQ(Access::Winsock(*p)[0].State(), 0);
}

// The server's data connection comes from the control connection's peer and
// is accepted.
TEST_P(RealServer, DataConnectionFromServerIsAccepted)
{
    RealFtpServer server(GetParam());
    // The same number is given to SampleName below, which yields the file name to look for in the
    // listing.
    FIXTURES_START_SERVER(server, {100});
    Placed p;
    Aim(*p, server, server.password());
    ASSERT_TRUE(p->Connect()) << p->GetLastErrorString().toStdString();
    // The order matters: the socket must be open before PORT announces it, and PORT must be
    // accepted before LIST makes the server send.
    Access::OpenDataSocket(*p, QStringLiteral("probe"));
    ASSERT_TRUE(Access::SendPort(*p)) << p->GetLastErrorString().toStdString();
    // pyftpdlib connects on PORT already and then answers LIST with 125.
    QString list = QStringLiteral("LIST");
    QString reply;
    EXPECT_TRUE(p->Execute(list, reply));
    EXPECT_TRUE(reply.startsWith("150") || reply.startsWith("125")) << reply.toStdString();
    // The reply to LIST only announces the listing, which arrives on a connection of its own, so
    // events are pumped until the socket reaches the expected state. The data is read before the
    // socket is released.
    host::SocketElement &data = Access::Winsock(*p)[1];
    // The tag routes nowhere, so the listing stays in the socket.
    ASSERT_TRUE(fixtures::PumpUntil([&] { return data.State() == 8; }));
    EXPECT_TRUE(data.GetData().contains(RealFtpServer::SampleName(100).toLatin1()));
    Access::ReleaseDataSocket(*p);
    EXPECT_TRUE(p->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer, ::testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

} // namespace
