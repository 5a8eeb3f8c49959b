// SPDX-License-Identifier: Apache-2.0
// The socket control array over loopback: element life cycle, listening and
// accepting, connecting, sending, the peer's close, and what a handler may do
// from inside an event.

#include "socket_support.h"

#include "fixtures/scriptedftpserver.h"
#include "host/runtimeerror.h"
#include "host/winsock.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using host::RuntimeError;
using host::SocketElement;
using host::Winsock;
using sockettest::PumpFor;
using sockettest::PumpUntil;
using sockettest::Recorder;

namespace {

// The size is also the seed, so a payload of a given length has the same bytes on each run and a
// failure can be repeated; two payloads differ in content only if their sizes differ. The array
// starts uninitialised, so the loop has to write each position.
QByteArray RandomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(size);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(gen.generate() & 0xff);
    return bytes;
}

// Element `index` listens on 127.0.0.1; a test-side socket connects to it and
// the element takes the connection over (Close, then Accept on itself).
struct AcceptedPair
{
    // Sets the pair up by pumping events until both ends are connected. It takes over the
    // recorder's request handler, so a test that wants its own handler must install it afterwards,
    // and the recorder's log already holds the ConnectionRequest entry when the constructor
    // returns.
    AcceptedPair(Winsock &ws, Recorder &rec, int index)
    {
        ws[index].Listen(QStringLiteral("127.0.0.1"));
        // Close comes first because a listening element is busy and refuses a new role. The
        // pending request is not lost by that: it belongs to the array and stays there under its
        // id until it is accepted or refused.
        rec.onRequest = [&ws](int i, qint32 id) {
            ws[i].Close();
            ws[i].Accept(id);
        };
        peer.connectToHost(QHostAddress::LocalHost, quint16(ws[index].LocalPort()));
        // Both ends are checked because they get there at different moments: the system can
        // complete the peer's connect before the element has run its request handler.
        ok = PumpUntil([&] {
            return ws[index].State() == SocketElement::StateConnected
                && peer.state() == QAbstractSocket::ConnectedState;
        });
        // Later requests on the same recorder must not be accepted by this handler without the
        // test knowing it.
        rec.onRequest = nullptr;
    }
    // The test side of the connection lives as long as the pair; destroying the pair closes it.
    QTcpSocket peer;
    // Stays false when the wait runs out. A fatal googletest assertion cannot be used in a
    // constructor, so each test asserts on this flag itself.
    bool ok = false;
};

// ---------------------------------------------------------------------------

TEST(WinsockArray, ElementZeroExistsFromCreation)
{
    Winsock ws;
    EXPECT_TRUE(ws.IsLoaded(0));
    EXPECT_EQ(ws.UBound(), 0);
    EXPECT_EQ(ws[0].Index(), 0);
    EXPECT_EQ(ws[0].State(), SocketElement::StateClosed);
    ws.Load(3);
    // Only 0 and 3 were loaded, so UBound gives the highest index and not the number of elements.
    EXPECT_EQ(ws.UBound(), 3);
    EXPECT_EQ(ws[3].Index(), 3);
    ws.Unload(3);
    EXPECT_FALSE(ws.IsLoaded(3));
    ws.Load(3); // an unloaded index can be loaded again
    EXPECT_TRUE(ws.IsLoaded(3));
}

// One row of the misuse table: a call that must throw on an array holding elements 0 and 1, with
// the error number and the exact text it must carry.
struct ArrayMisuse
{
    const char *name;
    std::function<void(Winsock &)> act;
    int number;
    const char *text;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const ArrayMisuse &c, std::ostream *os)
{
    *os << c.name;
}

class WinsockArrayMisuse : public ::testing::TestWithParam<ArrayMisuse>
{
};

// The error has to leave the call itself as an exception. No recorder is attached and no events
// are pumped, so an error that came later as an event would count as none raised.
TEST_P(WinsockArrayMisuse, RaisesRuntimeError)
{
    Winsock ws;
    // The rows rely on this: LoadTwice has only to load 1 once more, and AcceptUnknownRequest and
    // ListenOnNoAddress need an element that exists, so that the error comes from the call and not
    // from the index.
    ws.Load(1);
    try {
        GetParam().act(ws);
        FAIL() << "no error raised";
    } catch (const RuntimeError &e) {
        EXPECT_EQ(e.number(), GetParam().number);
        EXPECT_EQ(e.description(), QString::fromUtf8(GetParam().text));
    }
}

