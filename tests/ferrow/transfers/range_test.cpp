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
