// SPDX-License-Identifier: Apache-2.0
// TLS on socket elements: handshakes against a local TLS listener with good
// and faulty certificates, client-role TLS on an accepted connection, clean
// and cut closes, and FTPS against the real servers, where a data connection
// must resume the control connection's session.

#include "socket_support.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "host/runtimeerror.h"
#include "host/winsock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

using fixtures::RealFtpServer;
using host::SocketElement;
using host::TlsFailure;
using host::TlsSettings;
using host::Winsock;
using sockettest::PumpFor;
using sockettest::PumpUntil;
using sockettest::Recorder;
using Cert = fixtures::RealFtpServer::TlsCertificate;

namespace {

// Certificates made once per kind for the whole test process.
struct CertSet
{
    QString dir;
    QString ca() const { return dir + QStringLiteral("/ca.pem"); }
    QSslCertificate server() const
    {
        return QSslCertificate::fromPath(dir + QStringLiteral("/server.pem")).value(0);
    }
    QSslKey key() const
    {
        QFile f(dir + QStringLiteral("/server.key"));
        f.open(QIODevice::ReadOnly);
        return QSslKey(f.readAll(), QSsl::Ec);
    }
};

const CertSet *Certificates(Cert kind)
{
    static QTemporaryDir base;
    static std::map<Cert, std::unique_ptr<CertSet>> made;
    auto it = made.find(kind);
    if (it != made.end())
        return it->second.get();
    const QString dir = base.path() + QStringLiteral("/%1").arg(int(kind));
    QString why;
    if (!QDir().mkpath(dir) || !fixtures::MakeTlsCertificates(dir, kind, &why)) {
        ADD_FAILURE() << why.toStdString();
        return nullptr;
    }
    auto set = std::make_unique<CertSet>();
    set->dir = dir;
    return (made[kind] = std::move(set)).get();
}

// A TLS server on 127.0.0.1: each connection it takes runs the server side
// of a handshake; what comes in is kept per connection.
class TlsListener : public QTcpServer
{
public:
    explicit TlsListener(const CertSet &certs)
        : m_certs(certs)
    {
        listen(QHostAddress::LocalHost, 0);
    }
    std::vector<QSslSocket *> peers;
    std::map<QSslSocket *, QByteArray> received;
    std::map<QSslSocket *, bool> closeNotify;

    QSslSocket *last() const { return peers.empty() ? nullptr : peers.back(); }

    // Sets a server-side socket up and starts its handshake.
    void serve(QSslSocket *s)
    {
        s->setLocalCertificate(m_certs.server());
        s->setPrivateKey(m_certs.key());
        s->setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(s, &QIODevice::readyRead, s, [this, s] { received[s] += s->readAll(); });
        QObject::connect(s, &QSslSocket::alertReceived, s,
            [this, s](QSsl::AlertLevel, QSsl::AlertType type, const QString &) {
                if (type == QSsl::AlertType::CloseNotify)
                    closeNotify[s] = true;
            });
        // Errors show as a failed handshake on the element.
        QObject::connect(s, &QSslSocket::sslErrors, s, [] {});
        peers.push_back(s);
        s->startServerEncryption();
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *s = new QSslSocket(this);
        s->setSocketDescriptor(descriptor);
        serve(s);
    }

private:
    const CertSet &m_certs;
};

struct HandshakeCase
{
    const char *name;
    Cert certificate;
    bool trustCa;
    QString peerName;
    bool ignoreErrors;
    TlsFailure failure; // None: the handshake succeeds
    qint16 errorNumber;
};

void PrintTo(const HandshakeCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsHandshake : public ::testing::TestWithParam<HandshakeCase>
{
};

// The control connection's handshake: a trusted certificate, and each way one
// can fail, with the reason and the certificate's fingerprint to show.
TEST_P(TlsHandshake, ReportsOutcomeAndCertificate)
{
    ASSERT_TRUE(SocketElement::TlsAvailable()) << "no TLS library";
    const HandshakeCase &c = GetParam();
    const CertSet *certs = Certificates(c.certificate);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    ASSERT_TRUE(listener.isListening());

    Winsock ws;
    Recorder rec(ws);
    QStringList tlsLog;
    QObject::connect(&ws, &Winsock::Encrypted, &ws,
        [&](int i) { tlsLog << QStringLiteral("Encrypted %1").arg(i); });
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(listener.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }));

    TlsSettings settings;
    settings.peerName = c.peerName;
    settings.extraCaFile = c.trustCa ? certs->ca() : QString();
    settings.ignoreCertificateErrors = c.ignoreErrors;
    ws[0].StartClientEncryption(settings);
    EXPECT_TRUE(tlsLog.isEmpty() && rec.log.size() == 1) << "an event inside the call";
    ASSERT_TRUE(PumpUntil([&] { return !tlsLog.isEmpty() || rec.log.size() > 1; }));