// The last argument names each case after its row, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, WinsockArrayMisuse,
    ::testing::Values(
        ArrayMisuse {"LoadZero", [](Winsock &ws) { ws.Load(0); }, 360, "Object already loaded"},
        ArrayMisuse {"LoadTwice", [](Winsock &ws) { ws.Load(1); }, 360, "Object already loaded"},
        ArrayMisuse {"IndexMissing", [](Winsock &ws) { ws[5].State(); }, 340,
            "Control array element '5' doesn't exist"},
        ArrayMisuse {"ConstIndexMissing",
            [](Winsock &ws) { static_cast<const Winsock &>(ws)[2].State(); }, 340,
            "Control array element '2' doesn't exist"},
        ArrayMisuse {"UnloadZero", [](Winsock &ws) { ws.Unload(0); }, 362,
            "Can't unload controls created at design time"},
        ArrayMisuse {"UnloadMissing", [](Winsock &ws) { ws.Unload(7); }, 340,
            "Control array element '7' doesn't exist"},
        ArrayMisuse {"UnloadTwice",
            [](Winsock &ws) {
                // The first unload succeeds; only the second one meets a missing element and
                // raises 340.
                ws.Unload(1);
                ws.Unload(1);
            },
            340, "Control array element '1' doesn't exist"},
        ArrayMisuse {"AcceptUnknownRequest", [](Winsock &ws) { ws[1].Accept(4711); }, 40006,
            "Wrong protocol or connection state for the requested transaction or request"},
        ArrayMisuse {"ListenOnNoAddress", [](Winsock &ws) { ws[1].Listen(QStringLiteral("x.y")); },
            10049, "Address is not available from the local machine: \"x.y\""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(WinsockListen, ReportsAddressPortAndRequester)
{
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    ws[1].Listen(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ws[1].State(), SocketElement::StateListening);
    EXPECT_EQ(ws[1].LocalIP(), QStringLiteral("127.0.0.1"));
    // The test names no port, so the one to connect to is known only after Listen has bound the
    // socket.
    const qint32 port = ws[1].LocalPort();
    ASSERT_GT(port, 0);

    QString requester;
    rec.onRequest = [&](int i, qint32 id) {
        // The address has to be asked for before Accept: once the request is taken, the same call
        // returns an empty string, as checked further down.
        requester = ws.PendingPeerAddress(id);
        ws[i].Close();
        EXPECT_EQ(ws[i].State(), SocketElement::StateClosed);
        ws[i].Accept(id);
    };
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(PumpUntil([&] { return ws[1].State() == SocketElement::StateConnected; }));
    // The whole log is compared, which also shows that accepting raises no Connect event; that
    // event belongs to outgoing connections.
    EXPECT_EQ(rec.log, QStringList {QStringLiteral("ConnectionRequest 1")});
    EXPECT_EQ(requester, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ws[1].RemoteHostIP(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ws.PendingPeerAddress(rec.lastRequest), QString()); // taken

    // The taken-over connection carries data both ways.
    ASSERT_TRUE(PumpUntil([&] { return peer.state() == QAbstractSocket::ConnectedState; }));
    peer.write("ping");
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("DataArrival 1")); }));
    EXPECT_EQ(ws[1].GetData(), QByteArray("ping"));
    ws[1].SendData(QStringLiteral("pong"));
    ASSERT_TRUE(PumpUntil([&] { return peer.bytesAvailable() >= 4; }));
    EXPECT_EQ(peer.readAll(), QByteArray("pong"));
}

// Two loopback addresses play the two hosts. The handler decides by address alone, and a refusal
// must leave the listener as it was, so that the right peer can still come.
TEST(WinsockListen, StrangerRefusedWhileTheExpectedPeerIsAccepted)
{
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    ws[1].Listen(QStringLiteral("127.0.0.1"));
    int refused = 0;
    rec.onRequest = [&](int i, qint32 id) {
        if (ws.PendingPeerAddress(id) != QStringLiteral("127.0.0.1")) {
            // Drops this one request. The element itself is not closed here, which is why it goes
            // on listening after the handler returns.
            ws.RefusePending(id);
            ++refused;
            return;
        }
        ws[i].Close();
        ws[i].Accept(id);
    };

    QTcpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    stranger.connectToHost(QHostAddress::LocalHost, quint16(ws[1].LocalPort()));
    ASSERT_TRUE(PumpUntil([&] { return refused == 1; }));
    EXPECT_EQ(ws[1].State(), SocketElement::StateListening); // still waiting for its peer
    // The refusal must reach the other side as a closed connection, not leave it hanging.
    ASSERT_TRUE(PumpUntil([&] { return stranger.state() == QAbstractSocket::UnconnectedState; }));

    QTcpSocket expected;
    expected.connectToHost(QHostAddress::LocalHost, quint16(ws[1].LocalPort()));
    ASSERT_TRUE(PumpUntil([&] { return ws[1].State() == SocketElement::StateConnected; }));
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(ws[1].RemoteHostIP(), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(PumpUntil([&] { return expected.state() == QAbstractSocket::ConnectedState; }));
    expected.write("data");
    // No data handler is set, so nothing reads the bytes and the count of unread ones can settle
    // at 4.
    ASSERT_TRUE(PumpUntil([&] { return ws[1].BytesReceived() == 4; }));
}

TEST(WinsockListen, RequestsNotTakenAreClosedWithTheArray)
{
    // Held by pointer so that the test can destroy the array while the peer is still there to
    // observe the effect.
    auto ws = std::make_unique<Winsock>();
    Recorder rec(*ws);
    (*ws)[0].Listen(QStringLiteral("127.0.0.1"));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, quint16((*ws)[0].LocalPort()));
    // Without a request handler the request is only logged and stays pending, which is the state
    // this test needs.
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("ConnectionRequest 0")); }));
    (*ws)[0].Close(); // the request outlives the listener...
    EXPECT_EQ(ws->PendingPeerAddress(rec.lastRequest), QStringLiteral("127.0.0.1"));
    ws.reset(); // ...but not the array
    EXPECT_TRUE(PumpUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }));
}

