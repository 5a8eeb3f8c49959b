// SPDX-License-Identifier: Apache-2.0
// GetFileRange against pyftpdlib and vsftpd, plain and over TLS: ranges that
// end inside the file (the data connection closed early) and at its end put
// together byte for byte, a range past the size refused, a refused REST, and
// a range cut by the server fetched again from where it ended.
#include "transfersession.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"
#include "host/winsock.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;
using transfertest::DataSockets;
using transfertest::Placed;
using transfertest::ReadAll;

struct RangeCase
{
    RealFtpServer::Kind kind;
    bool tls;
};

std::string RangeCaseName(const ::testing::TestParamInfo<RangeCase> &info)
{
    return fixtures::RealServerKindName(info.param.kind) + (info.param.tls ? "_TLS" : "_Plain");
}

void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << fixtures::RealServerKindName(c.kind) << (c.tls ? " TLS" : " plain");
}

class Ranges : public ::testing::TestWithParam<RangeCase>
{
protected:
    void SetUp() override
    {
        if (GetParam().tls && !host::SocketElement::TlsAvailable())
            GTEST_SKIP() << "no TLS library";
        server = std::make_unique<RealFtpServer>(GetParam().kind);
        if (GetParam().tls) {
            RealFtpServer::TlsOptions tls;
            tls.enabled = true;
            server->setTls(tls);
        }
        ASSERT_TRUE(dir.isValid());
    }
    bool connect()
    {
        if (GetParam().tls) {
            engine->SetTlsMode(1);
            engine->SetTrustedCertificates(server->caFile());
        }
        engine->SetPassiveMode(true);
        return transfertest::ConnectTo(
            *engine, server->host(), server->port(), server->user(), server->password(), 40);
    }
    bool range(const QString &name, const QString &path, qint64 offset, qint64 length)
    {
        QString d, n = name, p = path;
        return engine->GetFileRange(d, n, p, offset, length);
    }
    QString why() { return engine->GetLastErrorCode() + QChar(' ') + engine->GetLastErrorString(); }

    std::unique_ptr<RealFtpServer> server;
    Placed engine;
    QTemporaryDir dir;
};

// A file that four ranges do not divide evenly, fetched in pieces one byte
// shorter, one longer and exactly as long as a range, in an order that writes
// the end first: every range but the last ends inside the file, so the data
// connection is closed while the server still sends, and each next range
// must find the control connection in step.
TEST_P(Ranges, PiecesOfUnevenLengthsMakeTheFileExactly)
{
    const qint64 size = 3 * 1024 * 1024 + 7;
    const qint64 r = size / 4;
    FIXTURES_START_SERVER(*server, {size});
    ASSERT_TRUE(connect()) << why().toStdString();
    const QString name = RealFtpServer::SampleName(size);
    const QString path = dir.filePath(QStringLiteral("target.part"));
    struct Piece
    {
        qint64 offset, length;
    };
    const Piece pieces[] = {
        {3 * r + 2, size - 3 * r - 2}, // the tail, to the end of the file
        {0, r - 1}, // one byte less than a range
        {r - 1, r + 1}, // one byte more
        {2 * r, r}, // exactly one range
        {3 * r, 2}, // the two bytes left between them
    };
    qint32 lastGot = 0, lastToGet = 0;
    QObject::connect(engine.e, &ferrow::engine::ReceiveProgress,
        [&](qint32 toGet, qint32 &got) { lastToGet = toGet, lastGot = got; });
    for (const Piece &p : pieces) {
        SCOPED_TRACE(p.offset);
        ASSERT_TRUE(range(name, path, p.offset, p.length)) << why().toStdString();
        EXPECT_EQ(engine->GetLastErrorKind(), 0);
        EXPECT_EQ(DataSockets(*engine), 0);
        EXPECT_EQ(lastToGet, qint32(p.length));
        EXPECT_EQ(lastGot, qint32(p.length));
    }
    EXPECT_EQ(fixtures::FirstPatternMismatch(path, size), -1);
    // One range of the whole file, and the same connection still answers.
    const QString whole = dir.filePath(QStringLiteral("whole"));
    ASSERT_TRUE(range(name, whole, 0, size)) << why().toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(whole, size), -1);
    QString d, n = name;
    EXPECT_EQ(engine->GetRemoteFileSize(d, n), qint32(size));
}

