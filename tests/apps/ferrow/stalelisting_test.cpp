// SPDX-License-Identifier: Apache-2.0
// A tree whose file changed between the walk and its transfer, so that the
// listed size its transfer is held to is wrong: one that shrank fails its
// try, and the next try asks SIZE and ends exact; one that grew fails aloud
// (exit 7: what the server sent is not the file it listed) and is never
// reported as received.
#include "clirun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// pyftpdlib whose MLSD tells 20 bytes for "shrank" and 5 for "grew"; both
// files hold 9 ("123456789"), so SIZE and RETR tell the truth.
const char *const kServer = R"PY(
import re, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
from pyftpdlib.filesystems import AbstractedFS

root, log = sys.argv[1], sys.argv[2]
told = {b"shrank": b"20", b"grew": b"5"}

class Stale(AbstractedFS):
    def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
        for line in AbstractedFS.format_mlsx(self, basedir, listing, perms, facts, ignore_err):
            name = line.rstrip(b"\r\n").split(b" ", 1)[-1]
            if name in told:
                line = re.sub(b"size=[0-9]+", b"size=" + told[name], line)
            yield line

class Handler(FTPHandler):
    abstracted_fs = Stale
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write(line + "\n")
        return FTPHandler.pre_process_command(self, line, cmd, arg)

auth = DummyAuthorizer()
auth.add_anonymous(root, perm="elr")
Handler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)PY";

class StaleServer
{
public:
    explicit StaleServer(const QByteArray &name)
    {
        QDir().mkpath(m_dir.filePath("root/tree"));
        QFile file(m_dir.filePath("root/tree/" + QString::fromLatin1(name)));
        file.open(QIODevice::WriteOnly);
        file.write("123456789");
        file.close();
        QFile script(m_dir.filePath("server.py"));
        script.open(QIODevice::WriteOnly);
        script.write(kServer);
        script.close();
        m_process.start(QStringLiteral("/usr/bin/python3"),
            {script.fileName(), m_dir.filePath("root"), m_dir.filePath("commands.log")});
        if (m_process.waitForReadyRead(20000))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~StaleServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    int port() const { return m_port; }
    QString url(const QString &path) const
    {
        return QStringLiteral("ftp://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    QStringList commands() const
    {
        QFile f(m_dir.filePath("commands.log"));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

struct StaleCase
{
    const char *name;
    int exitCode;
    const char *said; // a part of what stderr says
    int sizes; // SIZE commands the run sent
};

void PrintTo(const StaleCase &c, std::ostream *os)
{
    *os << c.name;
}

class StaleListing : public testing::TestWithParam<StaleCase>
{
};

TEST_P(StaleListing, HeldToTheListedSizeAndNeverShortOrLong)
{
    const StaleCase &c = GetParam();
    StaleServer server(c.name);
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    clirun::Run run;
    run.args = QStringList {"--retry", "1", "get", "-r", server.url("/tree/"), "-o", "copy"};
    run.workDir = work.path();
    run.timeoutMs = 60000;
    const clirun::Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.said))) << r.err.toStdString();
    const QStringList commands = server.commands();
    EXPECT_EQ(commands.filter(QStringLiteral("SIZE ")).size(), c.sizes)
        << commands.join('\n').toStdString();
    if (c.exitCode == 0) {
        QFile copy(work.filePath(QStringLiteral("copy/") + QLatin1String(c.name)));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), QByteArray("123456789"));
    } else {
        EXPECT_FALSE(r.err.contains(QLatin1String("1 received"))) << r.err.toStdString();
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Files, StaleListing, testing::Values(
    // The first try ends early; the next asks SIZE, finds the 9 bytes there
    // already and is done.
    StaleCase {"shrank", 0, "retrying shrank", 1},
    StaleCase {"grew", 7, "RETR sent more than the file size", 0}),
    [](const testing::TestParamInfo<StaleCase> &info) { return std::string(info.param.name); });
// clang-format on

} // namespace