// ---------------------------------------------------------------------------

TEST(WinsockConnect, LocalhostConnectsOverIPv4)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::Any, 0)); // both families, should a lookup prefer ::1
    Winsock ws;
    Recorder rec(ws);
    ws[0].SetRemoteHost(QStringLiteral("localhost"));
    ws[0].SetRemotePort(server.serverPort());
    ws[0].Connect();
    // Connect only starts the work. Events come from the event loop, so a caller can finish its
    // own set-up after the call without a handler running in between.
    EXPECT_TRUE(rec.log.isEmpty()) << "an event was raised inside Connect";
    EXPECT_GT(ws[0].State(), 1);
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }));
    EXPECT_EQ(ws[0].State(), SocketElement::StateConnected);
    // The server listens on both families, so a connection over ::1 would have succeeded too; the
    // addresses are what prove that IPv4 was used.
    EXPECT_EQ(ws[0].LocalIP(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ws[0].RemoteHostIP(), QStringLiteral("127.0.0.1"));
    EXPECT_GT(ws[0].LocalPort(), 0);
}

// Both kinds of connected element probe an idle connection, so that a
// router does not forget a control connection during a long transfer.
TEST(WinsockConnect, OutgoingAndAcceptedConnectionsKeepAlive)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Winsock ws;
    Recorder rec(ws);
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(server.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }));
    ws.Load(1);
    // Element 0 stays connected while element 1 listens and accepts, so one loop can check both
    // kinds.
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);

    for (int index : {0, 1}) {
        const int fd = int(ws[index].SocketDescriptor());
        ASSERT_NE(fd, -1) << "element " << index;
        // Reads one integer option from the system. A failed call gives -1, which equals none of
        // the expected values and so fails the check.
        const auto option = [fd](int level, int name) {
            int value = -1;
            socklen_t length = sizeof value;
            return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1) << "element " << index;
        // The probes begin after 60 idle seconds and follow 15 seconds apart; four unanswered ones
        // end the connection, so a silent peer is noticed after about 60 + 4 * 15 = 120 seconds.
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60) << "element " << index;
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15) << "element " << index;
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 4) << "element " << index;
    }
    ws[0].Close();
    EXPECT_EQ(ws[0].SocketDescriptor(), -1);
}

// One row of the connect failures. These errors come later as an Error event, unlike the misuse of
// the array, which throws at once.
struct FailedConnect
{
    const char *name;
    QString host;
    // True takes a loopback port with no listener, so that the connection is refused. False uses
    // port 21, which does not matter in those rows because the host lookup fails first.
    bool closedPort;
    int number;
    const char *text;
};

void PrintTo(const FailedConnect &c, std::ostream *os)
{
    *os << c.name;
}

class WinsockConnectFailure : public ::testing::TestWithParam<FailedConnect>
{
};

TEST_P(WinsockConnectFailure, RaisesErrorAndCanConnectAgain)
{
    const FailedConnect &c = GetParam();
    Winsock ws;
    Recorder rec(ws);
    ws[0].SetRemoteHost(c.host);
    ws[0].SetRemotePort(c.closedPort ? fixtures::UnusedLoopbackPort() : 21);
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return !rec.log.isEmpty(); }));
    // Comparing the whole log shows that exactly one event was raised: for a refused connection it
    // is "Error 0 10061", with no Connect or Close beside it.
    EXPECT_EQ(rec.log, QStringList {QStringLiteral("Error 0 %1").arg(c.number)});
    EXPECT_EQ(rec.lastErrorText, QString::fromUtf8(c.text));
    EXPECT_EQ(ws[0].State(), SocketElement::StateError);
    // The element stays in the error state until it is closed, and a send in that state throws to
    // the caller instead of raising another event.
    EXPECT_THROW(ws[0].SendData(QByteArray("x")), RuntimeError);
    ws[0].Close();
    EXPECT_EQ(ws[0].State(), SocketElement::StateClosed);

    // The same element is good for a working connection afterwards.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(server.serverPort());
    ws[0].Connect();
    // The log was not cleared, but it held only the error entry above, so a Connect entry can come
    // only from this second attempt.
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }));
}