// A range past the size, or with no bytes, is refused before RETR: the local
// file keeps its bytes and the next range on the connection works.
TEST_P(Ranges, RangesOutsideTheFileAreRefused)
{
    const qint64 size = 100001;
    FIXTURES_START_SERVER(*server, {size});
    ASSERT_TRUE(connect()) << why().toStdString();
    const QString name = RealFtpServer::SampleName(size);
    const QString path = dir.filePath(QStringLiteral("kept"));
    ASSERT_TRUE(transfertest::WriteAll(path, "mine"));
    struct Bad
    {
        qint64 offset, length;
    };
    for (const Bad &b : {Bad {size - 10, 11}, Bad {size, 1}, Bad {0, 0}, Bad {-1, 5}}) {
        SCOPED_TRACE(b.offset);
        EXPECT_FALSE(range(name, path, b.offset, b.length));
        EXPECT_EQ(engine->GetLastErrorKind(), qint16(ferrow::FailureKind::InvalidArgument));
        EXPECT_EQ(ReadAll(path), QByteArray("mine"));
    }
    ASSERT_TRUE(range(name, path, size - 10, 10)) << why().toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), size);
    EXPECT_EQ(f.read(4), QByteArray("mine"));
    ASSERT_TRUE(f.seek(size - 10));
    EXPECT_EQ(f.readAll(), fixtures::PatternBytes(size - 10, 10));
}

INSTANTIATE_TEST_SUITE_P(Servers, Ranges,
    ::testing::Values(RangeCase {RealFtpServer::Kind::Pyftpdlib, false},
        RangeCase {RealFtpServer::Kind::Pyftpdlib, true},
        RangeCase {RealFtpServer::Kind::Vsftpd, false},
        RangeCase {RealFtpServer::Kind::Vsftpd, true}),
    RangeCaseName);

// Faults pyftpdlib injects on demand.
class RangeFaults : public ::testing::Test
{
protected:
    RealFtpServer server {RealFtpServer::Kind::Pyftpdlib};
    Placed engine;
    QTemporaryDir dir;

    bool connect()
    {
        engine->SetPassiveMode(true);
        return transfertest::ConnectTo(
            *engine, server.host(), server.port(), server.user(), server.password(), 40);
    }
    bool range(const QString &name, const QString &path, qint64 offset, qint64 length)
    {
        QString d, n = name, p = path;
        return engine->GetFileRange(d, n, p, offset, length);
    }
};

TEST_F(RangeFaults, RefusedRestFailsAsARefusalOfRest)
{
    const qint64 size = 200000;
    server.setFaults(R"({"no_rest": true})");
    FIXTURES_START_SERVER(server, {size});
    ASSERT_TRUE(connect());
    const QString path = dir.filePath(QStringLiteral("r"));
    EXPECT_FALSE(range(RealFtpServer::SampleName(size), path, 1000, 5000));
    EXPECT_EQ(engine->GetLastErrorKind(), qint16(ferrow::FailureKind::ServerRefusal));
    EXPECT_EQ(engine->GetLastErrorCommand(), QStringLiteral("REST"));
    EXPECT_EQ(DataSockets(*engine), 0);
    // The first range needs no REST.
    ASSERT_TRUE(range(RealFtpServer::SampleName(size), path, 0, 5000));
    EXPECT_EQ(ReadAll(path), fixtures::PatternBytes(0, 5000));
}

