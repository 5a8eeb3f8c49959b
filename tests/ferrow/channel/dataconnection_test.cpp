// SPDX-License-Identifier: Apache-2.0
#include "engineaccess.h"
#include "ferrow/core/dataconnection.h"

#include "fixtures/scriptedftpserver.h"

#include <gtest/gtest.h>

using enginetest::Placed;
using ferrow::Access;
using ferrow::engine;
using fixtures::ScriptedFtpServer;

namespace {

// ASSERT_TRUE needs a void function and, on failure, leaves only this helper: the calling test
// still runs on. The time-out is counted in ticks of about 250 ms, so 8 allows a wait of roughly
// two seconds.
void ConnectTo(engine &e, ScriptedFtpServer &server)
{
    e.SetRemoteHost(server.host());
    e.SetRemotePort(server.port());
    e.SetUserName("alice");
    e.SetPassword("pw");
    e.SetTimeOut(8);
    ASSERT_TRUE(e.Connect()) << e.GetLastErrorString().toStdString();
}

TEST(DataSocket, OpenListensOnControlAddressAndPortMatches)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expectPrefix("PORT ").reply("200 PORT ok");
    Placed p;
    ConnectTo(*p, server);
    Access::OpenDataSocket(*p, ferrow::ListerRoleTag(3));
    EXPECT_EQ(Access::DataSocketCount(*p), 1);
    // Element 0 carries the control connection and element 1 the data socket. Releasing unloads
    // element 1, so this reference must not be used after that.
    host::SocketElement &data = Access::Winsock(*p)[1];
    EXPECT_EQ(data.Tag(), QStringLiteral(" 3 Lister"));
    // 2 is listening, 7 is connected: no peer has come yet.
    EXPECT_EQ(data.State(), 2);
    EXPECT_EQ(data.LocalIP(), QStringLiteral("127.0.0.1"));
    // PORT carries the address and port as six decimal bytes, high port byte first: port 5001
    // gives 127,0,0,1,19,137.
    EXPECT_EQ(Access::PortArgument(*p),
        ferrow::PortArgumentFor(QStringLiteral("127.0.0.1"), data.LocalPort()));
    EXPECT_TRUE(Access::SendPort(*p));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    // Compares what the server parsed off the wire with the socket's real port, so an encoding
    // slip shows here.
    EXPECT_EQ(server.lastPortPort(), data.LocalPort());
    EXPECT_EQ(server.lastPortAddress(), QHostAddress(QStringLiteral("127.0.0.1")));

    Access::ReleaseDataSocket(*p);
    EXPECT_EQ(Access::DataSocketCount(*p), 0);
    EXPECT_FALSE(Access::Winsock(*p).IsLoaded(1));
    // Already released: nothing, and element 0 is left alone.
    Access::ReleaseDataSocket(*p);
    // A repeated release must not count down again, to -1.
    EXPECT_EQ(Access::DataSocketCount(*p), 0);
    EXPECT_EQ(Access::Winsock(*p)[0].State(), 7);
}

TEST(DataSocket, PortRefusedIsRecorded)
{
    ScriptedFtpServer server;
    server.login("alice", "pw").expectPrefix("PORT ").reply("500 Illegal PORT command.");
    Placed p;
    ConnectTo(*p, server);
    Access::OpenDataSocket(*p, ferrow::ListerRoleTag(1));
    EXPECT_FALSE(Access::SendPort(*p));
    // The code is the server's own, while the text is the engine's fixed wording, not the reply's.
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("500"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("PORT command failed."));
    Access::ReleaseDataSocket(*p);
}

// A stranger who finds the data port is turned away; the server's own
// connection is then accepted on the same listener. Data on a sender's
// socket is not read.
TEST(DataSocket, StrangerRefusedServerAccepted)
{
    ScriptedFtpServer server;
    server.login("alice", "pw")
        .expectPrefix("PORT ")
        .reply("200 PORT ok")
        .strangerConnect()
        .dataConnect()
        .dataSend("payload");
    Placed p;
    ConnectTo(*p, server);
    Access::OpenDataSocket(*p, ferrow::SenderRoleTag(1, 7));
    // Fatal, because the server learns the data port only from this command.
    ASSERT_TRUE(Access::SendPort(*p));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_TRUE(server.strangerConnected());
    EXPECT_TRUE(server.strangerRefused());
    host::SocketElement &data = Access::Winsock(*p)[1];
    // "payload" is 7 bytes. The count reaches 7 only while they stay unread in the socket.
    ASSERT_TRUE(fixtures::PumpUntil([&] { return data.BytesReceived() == 7; }));
    EXPECT_EQ(data.State(), 7);
    EXPECT_EQ(data.RemoteHostIP(), QStringLiteral("127.0.0.1"));
    Access::ReleaseDataSocket(*p);
}

TEST(DataSocket, CancelReleasesOnceAndMarks)
{
    ScriptedFtpServer server;
    server.login("alice", "pw");
    Placed p;
    ConnectTo(*p, server);
    Access::OpenDataSocket(*p, ferrow::ReceiverRoleTag(1, 100));
    // Cleared first, so that a true value afterwards can only come from Cancel.
    Access::Cancelled(*p) = false;
    p->Cancel();
    EXPECT_TRUE(Access::Cancelled(*p));
    EXPECT_EQ(Access::DataSocketCount(*p), 0);
    EXPECT_FALSE(Access::Winsock(*p).IsLoaded(1));
    // A second Cancel finds nothing to do.
    Access::Cancelled(*p) = false;
    p->Cancel();
    EXPECT_FALSE(Access::Cancelled(*p));
    // Cancel ends the transfer's socket only; the control connection stays up.
    EXPECT_EQ(Access::Winsock(*p)[0].State(), 7);
}

} // namespace