// The top-level domain "invalid" is reserved and never resolves, so that row does not depend on
// outside names. An empty host must fail in the same way, not fall back to some default address.
INSTANTIATE_TEST_SUITE_P(Table, WinsockConnectFailure,
    ::testing::Values(FailedConnect {"Refused", QStringLiteral("127.0.0.1"), true, 10061,
                          "Connection is forcefully rejected"},
        FailedConnect {"RefusedByName", QStringLiteral("localhost"), true, 10061,
            "Connection is forcefully rejected"},
        FailedConnect {"UnknownHost", QStringLiteral("no-such-host.invalid"), false, 11001,
            "Authoritative answer: Host not found"},
        FailedConnect {
            "EmptyHost", QString(), false, 11001, "Authoritative answer: Host not found"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WinsockConnect, PortOutOfRangeRaisesAtOnce)
{
    Winsock ws;
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    // The values lie just outside 1 to 65535. Cast to 16 bits, -1 would become 65535 and 65536
    // would become 0, so the range has to be checked on the wide value.
    for (qint32 port : {0, -1, 65536}) {
        ws[0].SetRemotePort(port);
        EXPECT_THROW(ws[0].Connect(), RuntimeError) << port;
        // The failed call leaves nothing half started; the element needs no Close before the next
        // try.
        EXPECT_EQ(ws[0].State(), SocketElement::StateClosed);
    }
}

TEST(WinsockConnect, BusyElementRefusesConnectAndListen)
{
    Winsock ws;
    ws[0].Listen(QStringLiteral("127.0.0.1"));
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(21);
    EXPECT_THROW(ws[0].Connect(), RuntimeError);
    EXPECT_THROW(ws[0].Listen(QStringLiteral("127.0.0.1")), RuntimeError);
    // Both refused calls must leave the running listener untouched.
    EXPECT_EQ(ws[0].State(), SocketElement::StateListening);
}

// ---------------------------------------------------------------------------

TEST(WinsockSend, SendCompleteFollowsOnceHandedOver)
{
    Winsock ws;
    Recorder rec(ws);
    AcceptedPair pair(ws, rec, 0);
    ASSERT_TRUE(pair.ok);
    ws[0].SendData(QStringLiteral("USER anonymous\r\n"));
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("SendComplete 0")); }));
    // "USER anonymous" is 14 characters, and with the line end 16 bytes. SendComplete says only
    // that the bytes were handed over, so the arrival at the peer is waited for separately.
    ASSERT_TRUE(PumpUntil([&] { return pair.peer.bytesAvailable() >= 16; }));
    EXPECT_EQ(pair.peer.readAll(), QByteArray("USER anonymous\r\n"));
    EXPECT_EQ(rec.count(QStringLiteral("SendComplete 0")), 1);

    // Text goes out one byte per character.
    ws[0].SendData(QString(QChar(0xe9)) + QChar(0xff));
    ASSERT_TRUE(PumpUntil([&] { return pair.peer.bytesAvailable() >= 2; }));
    EXPECT_EQ(pair.peer.readAll(), QByteArray("\xe9\xff"));
}

TEST(WinsockSend, EmptySendCompletesFromTheEventLoop)
{
    Winsock ws;
    Recorder rec(ws);
    AcceptedPair pair(ws, rec, 0);
    ASSERT_TRUE(pair.ok);
    // An empty send puts nothing on the wire, yet it has to complete, because a sender driven by
    // SendComplete would otherwise stop here.
    ws[0].SendData(QByteArray());
    EXPECT_FALSE(rec.has(QStringLiteral("SendComplete 0"))) << "raised inside SendData";
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("SendComplete 0")); }));
    // Gives a mistaken second completion the time to show up before the count is checked.
    PumpFor(50);
    EXPECT_EQ(rec.count(QStringLiteral("SendComplete 0")), 1);
}

// Only a connected element may send. The three elements reach three different unsuitable states,
// and each must give the same number and text.
TEST(WinsockSend, NotConnectedRaises40006)
{
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    ws.Load(2);
    ws[1].Listen(QStringLiteral("127.0.0.1"));
    AcceptedPair pair(ws, rec, 2);
    ASSERT_TRUE(pair.ok);
    pair.peer.disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return ws[2].State() == SocketElement::StatePeerClosing; }));

    for (int index : {0, 1, 2}) { // closed, listening, closed by the peer
        try {
            ws[index].SendData(QByteArray("QUIT\r\n"));
            // A non-fatal failure, so that the remaining elements are still checked.
            ADD_FAILURE() << "element " << index << " sent";
        } catch (const RuntimeError &e) {
            EXPECT_EQ(e.number(), 40006);
            EXPECT_EQ(e.description(),
                QStringLiteral("Wrong protocol or connection state for the requested "
                               "transaction or request"));
        }
    }
}

// ---------------------------------------------------------------------------