    const QString fingerprint = QString::fromLatin1(
        certs->server().digest(QCryptographicHash::Sha256).toHex(':').toUpper());
    EXPECT_EQ(ws[0].PeerCertificateFingerprint(), fingerprint);
    EXPECT_TRUE(ws[0].PeerCertificateSubject().contains(QStringLiteral("O=Ferrow Tests")))
        << ws[0].PeerCertificateSubject().toStdString();
    if (c.failure != TlsFailure::None) {
        EXPECT_TRUE(tlsLog.isEmpty());
        EXPECT_TRUE(rec.has(QStringLiteral("Error 0 %1").arg(c.errorNumber)))
            << rec.log.join(QLatin1Char(',')).toStdString() << " "
            << rec.lastErrorText.toStdString();
        EXPECT_EQ(ws[0].State(), SocketElement::StateError);
        EXPECT_EQ(ws[0].TlsFailureReason(), c.failure);
        EXPECT_EQ(ws[0].TlsFailureText(), rec.lastErrorText);
        EXPECT_TRUE(rec.lastErrorText.contains(fingerprint)) << rec.lastErrorText.toStdString();
        EXPECT_FALSE(ws[0].IsEncrypted());
        return;
    }
    ASSERT_EQ(tlsLog, QStringList {QStringLiteral("Encrypted 0")})
        << rec.log.join(QLatin1Char(',')).toStdString() << " " << rec.lastErrorText.toStdString();
    EXPECT_TRUE(ws[0].IsEncrypted());
    EXPECT_EQ(ws[0].TlsFailureReason(), TlsFailure::None);
    EXPECT_EQ(ws[0].TlsProtocol(), QStringLiteral("TLSv1.3"));
    EXPECT_FALSE(ws[0].TlsCipher().isEmpty());
    EXPECT_FALSE(ws[0].TlsSessionResumed());

    // The same events and calls as a plain connection, both ways.
    ws[0].SendData(QByteArrayLiteral("hello over TLS\r\n"));
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("SendComplete 0")); }));
    ASSERT_TRUE(PumpUntil([&] { return listener.received[listener.last()].size() == 16; }));
    EXPECT_EQ(listener.received[listener.last()], QByteArrayLiteral("hello over TLS\r\n"));
    listener.last()->write("reply\r\n");
    QByteArray got;
    rec.onData = [&](int i, qint32) { got += ws[i].GetData(); };
    ASSERT_TRUE(PumpUntil([&] { return got == "reply\r\n"; }));
}

INSTANTIATE_TEST_SUITE_P(Table, TlsHandshake,
    ::testing::Values(HandshakeCase {"TrustedByAddress", Cert::Valid, true,
                          QStringLiteral("127.0.0.1"), false, TlsFailure::None, 0},
        HandshakeCase {"TrustedByName", Cert::Valid, true, QStringLiteral("localhost"), false,
            TlsFailure::None, 0},
        HandshakeCase {"UnknownIssuer", Cert::Valid, false, QStringLiteral("127.0.0.1"), false,
            TlsFailure::Untrusted, SocketElement::ErrTlsUntrusted},
        HandshakeCase {"WrongName", Cert::WrongName, true, QStringLiteral("127.0.0.1"), false,
            TlsFailure::HostNameMismatch, SocketElement::ErrTlsHostNameMismatch},
        HandshakeCase {"OtherHostName", Cert::Valid, true, QStringLiteral("ftp.example.invalid"),
            false, TlsFailure::HostNameMismatch, SocketElement::ErrTlsHostNameMismatch},
        HandshakeCase {"Expired", Cert::Expired, true, QStringLiteral("127.0.0.1"), false,
            TlsFailure::Expired, SocketElement::ErrTlsExpired},
        HandshakeCase {"UnknownIssuerIgnored", Cert::Valid, false, QStringLiteral("127.0.0.1"),
            true, TlsFailure::None, 0},
        HandshakeCase {"ExpiredIgnored", Cert::Expired, true, QStringLiteral("127.0.0.1"), true,
            TlsFailure::None, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TlsHandshake, ServerWithoutTlsFailsAsHandshake)
{
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&] {
        QTcpSocket *s = plain.nextPendingConnection();
        s->write("220 no TLS spoken here\r\n");
        s->disconnectFromHost();
    });
    Winsock ws;
    Recorder rec(ws);
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(plain.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }));
    TlsSettings settings;
    settings.peerName = QStringLiteral("127.0.0.1");
    ws[0].StartClientEncryption(settings);
    ASSERT_TRUE(PumpUntil([&] { return ws[0].State() == SocketElement::StateError; }))
        << rec.log.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(rec.has(QStringLiteral("Error 0 %1").arg(SocketElement::ErrTlsHandshake)));
    EXPECT_FALSE(rec.has(QStringLiteral("Close 0")));
    EXPECT_EQ(ws[0].TlsFailureReason(), TlsFailure::HandshakeFailed);
    EXPECT_FALSE(rec.lastErrorText.isEmpty());
}