// The server cuts the data connection part way: the range fails as a cut
// download (the bytes received kept), and the rest of it,
// fetched from where the file ends, completes it exactly.
TEST_F(RangeFaults, CutRangeContinuesWhereItEnded)
{
    const qint64 size = 2 * 1024 * 1024 + 3;
    server.setFaults(R"({"cut_after": 300001, "cuts": 1})");
    FIXTURES_START_SERVER(server, {size});
    ASSERT_TRUE(connect());
    const QString name = RealFtpServer::SampleName(size);
    const QString path = dir.filePath(QStringLiteral("c"));
    const qint64 offset = 1000000, length = 1000001;
    EXPECT_FALSE(range(name, path, offset, length));
    // The data connection's end, or the server's 426 if that comes first.
    const qint16 kind = engine->GetLastErrorKind();
    EXPECT_TRUE(kind == qint16(ferrow::FailureKind::Network)
        || (kind == qint16(ferrow::FailureKind::ServerRefusal)
            && engine->GetLastErrorCode().startsWith(QStringLiteral("426"))))
        << kind << ' ' << engine->GetLastErrorCode().toStdString();
    // What came before the cut is kept (bytes still in flight may not be).
    const qint64 kept = QFileInfo(path).size() - offset;
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 300001);
    ASSERT_TRUE(range(name, path, offset + kept, length - kept));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), offset + length);
    ASSERT_TRUE(f.seek(offset));
    EXPECT_EQ(f.readAll(), fixtures::PatternBytes(offset, length));
}

} // namespace

namespace {

// The wire of a range, and the closing reply that the early close brings (a
// 426, or a 226 from a server that had sent everything) taken as the RETR's:
// the next command gets its own reply.
TEST(RangeScripted, TheClosingReplyOfTheCutIsTheRetrs)
{
    struct Case
    {
        const char *name;
        qint64 offset, length;
        const char *closing;
    };
    const Case cases[] = {
        {"cut, 426", 1000, 1500, "426 Connection closed; transfer aborted."},
        {"cut, 226", 1000, 1500, "226 Transfer complete."},
        {"to the end", 3000, 2000, "226 Transfer complete."},
    };
    const QByteArray whole = fixtures::PatternBytes(0, 5000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString local = dir.filePath("r.bin");
        ASSERT_TRUE(transfertest::WriteAll(local, QByteArray(5000, 'x')));
        fixtures::ScriptedFtpServer server;
        server.login("u", "p")
            .expect("TYPE I")
            .reply("200 ok")
            .expect("SIZE f.bin")
            .reply("213 5000")
            .expect("TYPE I")
            .reply("200 ok")
            .expectPrefix("PORT ")
            .reply("200 ok")
            .expect(QStringLiteral("REST %1").arg(c.offset))
            .reply("350 Restarting.")
            .expect("RETR f.bin")
            .reply("150 opening")
            .dataConnect()
            .dataSend(whole.mid(c.offset))
            .reply(c.closing)
            .expect("NOOP")
            .reply("200 NOOP ok");
        Placed engine;
        ASSERT_TRUE(transfertest::ConnectTo(*engine, server.host(), server.port(), "u", "p", 20));
        QString d, n = "f.bin", p = local;
        qint64 offset = c.offset, length = c.length;
        EXPECT_TRUE(engine->GetFileRange(d, n, p, offset, length))
            << engine->GetLastErrorString().toStdString();
        EXPECT_EQ(DataSockets(*engine), 0);
        QString noop = "NOOP", response;
        EXPECT_TRUE(engine->Execute(noop, response));
        EXPECT_TRUE(response.startsWith("200 NOOP")) << response.toStdString();
        EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
        const QByteArray got = ReadAll(local);
        EXPECT_EQ(got.size(), 5000);
        EXPECT_EQ(got.mid(c.offset, c.length), whole.mid(c.offset, c.length));
        EXPECT_EQ(got.left(c.offset), QByteArray(c.offset, 'x'));
        EXPECT_EQ(got.mid(c.offset + c.length), QByteArray(5000 - c.offset - c.length, 'x'));
    }
}

} // namespace