TEST(WinsockPeerClose, LastBytesStayReadableAndArriveBeforeTheClose)
{
    for (bool readInHandler : {true, false}) {
        SCOPED_TRACE(readInHandler ? "handler reads" : "handler leaves the bytes");
        Winsock ws;
        Recorder rec(ws);
        ws.Load(1);
        AcceptedPair pair(ws, rec, 1);
        ASSERT_TRUE(pair.ok);
        QByteArray got;
        // Starts with a value that is not the connected state, so the check below also fails if
        // the handler never ran.
        qint16 stateInHandler = -1;
        rec.onData = [&](int i, qint32) {
            stateInHandler = ws[i].State();
            if (readInHandler)
                got += ws[i].GetData();
        };
        pair.peer.write("226 last words\r\n");
        pair.peer.disconnectFromHost();
        ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 1")); }));
        EXPECT_EQ(rec.log.last(), QStringLiteral("Close 1"));
        EXPECT_TRUE(rec.has(QStringLiteral("DataArrival 1")));
        // The peer may have closed long before the bytes are reported, but the handler must still
        // see a connected element; the state changes only after the data has been announced.
        EXPECT_EQ(stateInHandler, SocketElement::StateConnected);
        EXPECT_EQ(ws[1].State(), SocketElement::StatePeerClosing);
        // Adds nothing if the handler has already read the line, and the whole line if it left it
        // there, so both passes end with the same bytes.
        got += ws[1].GetData();
        EXPECT_EQ(got, QByteArray("226 last words\r\n"));
        EXPECT_EQ(ws[1].GetData(), QByteArray());
        ws[1].Close();
        EXPECT_EQ(ws[1].State(), SocketElement::StateClosed);
    }
}

TEST(WinsockPeerClose, ResetPeerNeverKillsTheProcess)
{
    Winsock ws;
    Recorder rec(ws);
    AcceptedPair pair(ws, rec, 0);
    ASSERT_TRUE(pair.ok);
    // Unread bytes at the peer turn its close into a reset.
    const QByteArray block(256 * 1024, 'x');
    ws[0].SendData(block);
    ASSERT_TRUE(PumpUntil([&] { return pair.peer.bytesAvailable() > 0; }));
    pair.peer.abort();
    int sends = 0;
    // The condition does the sending as well: each check hands over one more block while the
    // element still believes it is connected. The limit of 200 blocks of 256 KiB keeps the queue
    // below 50 MiB if the loss goes unnoticed.
    ASSERT_TRUE(PumpUntil([&] {
        if (ws[0].State() == SocketElement::StateConnected && sends < 200) {
            ws[0].SendData(block); // writes into a dead connection
            ++sends;
        }
        return ws[0].State() != SocketElement::StateConnected;
    }));
    // Either state is right, because it depends on whether the loss shows up as an end of the
    // stream or as a failed operation.
    EXPECT_TRUE(ws[0].State() == SocketElement::StatePeerClosing
        || ws[0].State() == SocketElement::StateError)
        << ws[0].State();
    EXPECT_THROW(ws[0].SendData(block), RuntimeError);
}

// A handler that pumps events itself: bytes that come in meanwhile are
// reported once it returns, without waiting for more data from the peer.
TEST(WinsockPeerClose, BytesThatCameWhileAHandlerPumpedAreReported)
{
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    QByteArray got;
    int calls = 0;
    rec.onData = [&](int i, qint32) {
        got += ws[i].GetData();
        if (++calls == 1) {
            pair.peer.write("second");
            // The wait works only if no DataArrival is raised inside the running handler: a nested
            // call would read the 6 bytes of "second" and the count would never be seen at 6.
            EXPECT_TRUE(PumpUntil([&] { return ws[i].BytesReceived() == 6; }));
        }
    };
    pair.peer.write("first");
    ASSERT_TRUE(PumpUntil([&] { return got == QByteArray("firstsecond"); })) << got.toStdString();
    // One call for each piece: the second comes after the first has returned, and nothing is
    // reported twice.
    EXPECT_EQ(calls, 2);
}

// Bytes, and the close, that came while a request waited to be accepted.
TEST(WinsockPeerClose, EarlyBytesOfAWaitingRequestArriveAfterAccept)
{
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    ws[1].Listen(QStringLiteral("127.0.0.1"));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, quint16(ws[1].LocalPort()));
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("ConnectionRequest 1")); }));
    ASSERT_TRUE(PumpUntil([&] { return peer.state() == QAbstractSocket::ConnectedState; }));
    peer.write("early");
    peer.disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return peer.state() == QAbstractSocket::UnconnectedState; }));
    // Lets the bytes and the close reach the array's side while the request is still waiting, so
    // that Accept meets a connection that is already over.
    sockettest::PumpFor(50);
    rec.log.clear();
    ws[1].Close();
    // Accept runs outside any event here, so the id is the one the recorder kept. What came early
    // must be replayed from the event loop, data first and close second.
    ws[1].Accept(rec.lastRequest);
    EXPECT_TRUE(rec.log.isEmpty()) << "raised inside Accept";
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 1")); }));
    EXPECT_EQ(rec.log, (QStringList {QStringLiteral("DataArrival 1"), QStringLiteral("Close 1")}));
    EXPECT_EQ(rec.lastArrival, 5);
    EXPECT_EQ(ws[1].State(), SocketElement::StatePeerClosing);
    EXPECT_EQ(ws[1].GetData(), QByteArray("early"));
}