TEST(TlsHandshake, MisuseRaisesAtOnce)
{
    Winsock ws;
    TlsSettings settings;
    EXPECT_THROW(ws[0].StartClientEncryption(settings), host::RuntimeError); // not connected
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Recorder rec(ws);
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(server.serverPort());
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }));
    settings.extraCaFile = QStringLiteral("/nonexistent/ca.pem");
    EXPECT_THROW(ws[0].StartClientEncryption(settings), host::RuntimeError);
    settings.extraCaFile.clear();
    ws[0].StartClientEncryption(settings);
    EXPECT_THROW(ws[0].StartClientEncryption(settings), host::RuntimeError); // twice
}

// Connects element 0 to the listener and completes a trusted handshake.
// PORT: the listener's own when 0, else one that leads to it (a proxy).
bool ConnectEncrypted(
    Winsock &ws, Recorder &rec, TlsListener &listener, const CertSet &certs, quint16 port = 0)
{
    bool encrypted = false;
    QObject::connect(&ws, &Winsock::Encrypted, &ws, [&encrypted](int) { encrypted = true; });
    ws[0].SetRemoteHost(QStringLiteral("127.0.0.1"));
    ws[0].SetRemotePort(port != 0 ? port : listener.serverPort());
    ws[0].Connect();
    if (!PumpUntil([&] { return rec.has(QStringLiteral("Connect 0")); }))
        return false;
    TlsSettings settings;
    settings.peerName = QStringLiteral("127.0.0.1");
    settings.extraCaFile = certs.ca();
    ws[0].StartClientEncryption(settings);
    return PumpUntil(
        [&] { return encrypted && listener.last() && listener.last()->isEncrypted(); });
}

// CPU time (user and system) of the whole test process so far, in ms.
double ProcessCpuMs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// An encrypted element with nothing to do waits without spinning: after
// bytes went both ways (so its notifiers have been armed), and again after
// the peer's close. A busy loop would take about all of each second.
TEST(TlsIdle, AnEncryptedElementWaitsWithoutCpu)
{
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    Winsock ws;
    Recorder rec(ws);
    ASSERT_TRUE(ConnectEncrypted(ws, rec, listener, *certs));
    QSslSocket *peer = listener.last();
    // Enough to fill the socket, so that the element waits to write too.
    const QByteArray out = fixtures::PatternBytes(3, 24 * 1024 * 1024);
    const QByteArray in = fixtures::PatternBytes(5, 1024 * 1024 + 17);
    QByteArray got;
    rec.onData = [&](int, qint32) { got += ws[0].GetData(); };
    ws[0].SendData(out);
    peer->write(in);
    ASSERT_TRUE(PumpUntil([&] {
        listener.received[peer] += peer->readAll();
        return listener.received[peer].size() >= out.size() && got.size() >= in.size();
    }));
    EXPECT_TRUE(got == in);

    double before = ProcessCpuMs();
    PumpFor(1000);
    EXPECT_LT(ProcessCpuMs() - before, 300.0) << "an idle encrypted connection";

    peer->disconnectFromHost();
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 0")); }));
    before = ProcessCpuMs();
    PumpFor(1000);
    EXPECT_LT(ProcessCpuMs() - before, 300.0) << "after the peer's close";
    rec.onData = nullptr;
}

// An active-mode data connection: the server connects to the element's
// listener, and the element, having accepted, takes the client role.
TEST(TlsAccepted, AcceptedConnectionStartsClientRole)
{
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener server(*certs); // only its serve() is used
    Winsock ws;
    Recorder rec(ws);
    bool encrypted = false;
    QObject::connect(&ws, &Winsock::Encrypted, &ws, [&](int) { encrypted = true; });
    ws.Load(1);
    ws[1].Listen(QStringLiteral("127.0.0.1"));
    rec.onRequest = [&](int i, qint32 id) {
        ws[i].Close();
        ws[i].Accept(id);
    };
    auto *peer = new QSslSocket(&server);
    peer->connectToHost(QStringLiteral("127.0.0.1"), quint16(ws[1].LocalPort()));
    ASSERT_TRUE(PumpUntil([&] {
        return ws[1].State() == SocketElement::StateConnected
            && peer->state() == QAbstractSocket::ConnectedState;
    }));
    server.serve(peer);
    TlsSettings settings;
    settings.peerName = QStringLiteral("localhost");
    settings.extraCaFile = certs->ca();
    ws[1].StartClientEncryption(settings);
    ASSERT_TRUE(PumpUntil([&] { return encrypted && peer->isEncrypted(); }))
        << rec.log.join(QLatin1Char(',')).toStdString() << " " << rec.lastErrorText.toStdString();
    EXPECT_TRUE(ws[1].IsEncrypted());

    const QByteArray payload = fixtures::PatternBytes(0, 300 * 1024);
    peer->write(payload);
    peer->disconnectFromHost();
    QByteArray got;
    rec.onData = [&](int i, qint32) { got += ws[i].GetData(); };
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 1")); }));
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(ws[1].TlsClosedCleanly());
}

struct PeerCloseCase
{
    const char *name;
    bool closeNotify;
};

