// SPDX-License-Identifier: Apache-2.0
// A small hostile server whose listings name "../x", absolute paths, "." and
// "..", links, and a folder that holds itself without end: the client writes
// nothing outside the target, says what it refused, and never hangs.
#include "clirun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// pyftpdlib with a file system whose listings are made up: every path is a
// folder except the one real file "ok". Modes: "names" (hostile names at the
// top and in "sub"), "loop" (every folder holds "again", LIST only: no MLST
// in FEAT), "unique" (MLSD: every folder holds "self" with one unique fact),
// "cut" (the first listing of "sub" loses the connection), "garbled" (LIST
// only) and "garbledmlsd" (the listing of "sub" is lines of no listing form),
// "badnames" (names holding a CR or a NUL, and an empty one, beside "ok"),
// "big" (the top lists 4000 files, some 300 kB of MLSD).
const char *const kServer = R"PY(
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
from pyftpdlib.filesystems import AbstractedFS

mode, root, log = sys.argv[1], sys.argv[2], sys.argv[3]

def entries(rel):
    if mode == "names":
        if rel == "":
            return [("d", "."), ("d", ".."), ("f", "../x"), ("f", "/etc/evil"),
                    ("l", "up"), ("f", "ok"), ("d", "sub")]
        return [("d", ".."), ("f", "../../y")]
    if mode == "loop":
        return [("d", "again"), ("f", "f")]
    if mode in ("cut", "garbled", "garbledmlsd"):
        return [("f", "ok"), ("d", "sub")] if rel == "" else []
    if mode == "big":
        return [("f", "file-%06d.dat" % i) for i in range(4000)] if rel == "" else []
    if mode == "badnames":
        return [("f", "ok"), ("f", "a\rb"), ("f", "n\x00"), ("f", "")]
    return [("d", "self"), ("f", "f")]

def unix(kind, name):
    perm = {"d": "drwxr-xr-x", "f": "-rw-r--r--", "l": "lrwxrwxrwx"}[kind]
    line = "%s 1 o g 5 Jan 01  2020 %s" % (perm, name)
    return line + (" -> .." if kind == "l" else "")

def mlsx(kind, name):
    t = {"d": "dir", "f": "file", "l": "OS.unix=symlink"}[kind]
    unique = "unique=same1;" if mode == "unique" and kind == "d" else ""
    return "type=%s;size=5;modify=20200101000000;%s %s" % (t, unique, name)

class Fake(AbstractedFS):
    def real(self, path):
        return os.path.isfile(path)
    def isdir(self, path):
        return not self.real(path)
    def chdir(self, path):
        self.cwd = self.fs2ftp(path)
    def listdir(self, path):
        return ["x"]
    def rel(self, basedir):
        return os.path.relpath(basedir, root).replace(".", "", 1) if basedir != root else ""
    def format_list(self, basedir, listing, ignore_err=True):
        if mode.startswith("garbled") and self.rel(basedir) == "sub":
            yield b"this is no listing line\r\n"
            yield b"-rw-r--r-- neither is this one\r\n"
            return
        for kind, name in entries(self.rel(basedir)):
            yield (unix(kind, name) + "\r\n").encode("utf8")
    def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
        if mode.startswith("garbled") and self.rel(basedir) == "sub":
            yield b"this is no listing line\r\n"
            yield b"type=file;size=5 neither is this one\r\n"
            return
        for kind, name in entries(self.rel(basedir)):
            yield (mlsx(kind, name) + "\r\n").encode("utf8")

cut = {"done": False}

class Handler(FTPHandler):
    abstracted_fs = Fake
    def ftp_MLSD(self, path):
        if mode == "cut" and path.endswith("sub") and not cut["done"]:
            cut["done"] = True
            self.close()  # the connection lost in the middle of the walk
            return
        return FTPHandler.ftp_MLSD(self, path)
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write(line + "\n")
        return FTPHandler.pre_process_command(self, line, cmd, arg)

if mode in ("loop", "garbled"):
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items()
                          if k not in ("MLSD", "MLST")}
