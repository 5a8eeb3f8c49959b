// SPDX-License-Identifier: Apache-2.0
// The client's secrets: a .netrc others can read, Ctrl-C at the password
// prompt, and a process that holds a password.
#include "clirun.h"
#include "fixtures/scriptedftpserver.h"

#include "password.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using clirun::Result;

namespace {

struct NetrcCase
{
    const char *name;
    QFile::Permissions mode;
    bool used; // the password is taken (and the client goes on to connect)
};

class NetrcPermissions : public ::testing::TestWithParam<NetrcCase>
{
};

// A .netrc that others can read is refused with a warning, as ftp(1) does.
TEST_P(NetrcPermissions, OnlyAPrivateFileIsUsed)
{
    QTemporaryDir home;
    QFile netrc(home.filePath(".netrc"));
    ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
    netrc.write("machine 127.0.0.1 login bob password from-netrc\n");
    netrc.close();
    ASSERT_TRUE(netrc.setPermissions(GetParam().mode));
    clirun::Run run;
    run.args = QStringList {
        "size", QStringLiteral("ftp://bob@127.0.0.1:%1/f").arg(fixtures::UnusedLoopbackPort())};
    run.workDir = home.path();
    run.env.insert("NETRC", QString());
    run.timeoutMs = 60000;
    const Result r = clirun::RunCliProgram(run);
    // Refused at the port when the password is there; no login without it.
    EXPECT_EQ(r.exitCode, GetParam().used ? 4 : 6) << r.err.toStdString();
    const bool warned = r.err.contains(
        "warning: " + home.filePath(".netrc") + " can be read by others (mode 0644)");
    EXPECT_EQ(warned, !GetParam().used) << r.err.toStdString();
    EXPECT_EQ(r.err.contains("no password for bob@127.0.0.1"), !GetParam().used)
        << r.err.toStdString();
    EXPECT_EQ(r.err.contains("ferrow: Connection refused by 127.0.0.1:"), GetParam().used)
        << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Client, NetrcPermissions,
    ::testing::Values(NetrcCase {"Private", QFile::ReadOwner | QFile::WriteOwner, true},
        NetrcCase {"ReadableByOthers",
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct NetrcLoginCase
{
    const char *name;
    const char *netrc;
    bool refused; // the run fails before it connects
};

class LooseNetrcLogin : public ::testing::TestWithParam<NetrcLoginCase>
{
};

// A URL without a user takes the login of the host's .netrc entry. When others
// can read the file, that entry is not used, and the run fails saying so
// instead of logging in anonymously in its place; a loose file without an
// entry for the host leaves the anonymous login as it was.
TEST_P(LooseNetrcLogin, FailsTheRunInsteadOfAnAnonymousLogin)
{
    QTemporaryDir home;
    QFile netrc(home.filePath(".netrc"));
    ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
    netrc.write(GetParam().netrc);
    netrc.close();
    ASSERT_TRUE(netrc.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    clirun::Run run;
    run.args = QStringList {
        "size", QStringLiteral("ftp://127.0.0.1:%1/f").arg(fixtures::UnusedLoopbackPort())};
    run.workDir = home.path();
    run.env.insert("NETRC", QString());
    run.timeoutMs = 60000;
    const Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, GetParam().refused ? 6 : 4) << r.err.toStdString();
    EXPECT_EQ(r.err.contains("ferrow: " + home.filePath(".netrc")
                  + " can be read by others (mode 0604), so its entry for 127.0.0.1 is not used"),
        GetParam().refused)
        << r.err.toStdString();
    EXPECT_EQ(r.err.contains("Connection refused"), !GetParam().refused) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Client, LooseNetrcLogin,
    ::testing::Values(
        NetrcLoginCase {"MachineEntry", "machine 127.0.0.1 login bob password pw\n", true},
        NetrcLoginCase {"DefaultEntry", "default login bob password pw\n", true},
        NetrcLoginCase {"NoEntryForTheHost", "machine other.example login x password y\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Reads what the terminal shows until `wanted` came or `ms` passed.
bool ReadUntil(int master, QByteArray &seen, const QByteArray &wanted, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!seen.contains(wanted) && std::chrono::steady_clock::now() < end) {
        pollfd p {master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, n);
        }
    }
    return seen.contains(wanted);
}

// The status of `pid` once it ended within `ms`; -1 while it still runs.
int WaitForExit(pid_t pid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Ctrl-C at the password prompt ends the client at once with 130, and the
// terminal echoes again.
TEST(PasswordPrompt, CtrlCExitsAtOnceAndRestoresEcho)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("FERROW_PASSWORD"));
    env.remove(QStringLiteral("NETRC"));
    env.insert(QStringLiteral("HOME"), home.path());
    std::vector<QByteArray> strings;
    for (const QString &entry : env.toStringList())
        strings.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &s : strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    QByteArray program = QByteArrayLiteral(FERROW_CLI_PATH);
    QByteArray url = QByteArrayLiteral("ftp://bob@127.0.0.1:")
        + QByteArray::number(fixtures::UnusedLoopbackPort()) + "/f";
    char *argv[] = {program.data(), const_cast<char *>("size"), url.data(), nullptr};

    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::signal(SIGINT, SIG_DFL);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    QByteArray seen;
    const bool prompted = ReadUntil(master, seen, "Password for bob@127.0.0.1: ", 20000);
    termios during {};
    ::tcgetattr(slave, &during);
    const char ctrlC = 3;
    ASSERT_EQ(::write(master, &ctrlC, 1), 1);
    int status = WaitForExit(pid, 5000);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
    }
    termios after {};
    ::tcgetattr(slave, &after);
    ::close(master);
    ::close(slave);
    ASSERT_TRUE(prompted) << seen.toStdString();
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the password is typed without echo";
    ASSERT_NE(status, -1) << "still running after Ctrl-C: " << seen.toStdString();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "the terminal was left without echo";
}

// Once the client holds a password no core dump, and no debugger or /proc
// reader of the same user, can see its memory.
TEST(PasswordHolder, TheProcessIsNotDumpable)
{
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
    qputenv("FERROW_PASSWORD", "held-in-memory");
    const auto password = cli::FindPassword(QStringLiteral("bob"), QStringLiteral("host"));
    const int dumpable = ::prctl(PR_GET_DUMPABLE);
    ::prctl(PR_SET_DUMPABLE, 1);
    ASSERT_TRUE(password.has_value());
    EXPECT_EQ(*password, QStringLiteral("held-in-memory"));
    EXPECT_EQ(dumpable, 0);
}

} // namespace