void PrintTo(const PeerCloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsPeerClose : public ::testing::TestWithParam<PeerCloseCase>
{
};

// A peer that ends TLS properly and one that just drops the connection: both
// are a Close after the last bytes, told apart by TlsClosedCleanly.
TEST_P(TlsPeerClose, CloseTellsCleanFromCut)
{
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    Winsock ws;
    Recorder rec(ws);
    ASSERT_TRUE(ConnectEncrypted(ws, rec, listener, *certs));
    QByteArray got;
    rec.onData = [&](int i, qint32) { got += ws[i].GetData(); };
    QSslSocket *peer = listener.last();
    peer->write("last words\r\n");
    ASSERT_TRUE(PumpUntil([&] { return got == "last words\r\n"; }));
    if (GetParam().closeNotify)
        peer->disconnectFromHost();
    else
        peer->abort(); // the TCP close, without close_notify
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 0")); }))
        << rec.log.join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(rec.log.join(QLatin1Char(',')).contains(QStringLiteral("Error")))
        << rec.lastErrorText.toStdString();
    EXPECT_EQ(ws[0].State(), SocketElement::StatePeerClosing);
    EXPECT_EQ(ws[0].TlsClosedCleanly(), GetParam().closeNotify);
    ws[0].Close();
    EXPECT_EQ(ws[0].TlsClosedCleanly(), GetParam().closeNotify) << "forgotten by Close";
}

INSTANTIATE_TEST_SUITE_P(Table, TlsPeerClose,
    ::testing::Values(PeerCloseCase {"CloseNotify", true}, PeerCloseCase {"Cut", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Close on an encrypted element: the queued bytes, then close_notify, then
// the TCP close, as a server that checks the end of an upload wants it.
TEST(TlsClose, QueuedBytesThenCloseNotify)
{
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    Winsock ws;
    Recorder rec(ws);
    ASSERT_TRUE(ConnectEncrypted(ws, rec, listener, *certs));
    QSslSocket *peer = listener.last();
    bool peerGone = false;
    QObject::connect(peer, &QAbstractSocket::disconnected, peer, [&] { peerGone = true; });
    const QByteArray payload = fixtures::PatternBytes(7, 4 * 1024 * 1024 + 3);
    ws[0].SendData(payload);
    ws[0].Close();
    EXPECT_EQ(ws[0].State(), SocketElement::StateClosed);
    ASSERT_TRUE(PumpUntil([&] { return peerGone; }));
    listener.received[peer] += peer->readAll();
    EXPECT_EQ(listener.received[peer].size(), payload.size());
    EXPECT_TRUE(listener.received[peer] == payload);
    EXPECT_TRUE(listener.closeNotify[peer]);
}

// Queues PAYLOAD on element 0 in copies of PIECE bytes, each from the
// SendComplete of the one before, as an upload does; Close after the last.
void SendInPiecesThenClose(Winsock &ws, Recorder &rec, const QByteArray &payload, qint64 piece)
{
    auto sent = std::make_shared<qint64>(0);
    rec.onSendComplete = [&ws, payload, piece, sent](int i) {
        if (*sent >= payload.size())
            return;
        const QByteArray part = payload.mid(*sent, piece);
        *sent += part.size();
        ws[i].SendData(part);
        if (*sent >= payload.size())
            ws[i].Close();
    };
    rec.onSendComplete(0);
}

// Pieces queued from SendComplete are reported while the element still
// holds them; a Close right after the last one still delivers every byte
// before close_notify.
TEST(TlsClose, PiecesQueuedFromSendCompleteThenClose)
{
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    Winsock ws;
    Recorder rec(ws);
    ASSERT_TRUE(ConnectEncrypted(ws, rec, listener, *certs));
    QSslSocket *peer = listener.last();
    bool peerGone = false;
    QObject::connect(peer, &QAbstractSocket::disconnected, peer, [&] { peerGone = true; });
    const QByteArray payload = fixtures::PatternBytes(5, 3 * 1024 * 1024 + 7);
    SendInPiecesThenClose(ws, rec, payload, 8196);
    ASSERT_TRUE(PumpUntil([&] { return peerGone; }));
    listener.received[peer] += peer->readAll();
    EXPECT_EQ(listener.received[peer].size(), payload.size());
    EXPECT_TRUE(listener.received[peer] == payload);
    EXPECT_TRUE(listener.closeNotify[peer]);
}

struct PieceCase
{
    const char *name;
    qint64 pieceBytes;
    bool slices; // pieces that lie one after the other in the payload's memory
};

void PrintTo(const PieceCase &c, std::ostream *os)
{
    *os << c.name;
}

class TlsPieces : public ::testing::TestWithParam<PieceCase>
{
};

// A sender whose system buffer is small and full most of the time: each way
// of cutting the bytes into pieces, queued from SendComplete, arrives whole
// and in order, also when Close comes while a record is half written.
TEST_P(TlsPieces, ThroughAFullSocketThenClose)
{
    const PieceCase &c = GetParam();
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    Winsock ws;
    Recorder rec(ws);
    ASSERT_TRUE(ConnectEncrypted(ws, rec, listener, *certs));
    QSslSocket *peer = listener.last();
    bool peerGone = false;
    QObject::connect(peer, &QAbstractSocket::disconnected, peer, [&] { peerGone = true; });
    const int small = 16 * 1024;
    ASSERT_EQ(
        ::setsockopt(int(ws[0].SocketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
        0);
    const QByteArray payload = fixtures::PatternBytes(11, 6 * 1024 * 1024 + 5);
    qint64 sent = 0;
    rec.onSendComplete = [&](int i) {
        if (sent >= payload.size())
            return;
        const qint64 size = std::min<qint64>(c.pieceBytes, payload.size() - sent);
        // A piece that is a view into the payload, or a copy of its own.
        const QByteArray piece = c.slices
            ? QByteArray::fromRawData(payload.constData() + sent, size)
            : payload.mid(sent, size);
        sent += size;
        ws[i].SendData(piece);
        if (sent >= payload.size())
            ws[i].Close();
    };
    rec.onSendComplete(0);
    ASSERT_TRUE(PumpUntil([&] { return peerGone; }, 60000));
    listener.received[peer] += peer->readAll();
    EXPECT_EQ(listener.received[peer].size(), payload.size());
    EXPECT_TRUE(listener.received[peer] == payload);
    EXPECT_TRUE(listener.closeNotify[peer]);
    EXPECT_FALSE(rec.log.join(QLatin1Char(',')).contains(QStringLiteral("Error")));
}

INSTANTIATE_TEST_SUITE_P(Table, TlsPieces,
    ::testing::Values(PieceCase {"SmallCopies", 1000, false},
        PieceCase {"CommandSized", 8196, false}, PieceCase {"AdjacentSlices", 8196, true},
        PieceCase {"OddAdjacentSlices", 20011, true}, PieceCase {"LargeCopies", 300007, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A reader that takes its bytes later, a little at a time: what the TLS
// library decrypted ahead (and what waits in its buffer, which the system
// no longer shows as readable) all arrives, without a close to push it.
TEST(TlsRead, SlowPartialReaderGetsEveryByte)
{
    const CertSet *certs = Certificates(Cert::Valid);
    ASSERT_TRUE(certs);
    TlsListener listener(*certs);
    Winsock ws;
    Recorder rec(ws);
    ASSERT_TRUE(ConnectEncrypted(ws, rec, listener, *certs));
    const QByteArray payload = fixtures::PatternBytes(3, 3 * 1024 * 1024 + 17);
    listener.last()->write(payload);
    QByteArray got;
    QByteArray buffer;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, &ws, [&] {
        while (ws[0].GetData(buffer, 48 * 1024) > 0)
            got += buffer;
    });
    reader.start(2);
    ASSERT_TRUE(PumpUntil([&] { return got.size() >= payload.size(); }, 30000))
        << got.size() << " of " << payload.size();
    EXPECT_TRUE(got == payload);
    EXPECT_FALSE(rec.has(QStringLiteral("Close 0")));
    EXPECT_EQ(ws[0].BytesReceived(), 0);
}

// Between the element and a TLS server: passes what the client sends at
// once, and what the server sends first in one burst of up to burstLeft
// bytes, then in pieces of `piece` bytes every two milliseconds, so that
// records arrive cut at any byte and after long pauses.
class DribbleProxy : public QTcpServer
{
public:
    explicit DribbleProxy(quint16 target)
        : m_target(target)
    {
        listen(QHostAddress::LocalHost, 0);
        m_tick.setInterval(2);
        QObject::connect(&m_tick, &QTimer::timeout, this, [this] { pass(); });
        m_tick.start();
    }
    qint64 burstLeft = std::numeric_limits<qint64>::max();
    qint64 piece = 0; // 0: everything at once
    // The length of each application-data record the client sent.
    std::vector<int> clientRecords;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_down = new QTcpSocket(this);
        m_down->setSocketDescriptor(descriptor);
        m_up = new QTcpSocket(this);
        m_up->connectToHost(QHostAddress::LocalHost, m_target);
        QObject::connect(m_down, &QIODevice::readyRead, this, [this] {
            const QByteArray bytes = m_down->readAll();
            noteRecords(bytes);
            m_up->write(bytes);
        });
        QObject::connect(m_up, &QIODevice::readyRead, this, [this] {
            m_pending += m_up->readAll();
            pass();
        });
        QObject::connect(m_up, &QAbstractSocket::disconnected, this, [this] {
            m_upClosed = true;
            pass();
        });
    }

private:
    // Follows the record headers (type, version, length) in the client's bytes.
    void noteRecords(const QByteArray &bytes)
    {
        m_fromClient += bytes;
        while (m_fromClient.size() >= 5) {
            const int length = (quint8(m_fromClient[3]) << 8) | quint8(m_fromClient[4]);
            if (m_fromClient.size() < 5 + length)
                break;
            if (quint8(m_fromClient[0]) == 23)
                clientRecords.push_back(length);
            m_fromClient.remove(0, 5 + length);
        }
    }

    void pass()
    {
        if (!m_down)
            return;
        if (!m_pending.isEmpty()) {
            qint64 n = m_pending.size();
            if (burstLeft <= 0 && piece > 0)
                n = std::min(n, piece);
            else
                n = std::min(n, burstLeft);
            burstLeft -= n;
            m_down->write(m_pending.left(n));
            m_pending.remove(0, n);
        }
        if (m_pending.isEmpty() && m_upClosed)
            m_down->disconnectFromHost();
    }

    quint16 m_target;
    QTcpSocket *m_down = nullptr;
    QTcpSocket *m_up = nullptr;
    QByteArray m_pending;
    QByteArray m_fromClient;
    bool m_upClosed = false;
    QTimer m_tick;
};

// An element encrypted with a TLS listener through a DribbleProxy.
struct Proxied
{
    std::unique_ptr<TlsListener> listener;
    std::unique_ptr<DribbleProxy> proxy;
    Winsock ws;
    Recorder rec {ws};

    bool connect()
    {
        const CertSet *certs = Certificates(Cert::Valid);
        if (!certs)
            return false;
        listener = std::make_unique<TlsListener>(*certs);
        proxy = std::make_unique<DribbleProxy>(listener->serverPort());
        return proxy->isListening()
            && ConnectEncrypted(ws, rec, *listener, *certs, proxy->serverPort());
    }
};

// A fast burst, then records cut into small pieces with pauses between
// them: the reader that waited for a large block is woken for the slow
// remainder too, every record is put together again, and the close after
// close_notify still reads as clean.
TEST(TlsRead, BurstThenRecordsCutIntoPieces)
{
    Proxied c;
    ASSERT_TRUE(c.connect()) << c.rec.lastErrorText.toStdString();
    TlsListener &listener = *c.listener;
    DribbleProxy &proxy = *c.proxy;
    Winsock &ws = c.ws;
    Recorder &rec = c.rec;

    proxy.burstLeft = 2 * 1024 * 1024;
    proxy.piece = 701;
    const QByteArray payload = fixtures::PatternBytes(9, 2 * 1024 * 1024 + 120 * 1024 + 3);
    QSslSocket *peer = listener.last();
    peer->write(payload);
    peer->disconnectFromHost();
    QByteArray got;
    QByteArray buffer;
    rec.onData = [&](int i, qint32) {
        while (ws[i].GetData(buffer, 8 * 1024 * 1024) > 0)
            got += buffer;
    };
    ASSERT_TRUE(PumpUntil([&] { return rec.has(QStringLiteral("Close 0")); }, 60000))
        << got.size() << " of " << payload.size();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(ws[0].TlsClosedCleanly());
    EXPECT_FALSE(rec.log.join(QLatin1Char(',')).contains(QStringLiteral("Error")));
}

// Pieces whose sizes add up to no multiple of a record, queued from
// SendComplete as an upload does: during the burst only full records go out,
// the part below a record waiting for the next pieces; short ones only at
// the start (Finished), the end of the bytes, and close_notify.
TEST(TlsRecords, BurstGoesOutInFullRecords)
{
    Proxied c;
    ASSERT_TRUE(c.connect()) << c.rec.lastErrorText.toStdString();
    TlsListener &listener = *c.listener;
    Winsock &ws = c.ws;
    Recorder &rec = c.rec;
    QSslSocket *peer = listener.last();
    const QByteArray payload = fixtures::PatternBytes(13, 3 * 1024 * 1024 + 11);
    SendInPiecesThenClose(ws, rec, payload, 8196);
    // The proxy passes no close on to the server: the bytes and close_notify
    // are waited for.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return listener.received[peer].size() >= payload.size() && listener.closeNotify[peer];
        },
        60000))
        << listener.received[peer].size() << " of " << payload.size();
    EXPECT_TRUE(listener.received[peer] == payload);
    const std::vector<int> &records = c.proxy->clientRecords;
    ASSERT_FALSE(records.empty());
    const int full = *std::max_element(records.begin(), records.end());
    const auto shorter = std::count_if(
        records.begin(), records.end(), [full](int length) { return length < full; });
    EXPECT_LE(shorter, 4) << "of " << records.size() << " records";
}

// ---------------------------------------------------------------------------
// FTPS against the real servers, the dialogue driven over the raw elements.

struct FtpsCase
{
    RealFtpServer::Kind kind;
    bool tls12;
};

std::string FtpsName(const FtpsCase &c)
{
    return fixtures::RealServerKindName(c.kind) + (c.tls12 ? "_TLS12" : "_TLS13");
}

void PrintTo(const FtpsCase &c, std::ostream *os)
{
    *os << FtpsName(c);
}

class Ftps : public ::testing::TestWithParam<FtpsCase>
{
protected:
    void SetUp() override
    {
        if (!SocketElement::TlsAvailable())
            GTEST_SKIP() << "no TLS library";
        server = std::make_unique<RealFtpServer>(GetParam().kind);
        RealFtpServer::TlsOptions tls;
        tls.enabled = true;
        tls.tls12Only = GetParam().tls12;
        server->setTls(tls);
        rec = std::make_unique<Recorder>(ws);
        QObject::connect(&ws, &Winsock::Encrypted, &ws, [this](int i) { encrypted.insert(i); });
        QObject::connect(
            &ws, &Winsock::SessionTicketReceived, &ws, [this](int i) { tickets[i] += 1; });
        rec->onData = [this](int i, qint32) {
            if (i == 0)
                control += ws[0].GetData();
            else
                data += ws[i].GetData();
        };
    }

    TlsSettings settingsFor(const QByteArray &session = {}) const
    {
        TlsSettings s;
        s.peerName = server->host();
        s.extraCaFile = server->caFile();
        s.resumeSession = session;
        return s;
    }

    // Waits for a complete final reply and returns its code (0 on a hang).
    int awaitReply()
    {
        static const QRegularExpression finalLine(QStringLiteral("(?:^|\\n)(\\d{3}) [^\\n]*\\n"));
        int code = 0;
        PumpUntil([&] {
            const auto m = finalLine.match(QString::fromLatin1(control));
            if (!m.hasMatch())
                return ws[0].State() != SocketElement::StateConnected;
            code = m.captured(1).toInt();
            lastReply = QString::fromLatin1(control.left(m.capturedEnd())).trimmed();
            control.remove(0, m.capturedEnd());
            return true;
        });
        return code;
    }
    int command(const QString &line)
    {
        ws[0].SendData(line + QStringLiteral("\r\n"));
        return awaitReply();
    }

    // Connects, AUTH TLS, logs in, PBSZ 0, PROT P, TYPE I.
    void login()
    {
        ws[0].SetRemoteHost(server->host());
        ws[0].SetRemotePort(server->port());
        ws[0].Connect();
        ASSERT_TRUE(PumpUntil([&] { return rec->has(QStringLiteral("Connect 0")); }));
        ASSERT_EQ(awaitReply(), 220);
        ASSERT_EQ(command(QStringLiteral("AUTH TLS")), 234) << lastReply.toStdString();
        ws[0].StartClientEncryption(settingsFor());
        ASSERT_TRUE(PumpUntil(
            [&] { return encrypted.count(0) || ws[0].State() != SocketElement::StateConnected; }));
        ASSERT_TRUE(ws[0].IsEncrypted()) << rec->lastErrorText.toStdString();
        EXPECT_EQ(ws[0].TlsProtocol(),
            GetParam().tls12 ? QStringLiteral("TLSv1.2") : QStringLiteral("TLSv1.3"));
        EXPECT_EQ(ws[0].PeerCertificateFingerprint(), server->certificateFingerprint());
        ASSERT_EQ(command(QStringLiteral("USER ") + server->user()), 331)
            << lastReply.toStdString();
        ASSERT_EQ(command(QStringLiteral("PASS ") + server->password()), 230)
            << lastReply.toStdString();
        ASSERT_EQ(command(QStringLiteral("PBSZ 0")), 200) << lastReply.toStdString();
        ASSERT_EQ(command(QStringLiteral("PROT P")), 200) << lastReply.toStdString();
        ASSERT_EQ(command(QStringLiteral("TYPE I")), 200) << lastReply.toStdString();
        // A TLS 1.3 session is resumable only with the ticket sent after the
        // handshake; it has come long before the login is through.
        ASSERT_TRUE(PumpUntil([&] { return !ws[0].TlsSession().isEmpty(); }));
    }

    // One transfer over a passive data connection on element 1 with TLS
    // resuming `session`. Returns the final reply's code.
    int transfer(const QString &line, const QByteArray &session, const QByteArray &upload = {})
    {
        if (command(QStringLiteral("PASV")) != 227)
            return 0;
        static const QRegularExpression hostPort(
            QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
        const auto m = hostPort.match(lastReply);
        if (!m.hasMatch())
            return 0;
        if (!ws.IsLoaded(1))
            ws.Load(1);
        encrypted.erase(1);
        data.clear();
        rec->log.clear();
        ws[1].SetRemoteHost(server->host());
        ws[1].SetRemotePort(m.captured(5).toInt() * 256 + m.captured(6).toInt());
        ws[1].Connect();
        if (!PumpUntil([&] { return rec->has(QStringLiteral("Connect 1")); }))
            return 0;
        ws[0].SendData(line + QStringLiteral("\r\n"));
        // Both servers take the data connection's handshake only after the
        // preliminary reply; pyftpdlib drops a data connection whose bytes
        // (the ClientHello) come before it has taken the transfer command.
        const int preliminary = awaitReply();
        if (preliminary != 150 && preliminary != 125)
            return preliminary;
        ws[1].StartClientEncryption(settingsFor(session));
        PumpUntil([&] {
            return encrypted.count(1) || ws[1].State() != SocketElement::StateConnected
                || !control.isEmpty();
        });
        if (!encrypted.count(1)) {
            const int code = awaitReply();
            ws[1].Close();
            return code;
        }
        if (upload.isEmpty()) {
            if (!PumpUntil([&] { return rec->has(QStringLiteral("Close 1")); }, 60000))
                return 0;
            cleanClose = ws[1].TlsClosedCleanly();
        } else {
            ws[1].SendData(upload);
        }
        resumed = ws[1].TlsSessionResumed();
        ws[1].Close();
        return awaitReply();
    }

    std::unique_ptr<RealFtpServer> server;
    Winsock ws;
    std::unique_ptr<Recorder> rec;
    std::set<int> encrypted;
    std::map<int, int> tickets;
    QByteArray control;
    QByteArray data;
    QString lastReply;
    bool resumed = false;
    bool cleanClose = false;
};

// Listing, download and upload over data connections that resume the
// control connection's session: the first two with the control's own (a
// server may take one session twice), the last with the newest session a
// data connection brought.
TEST_P(Ftps, DataConnectionsResumeTheControlSession)
{
    const qint64 size = 1024 * 1024 + 17;
    FIXTURES_START_SERVER(*server, {size});
    ASSERT_NO_FATAL_FAILURE(login());
    QByteArray session = ws[0].TlsSession();
    if (!GetParam().tls12) {
        EXPECT_GE(tickets[0], 1);
    }

    ASSERT_EQ(transfer(QStringLiteral("LIST"), session), 226) << lastReply.toStdString();
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(data.contains(RealFtpServer::SampleName(size).toLatin1())) << data.toStdString();

    ASSERT_EQ(transfer(QStringLiteral("RETR ") + RealFtpServer::SampleName(size), session), 226)
        << lastReply.toStdString();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(data.size(), size);
    EXPECT_TRUE(data == fixtures::PatternBytes(0, size));
    EXPECT_TRUE(cleanClose) << "the server ended TLS before its close";
    // A resumed data connection may bring a fresh ticket of its own.
    if (!ws[1].TlsSession().isEmpty())
        session = ws[1].TlsSession();

    const QByteArray upload = fixtures::PatternBytes(3, 2 * 1024 * 1024 + 1);
    ASSERT_EQ(transfer(QStringLiteral("STOR /upload/up.bin"), session, upload), 226)
        << lastReply.toStdString();
    EXPECT_TRUE(resumed);
    QFile stored(server->localPath(QStringLiteral("/upload/up.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == upload);
    EXPECT_EQ(command(QStringLiteral("QUIT")), 221);
}

INSTANTIATE_TEST_SUITE_P(Servers, Ftps,
    ::testing::Values(FtpsCase {RealFtpServer::Kind::Pyftpdlib, false},
        FtpsCase {RealFtpServer::Kind::Pyftpdlib, true},
        FtpsCase {RealFtpServer::Kind::Vsftpd, false},
        FtpsCase {RealFtpServer::Kind::Vsftpd, true}),
    [](const auto &info) { return FtpsName(info.param); });

class FtpsVsftpd : public Ftps
{
};

// vsftpd refuses a data connection that makes a new session.
TEST_P(FtpsVsftpd, DataConnectionWithoutResumptionIsRefused)
{
    FIXTURES_START_SERVER(*server, {100});
    ASSERT_NO_FATAL_FAILURE(login());
    const int code = transfer(QStringLiteral("RETR ") + RealFtpServer::SampleName(100), {});
    EXPECT_EQ(code, 522) << lastReply.toStdString();
    EXPECT_TRUE(lastReply.contains(QStringLiteral("session reuse required")))
        << lastReply.toStdString();
    EXPECT_FALSE(resumed);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpsVsftpd,
    ::testing::Values(FtpsCase {RealFtpServer::Kind::Vsftpd, false},
        FtpsCase {RealFtpServer::Kind::Vsftpd, true}),
    [](const auto &info) { return FtpsName(info.param); });

// Implicit TLS: the handshake comes first, the greeting after it.
TEST(FtpsImplicit, GreetingComesEncrypted)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    tls.implicitTls = true;
    server.setTls(tls);
    FIXTURES_START_SERVER(server);
    Winsock ws;
    Recorder rec(ws);
    bool encrypted = false;
    QObject::connect(&ws, &Winsock::Encrypted, &ws, [&](int) { encrypted = true; });
    QByteArray got;
    rec.onData = [&](int i, qint32) { got += ws[i].GetData(); };
    ws[0].SetRemoteHost(server.host());
    ws[0].SetRemotePort(server.port());
    rec.onConnect = [&](int i) {
        TlsSettings settings;
        settings.peerName = server.host();
        settings.extraCaFile = server.caFile();
        ws[i].StartClientEncryption(settings);
    };
    ws[0].Connect();
    ASSERT_TRUE(PumpUntil([&] {
        return got.contains("\n") || ws[0].State() == SocketElement::StateError
            || ws[0].State() == SocketElement::StatePeerClosing;
    })) << rec.lastErrorText.toStdString();
    EXPECT_TRUE(encrypted) << rec.log.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(got.startsWith("220 ")) << got.toStdString();
}

} // namespace