auth = DummyAuthorizer()
auth.add_anonymous(root, perm="elradfmwMT")
Handler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
)PY";

class HostileServer
{
public:
    explicit HostileServer(const QString &mode)
    {
        QDir().mkpath(m_dir.filePath("root"));
        QFile ok(m_dir.filePath("root/ok"));
        ok.open(QIODevice::WriteOnly);
        ok.write("hello");
        ok.close();
        QFile script(m_dir.filePath("server.py"));
        script.open(QIODevice::WriteOnly);
        script.write(kServer);
        script.close();
        m_process.start(QStringLiteral("/usr/bin/python3"),
            {script.fileName(), mode, m_dir.filePath("root"), log()});
        if (m_process.waitForReadyRead(20000))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~HostileServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    int port() const { return m_port; }
    QString url(const QString &path) const
    {
        return QStringLiteral("ftp://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    QString log() const { return m_dir.filePath("commands.log"); }
    QString commands() const
    {
        QFile f(log());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

QStringList everything(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

clirun::Result run(const QStringList &args, const QString &work)
{
    clirun::Run r;
    r.args = args;
    r.workDir = work;
    r.timeoutMs = 60000;
    return clirun::RunCliProgram(r);
}

TEST(HostileTree, RefusedNamesAreSaidAndNothingLeavesTheTarget)
{
    HostileServer server(QStringLiteral("names"));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    const clirun::Result r = run({"get", "-r", server.url("/"), "-o", "in/target"}, work.path());
    // The copy is not whole: a refused name fails the run.
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    for (const char *said : {"refused the name ../x: the name holds a '/'",
             "refused the name /etc/evil: the name is an absolute path",
             "refused the name sub/../../y", "up is a symbolic link: not followed",
             "1 received, 0 skipped, 0 removed, 3 refused, 0 failed"})
        EXPECT_TRUE(r.err.contains(QLatin1String(said))) << said << "\n" << r.err.toStdString();
    // Everything written is in the target: the real file, and the folder.
    EXPECT_EQ(everything(work.path()),
        (QStringList {"in", "in/target", "in/target/ok", "in/target/sub"}));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/evil")));
    EXPECT_FALSE(server.commands().contains("RETR ../") || server.commands().contains("RETR /etc"));
}

TEST(HostileTree, DeleteNeverRemovesARefusedName)
{
    HostileServer server(QStringLiteral("names"));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    QDir(work.path()).mkdir("empty");
    const clirun::Result r = run({"put", "-r", "--delete", "empty", server.url("/")}, work.path());
    const QString commands = server.commands();
    for (const QString &line : commands.split('\n')) {
        if (line.startsWith("DELE") || line.startsWith("RMD")) {
            EXPECT_FALSE(line.contains("..") || line.contains("/etc")) << line.toStdString();
        }
    }
    EXPECT_TRUE(commands.contains("DELE ok")) << commands.toStdString();
    EXPECT_TRUE(r.err.contains("refused the name ../x")) << r.err.toStdString();
}

// A connection lost in the middle of the walk: the walk starts again on a new
// one (--retry), and the tree arrives whole.
TEST(HostileTree, AWalkCutByALostConnectionIsTriedAgain)
{
    HostileServer server(QStringLiteral("cut"));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    const clirun::Result r
        = run({"--retry", "2", "get", "-r", server.url("/"), "-o", "target"}, work.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: retrying the walk of the tree (1 of 2) after:"))
        << r.err.toStdString();
    EXPECT_EQ(everything(work.path()), (QStringList {"target", "target/ok", "target/sub"}));
}

class GarbledListing : public testing::TestWithParam<const char *>
{
};

// A folder whose listing has lines and none that reads as an entry is a
// failure of the walk, never an empty folder: --delete removes nothing of the
// local copy, and the run ends non-zero saying why.
TEST_P(GarbledListing, IsAFailureAndDeleteRemovesNothing)
{
    HostileServer server(QString::fromLatin1(GetParam()));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    ASSERT_TRUE(QDir(work.path()).mkpath("target/sub"));
    for (const char *name : {"target/ok", "target/sub/keep.txt"}) {
        QFile f(work.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("local copy");
    }
    const QStringList before = everything(work.path());
    const clirun::Result r
        = run({"get", "-r", "--delete", server.url("/"), "-o", "target"}, work.path());
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const QString said
        = QStringLiteral("ferrow: get -r: cannot list sub: none of its listing's "
                         "lines could be read as an entry (2 unreadable %1 lines)")
              .arg(QLatin1String(qstrcmp(GetParam(), "garbled") == 0 ? "LIST" : "MLSD"));
    EXPECT_TRUE(r.err.contains(said)) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("nothing written")) << r.err.toStdString();
    EXPECT_EQ(everything(work.path()), before);
    QFile kept(work.filePath("target/sub/keep.txt"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("local copy"));
}

INSTANTIATE_TEST_SUITE_P(Listings, GarbledListing, testing::Values("garbled", "garbledmlsd"),
    [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// A listing longer than --max-listing fails clearly, in a walk and in ls,
// instead of being held whatever its size; under the default bound the same
// listing is read.
TEST(HostileTree, AListingPastTheBoundFailsClearly)
{
    HostileServer server(QStringLiteral("big"));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    clirun::Result r
        = run({"--max-listing", "64k", "get", "-r", server.url("/"), "-o", "target"}, work.path());
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("ferrow: get -r: cannot list the folder: ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(
        "MLSD stopped: the listing of / is over 65536 bytes, the bound set for one listing"))
        << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(work.filePath("target")));
    r = run({"--max-listing", "64k", "ls", server.url("/")}, work.path());
    EXPECT_EQ(r.exitCode, 7) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("is over 65536 bytes, the bound set for one listing"))
        << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
    r = run({"ls", server.url("/")}, work.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("file-003999.dat")) << r.out.size();
    r = run({"--max-listing", "lots", "ls", server.url("/")}, work.path());
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
}

// Names no entry may have (a CR, a NUL, none at all) are refused aloud and
// counted, as other refused names are; the rest of the tree comes.
TEST(HostileTree, NamesWithLineBreaksNulOrNothingAreRefusedAloud)
{
    HostileServer server(QStringLiteral("badnames"));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    const clirun::Result r = run({"get", "-r", server.url("/"), "-o", "target"}, work.path());
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    for (const char *said : {"refused the name a\\x0Db: the name holds a line break",
             "refused the name n\\x00: the name holds a NUL byte",
             "refused the name : the name is empty",
             "1 received, 0 skipped, 0 removed, 3 refused, 0 failed"})
        EXPECT_TRUE(r.err.contains(QLatin1String(said))) << said << "\n" << r.err.toStdString();
    EXPECT_EQ(everything(work.path()), (QStringList {"target", "target/ok"}));
}

struct EndlessCase
{
    const char *mode;
    const char *said;
};

class EndlessTree : public testing::TestWithParam<EndlessCase>
{
};

// A folder that holds itself: by path (LIST, no unique fact) the walk ends
// at the depth limit, by its unique fact (MLSD) at the first repeat; either
// way with a clear failure and nothing written.
TEST_P(EndlessTree, EndsWithAClearFailureAndWritesNothing)
{
    HostileServer server(QString::fromLatin1(GetParam().mode));
    ASSERT_GT(server.port(), 0);
    QTemporaryDir work;
    const clirun::Result r = run({"get", "-r", server.url("/"), "-o", "target"}, work.path());
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(GetParam().said))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("nothing written")) << r.err.toStdString();
    EXPECT_TRUE(everything(work.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Walks, EndlessTree,
    testing::Values(EndlessCase {"loop", "the tree is deeper than 64 levels at again/again"},
        EndlessCase {"unique", "the folder self/self is one walked before"}),
    [](const testing::TestParamInfo<EndlessCase> &info) { return std::string(info.param.mode); });

} // namespace