// ---------------------------------------------------------------------------

TEST(WinsockUnload, FromInsideItsOwnDataArrival)
{
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    QByteArray got;
    // The element is destroyed while its own event is still being raised, so the code that raised
    // it must not touch the element after the handler returns. The index is a copy and stays
    // usable for Unload.
    rec.onData = [&](int i, qint32) {
        got += ws[i].GetData();
        ws[i].Close();
        ws.Unload(i);
    };
    pair.peer.write("first");
    ASSERT_TRUE(PumpUntil([&] { return !ws.IsLoaded(1); }));
    EXPECT_EQ(got, QByteArray("first"));
    rec.log.clear();
    // Traffic for an element that no longer exists must raise nothing, neither data nor a close.
    pair.peer.write("after unload");
    pair.peer.disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return pair.peer.state() == QAbstractSocket::UnconnectedState; }));
    PumpFor(50);
    EXPECT_TRUE(rec.log.isEmpty()) << rec.log.join(", ").toStdString();
    ws.Load(1);
    // Loading the index again gives a fresh element with nothing left of the old connection.
    EXPECT_EQ(ws[1].State(), SocketElement::StateClosed);
}

// The pattern of a download that ends inside the event: many data sockets in
// a row, each unloaded from inside its own DataArrival, all while the caller
// pumps events and never returns to an outer event loop.
TEST(WinsockUnload, RepeatedUnloadsDoNotPileUp)
{
    Winsock ws;
    Recorder rec(ws);
    QTcpServer peerSide; // stands in for a server that connects to the data port
    int maxObjects = 0;
    rec.onData = [&](int i, qint32) {
        if (i != 1)
            return;
        ws[1].GetData();
        ws[1].Close();
        ws.Unload(1);
    };
    for (int round = 0; round < 40; ++round) {
        ws.Load(1);
        ws[1].Listen(QStringLiteral("127.0.0.1"));
        rec.onRequest = [&](int i, qint32 id) {
            ws[i].Close();
            ws[i].Accept(id);
        };
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, quint16(ws[1].LocalPort()));
        ASSERT_TRUE(PumpUntil([&] { return peer.state() == QAbstractSocket::ConnectedState; }));
        peer.write("chunk");
        ASSERT_TRUE(PumpUntil([&] { return !ws.IsLoaded(1); })) << round;
        // Counts all objects below the array, at any depth. If each unload left even one behind,
        // 40 rounds would pass the limit of 12 checked at the end.
        maxObjects = std::max(maxObjects, int(ws.findChildren<QObject *>().size()));
    }
    EXPECT_LE(maxObjects, 12);
}

// ---------------------------------------------------------------------------

TEST(WinsockTransfer, MegabytesArriveByteExact)
{
    // The odd 17 bytes make sure that the end of the data does not fall on a block boundary.
    const QByteArray payload = RandomBytes(6 * 1024 * 1024 + 17);
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    QByteArray got;
    got.reserve(payload.size());
    rec.onData = [&](int i, qint32 n) {
        EXPECT_GT(n, 0);
        got += ws[i].GetData();
    };
    pair.peer.write(payload);
    pair.peer.disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 1")); }));
    got += ws[1].GetData();
    ASSERT_EQ(got.size(), payload.size());
    // Compared as a truth value so that a mismatch does not print megabytes; the sizes were
    // compared before and show how much is missing.
    EXPECT_TRUE(got == payload);
}

TEST(WinsockTransfer, MegabytesGoOutByteExactInChunks)
{
    // With chunks of 256 KiB this makes 20 full chunks and a last one of 3 bytes.
    const QByteArray payload = RandomBytes(5 * 1024 * 1024 + 3);
    const qint64 chunk = 256 * 1024;
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    qint64 sent = 0;
    bool finished = false;
    // Like an upload: the next chunk is handed over from inside SendComplete.
    rec.onSendComplete = [&](int i) {
        // The completion after the last chunk finds nothing left to send and closes, so the
        // element is closed from inside its own event.
        if (sent >= payload.size()) {
            ws[i].Close();
            finished = true;
            return;
        }
        const QByteArray part = payload.mid(sent, chunk);
        sent += part.size();
        ws[i].SendData(part);
    };
    QByteArray got;
    QObject::connect(&pair.peer, &QIODevice::readyRead, [&] { got += pair.peer.readAll(); });
    // Called by hand to send the first chunk; from then on each SendComplete drives the next.
    rec.onSendComplete(1);
    ASSERT_TRUE(PumpUntil(
        [&] { return finished && pair.peer.state() == QAbstractSocket::UnconnectedState; }));
    got += pair.peer.readAll();
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
}

