// SPDX-License-Identifier: Apache-2.0
// --ascii on Unix: text goes out with CR LF line ends and comes back with LF
// ones, whatever the server does with TYPE A; the conversion of a block keeps
// a CR that ends one block for the next.
#include "clirun.h"
#include "lineends.h"

#include "fixtures/qtprinters.h"
#include "fixtures/realservers.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using fixtures::RealFtpServer;

TEST(LineEnds, BlocksConvertAcrossTheirBoundaries)
{
    const struct
    {
        QList<QByteArray> blocks;
        QByteArray lf, crlf; // CrlfToLf and LfToCrlf of the blocks joined
    } cases[] = {
        {{"a\r\nb\r\n"}, "a\nb\n", "a\r\nb\r\n"},
        {{"a\r", "\nb"}, "a\nb", "a\r\nb"},
        {{"a\nb\n"}, "a\nb\n", "a\r\nb\r\n"},
        {{"lone\rcr\r"}, "lone\rcr\r", "lone\rcr\r"},
        {{"\r", "\r", "\n"}, "\r\n", "\r\r\n"},
        {{""}, "", ""},
    };
    for (const auto &c : cases) {
        bool cr = false;
        QByteArray lf;
        for (const QByteArray &b : c.blocks)
            lf += cli::CrlfToLf(b, cr);
        if (cr)
            lf += '\r';
        EXPECT_EQ(lf, c.lf) << c.blocks.join('|').toHex().constData();
        cr = false;
        QByteArray crlf;
        for (const QByteArray &b : c.blocks)
            crlf += cli::LfToCrlf(b, cr);
        EXPECT_EQ(crlf, c.crlf) << c.blocks.join('|').toHex().constData();
    }
}

class AsciiTransfers : public ::testing::TestWithParam<RealFtpServer::Kind>
{
};

TEST_P(AsciiTransfers, TextGoesOutCrlfAndComesBackLf)
{
    RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server);
    QTemporaryDir work;
    const QByteArray text = QByteArray("line one\nline two\n\nlast").repeated(40000);
    {
        QFile f(work.filePath("notes.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    auto ferrow = [&](const QStringList &args) {
        clirun::Run run;
        run.args = QStringList {"--quiet", "--ascii"} + args;
        run.password = server.password();
        run.workDir = work.path();
        return clirun::RunCliProgram(run);
    };
    clirun::Result r = ferrow({"put", work.filePath("notes.txt"), clirun::Url(server, "/upload/")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile stored(server.localPath("/upload/notes.txt"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray there = stored.readAll();
    // vsftpd stores the wire's bytes; pyftpdlib turns CR LF into its own LF.
    EXPECT_EQ(there,
        GetParam() == RealFtpServer::Kind::Vsftpd ? QByteArray(text).replace("\n", "\r\n") : text);

    r = ferrow({"get", clirun::Url(server, "/upload/notes.txt"), "-o", "back.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QFile back(work.filePath("back.txt"));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_TRUE(back.readAll() == text);
}

INSTANTIATE_TEST_SUITE_P(Servers, AsciiTransfers,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

} // namespace