// SendComplete comes while bytes are still gathered in the element; a
// sender that closes at once after its last piece loses none of them, also
// when the peer is slow to read.
TEST(WinsockTransfer, CloseAfterTheLastPieceLosesNothing)
{
    // The pieces range from a few kilobytes to more than half a megabyte, so that both many small
    // queued pieces and a few large ones are left over at the close.
    for (const qint64 piece : {qint64(8196), qint64(100 * 1024), qint64(700 * 1024)}) {
        SCOPED_TRACE(piece);
        const QByteArray payload = RandomBytes(6 * 1024 * 1024 + 11);
        Winsock ws;
        Recorder rec(ws);
        ws.Load(1);
        AcceptedPair pair(ws, rec, 1);
        ASSERT_TRUE(pair.ok);
        qint64 sent = 0;
        int completions = 0;
        rec.onSendComplete = [&](int i) {
            ++completions;
            if (sent >= payload.size())
                return;
            const QByteArray part = payload.mid(sent, piece);
            sent += part.size();
            ws[i].SendData(part);
            if (sent >= payload.size())
                ws[i].Close(); // reported sent: must still arrive
        };
        rec.onSendComplete(1);
        // The peer does not read yet: the system fills up, the element holds the rest.
        PumpFor(100);
        QByteArray got;
        QObject::connect(&pair.peer, &QIODevice::readyRead, [&] { got += pair.peer.readAll(); });
        // The readyRead signal tells only of new bytes, so those that came before it was connected
        // have to be fetched here.
        got += pair.peer.readAll();
        ASSERT_TRUE(PumpUntil([&] {
            return sent >= payload.size() && pair.peer.state() == QAbstractSocket::UnconnectedState;
        }));
        got += pair.peer.readAll();
        EXPECT_EQ(ws[1].State(), SocketElement::StateClosed);
        ASSERT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
        // Several pieces were reported per pass of the event loop, never
        // more than were queued.
        EXPECT_LE(completions, int(payload.size() / piece) + 2);
    }
}

// Queued pieces are the caller's own bytes: a caller that changes its array
// after SendData changes nothing that goes out.
TEST(WinsockTransfer, QueuedPiecesKeepTheirBytesWhenTheCallerChangesItsOwn)
{
    const QByteArray payload = RandomBytes(3 * 1024 * 1024 + 5);
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    // The sizes are used in turn, so tiny pieces are queued right beside large ones and the order
    // of the bytes is tested across both.
    const qint64 sizes[] = {1, 8196, 300 * 1024, 17};
    qint64 sent = 0;
    int n = 0;
    rec.onSendComplete = [&](int i) {
        if (sent >= payload.size())
            return ws[i].Close();
        QByteArray part = payload.mid(sent, sizes[n++ % 4]);
        sent += part.size();
        ws[i].SendData(part);
        // Overwrites the array as soon as SendData has returned. An element that kept only a
        // pointer to these bytes would send x characters in their place.
        part.fill('x');
    };
    QByteArray got;
    QObject::connect(&pair.peer, &QIODevice::readyRead, [&] { got += pair.peer.readAll(); });
    rec.onSendComplete(1);
    ASSERT_TRUE(PumpUntil([&] { return pair.peer.state() == QAbstractSocket::UnconnectedState; }));
    got += pair.peer.readAll();
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
}

// After a fast burst the element waits for large blocks; a few bytes that
// follow once the sender slows down still arrive while the peer stays open.
TEST(WinsockTransfer, FewBytesAfterAFastBurstStillArrive)
{
    const QByteArray burst = RandomBytes(4 * 1024 * 1024);
    Winsock ws;
    Recorder rec(ws);
    ws.Load(1);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    QByteArray buffer;
    QByteArray got;
    qint64 largest = 0;
    rec.onData = [&](int i, qint32) {
        // The buffer is reused from call to call, and its size afterwards is the number of bytes
        // this read delivered.
        ws[i].GetData(buffer, 8 * 1024 * 1024);
        largest = std::max<qint64>(largest, buffer.size());
        got += buffer;
    };
    pair.peer.write(burst);
    ASSERT_TRUE(PumpUntil([&] { return got.size() == burst.size(); }));
    // Shows that the burst really led to large reads; otherwise the small tails below would not
    // test the switch back.
    EXPECT_GE(largest, SocketElement::ReadLowWater / 4);
    // One tail of 4 bytes and one of 71680: each must arrive by itself, since no further data
    // follows to fill up a block.
    for (const QByteArray tail : {QByteArray("tail"), QByteArray(70 * 1024, 'y')}) {
        const qint64 before = got.size();
        pair.peer.write(tail);
        ASSERT_TRUE(PumpUntil([&] { return got.size() == before + tail.size(); }))
            << "after the burst, " << tail.size() << " bytes did not arrive";
        EXPECT_EQ(got.right(tail.size()), tail);
    }
    // The peer never closed, so it was not a close that brought the tails out.
    EXPECT_EQ(pair.peer.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(got.left(burst.size()) == burst);
}

} // namespace

// Plain-only elements (outgoing and accepted) use a plain TCP socket: bulk
// bytes go both ways unchanged, in pieces queued from SendComplete, and TLS
// is refused.
TEST(WinsockPlainOnly, CarriesBulkBothWaysAndRefusesTls)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Winsock ws;
    Recorder rec(ws);
    // Set before the connection is made. Element 1 below gets it before it listens and keeps it
    // through the Close and Accept in the request handler.
    ws[0].SetPlainOnly(true);
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(server.serverPort());
    ws[0].Connect();
    // The two sides finish independently; without the second condition the server might have no
    // connection to hand out yet.
    ASSERT_TRUE(PumpUntil(
        [&] { return rec.has(QStringLiteral("Connect 0")) && server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> outgoingPeer(server.nextPendingConnection());
    ws.Load(1);
    ws[1].SetPlainOnly(true);
    AcceptedPair pair(ws, rec, 1);
    ASSERT_TRUE(pair.ok);
    QTcpSocket *peers[2] = {outgoingPeer.get(), &pair.peer};

    const QByteArray out = RandomBytes(3 * 1024 * 1024 + 123);
    const QByteArray in = RandomBytes(2 * 1024 * 1024 + 7);
    for (int index : {0, 1}) {
        // The refusal throws and must leave the connection usable, as the transfer that follows
        // shows.
        EXPECT_THROW(ws[index].StartClientEncryption(host::TlsSettings {}), RuntimeError);
        qint64 queued = 0;
        QByteArray got;
        QByteArray peerGot;
        rec.onSendComplete = [&](int i) {
            // Both elements share the recorder, so a late completion from the other one must not
            // queue bytes here.
            if (i != index || queued >= out.size())
                return;
            // 3145851 bytes make 384 pieces of 8192 and a last one of 123.
            const qint64 piece = std::min<qint64>(8192, out.size() - queued);
            ws[i].SendData(out.mid(queued, piece));
            queued += piece;
        };
        rec.onData = [&](int i, qint32) {
            if (i == index)
                got += ws[i].GetData();
        };
        // The completion of this empty send starts the chain from the event loop, without calling
        // the handler by hand.
        ws[index].SendData(QByteArray());
        peers[index]->write(in);
        ASSERT_TRUE(PumpUntil([&] {
            peerGot += peers[index]->readAll();
            return peerGot.size() >= out.size() && got.size() >= in.size();
        })) << "element "
            << index << ": " << peerGot.size() << " and " << got.size();
        EXPECT_TRUE(peerGot == out) << "element " << index;
        EXPECT_TRUE(got == in) << "element " << index;
    }
    // The handlers refer to variables of the loop body, which are gone by now, so they must not be
    // called again.
    rec.onSendComplete = nullptr;
    rec.onData = nullptr;
}

// A plain-only element reads large blocks from the system itself: a peer
// that sends megabytes and closes at once still has every byte delivered,
// in order, before the close is reported, on outgoing and accepted
// connections alike.
TEST(WinsockPlainOnly, EveryByteArrivesBeforeThePeerClose)
{
    const QByteArray payload = RandomBytes(5 * 1024 * 1024 + 321);
    for (bool accepted : {false, true}) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        Winsock ws;
        Recorder rec(ws);
        ws.Load(1);
        ws[1].SetPlainOnly(true);
        std::unique_ptr<QTcpSocket> peerOwner;
        std::unique_ptr<AcceptedPair> pair;
        QTcpSocket *peer = nullptr;
        if (accepted) {
            pair = std::make_unique<AcceptedPair>(ws, rec, 1);
            ASSERT_TRUE(pair->ok);
            peer = &pair->peer;
        } else {
            ws[1].SetRemoteHost(QStringLiteral("127.0.0.1"));
            ws[1].SetRemotePort(server.serverPort());
            ws[1].Connect();
            ASSERT_TRUE(PumpUntil([&] {
                return rec.has(QStringLiteral("Connect 1")) && server.hasPendingConnections();
            }));
            peerOwner.reset(server.nextPendingConnection());
            peer = peerOwner.get();
        }
        QByteArray got;
        QByteArray block;
        // Means that no close has been reported yet; 0 would not do, as it could be the size at a
        // close that came before any data.
        qint64 atClose = -1;
        rec.onData = [&](int, qint32 count) {
            EXPECT_GT(count, 0);
            ws[1].GetData(block, 8 * 1024 * 1024);
            got += block;
        };
        // Keeps how much had been delivered at the moment of the close. Checking the total at the
        // end would miss bytes that came after it.
        rec.onClose = [&](int) { atClose = got.size(); };
        peer->write(payload);
        peer->disconnectFromHost();
        ASSERT_TRUE(PumpUntil([&] { return atClose >= 0; })) << "accepted " << accepted;
        EXPECT_EQ(atClose, payload.size()) << "accepted " << accepted;
        EXPECT_TRUE(got == payload) << "accepted " << accepted;
        EXPECT_EQ(ws[1].BytesReceived(), 0);
        // The handlers refer to variables that are destroyed before the recorder and the array, so
        // they are removed before either goes away.
        rec.onData = nullptr;
        rec.onClose = nullptr;
    }
}
