// SPDX-License-Identifier: Apache-2.0
// The control channel against servers that misbehave on purpose: a command
// never answered, replies sent without end or without pause, a NUL byte in a
// reply. The channel stays in step or closes with a clear error, memory stays
// bounded, and every wait ends within its time-out.
#include "engineaccess.h"

#include "fixtures/scriptedftpserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using enginetest::Placed;
using ferrow::Access;
using ferrow::FailureKind;
using fixtures::ScriptedFtpServer;

namespace {

constexpr qint16 Ticks = 2; // a wait of 500 to 750 ms

bool ConnectTo(ferrow::engine &e, const QString &host, quint16 port, qint16 ticks = Ticks)
{
    e.SetRemoteHost(host);
    e.SetRemotePort(port);
    e.SetUserName(QStringLiteral("alice"));
    e.SetPassword(QStringLiteral("pw"));
    e.SetTimeOut(ticks);
    return e.Connect();
}

bool Raw(ferrow::engine &e, const QString &command, QString *response = nullptr)
{
    QString line = command;
    QString reply;
    const bool ok = e.Execute(line, reply);
    if (response)
        *response = reply;
    return ok;
}

bool Delete(ferrow::engine &e, const QString &name)
{
    QString dir;
    QString remote = name;
    return e.KillFile(dir, remote);
}

bool Get(ferrow::engine &e, const QString &name, const QString &local)
{
    QString dir;
    QString remote = name;
    QString target = local;
    bool ascii = false;
    return e.GetFile(dir, remote, target, ascii);
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// GetFile("", name) in active mode, answered in full.
void ScriptGet(ScriptedFtpServer &s, const QString &name, const QByteArray &bytes)
{
    s.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    s.expect(QStringLiteral("SIZE ") + name).reply("213 " + QByteArray::number(bytes.size()));
    s.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    s.expectPrefix(QStringLiteral("PORT ")).reply("200 PORT ok");
    s.expect(QStringLiteral("RETR ") + name).reply("150 Opening");
    s.dataConnect().dataSend(bytes).dataClose().reply("226 Transfer complete");
}

// ---- a command the server never answers ----

// One command goes unanswered for good. The operation after it may fail
// (its reply is first taken as the old command's); before the next command
// a NOOP exchange brings the channel back in step, so every later operation
// works on the same connection.
struct UnansweredCase
{
    const char *name;
    std::function<void(ScriptedFtpServer &)> script; // the command left unanswered
    std::function<bool(ferrow::engine &, const QString &folder)> run;
    const char *error; // the failed operation's last error, or its response
};

const UnansweredCase UnansweredCases[] = {
    {"RawCommand", [](ScriptedFtpServer &s) { s.expect(QStringLiteral("XSILENT")); },
        [](ferrow::engine &e, const QString &) {
            QString response;
            const bool ok = Raw(e, QStringLiteral("XSILENT"), &response);
            EXPECT_EQ(response, QStringLiteral("500 Server Timed Out."));
            return ok;
        },
        nullptr},
    {"SizeOfADownload",
        [](ScriptedFtpServer &s) {
            s.expect(QStringLiteral("TYPE I"))
                .reply("200 Type I")
                .expect(QStringLiteral("SIZE lost.bin"));
        },
        [](ferrow::engine &e, const QString &folder) {
            return Get(e, QStringLiteral("lost.bin"), folder + QStringLiteral("/lost.bin"));
        },
        "Timed out on SIZE command."},
};

void PrintTo(const UnansweredCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnansweredCommand : public ::testing::TestWithParam<UnansweredCase>
{
};

TEST_P(UnansweredCommand, SpoilsAtMostOneLaterOperation)
{
    const UnansweredCase &c = GetParam();
    QTemporaryDir folder;
    ScriptedFtpServer server;
    server.login(QStringLiteral("alice"), QStringLiteral("pw"));
    c.script(server);
    server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    // The exchange that finds the channel in step again.
    server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    server.expect(QStringLiteral("DELE gone.txt")).reply("250 Deleted");
    ScriptGet(server, QStringLiteral("next.bin"), "the next file");
    Placed p;
    ASSERT_TRUE(ConnectTo(*p, server.host(), server.port()));

    EXPECT_FALSE(c.run(*p, folder.path()));
    if (c.error)
        EXPECT_EQ(p->GetLastErrorString(), QString::fromLatin1(c.error));
    EXPECT_EQ(p->GetLastErrorKind(), qint16(FailureKind::TimedOut));

    int failures = 0;
    if (!Raw(*p, QStringLiteral("NOOP")))
        ++failures;
    if (!Delete(*p, QStringLiteral("gone.txt")))
        ++failures;
    if (!Get(*p, QStringLiteral("next.bin"), folder.filePath(QStringLiteral("next.bin"))))
        ++failures;
    EXPECT_LE(failures, 1) << p->GetLastErrorString().toStdString();
    EXPECT_EQ(ReadAll(folder.filePath(QStringLiteral("next.bin"))), QByteArray("the next file"));
    EXPECT_EQ(p->GetLastErrorKind(), qint16(FailureKind::None));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_TRUE(Access::Connected(*p));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredCommand, ::testing::ValuesIn(UnansweredCases),
    [](const auto &info) { return std::string(info.param.name); });

// The NOOP of the exchange is not answered either: the server is out of
// step, and the connection is closed with an error that says so.
TEST(UnansweredCommand, NoAnswerToTheNoopClosesAsOutOfStep)
{
    ScriptedFtpServer server;
    server.login(QStringLiteral("alice"), QStringLiteral("pw"));
    server.expect(QStringLiteral("XSILENT"));
    server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    server.expect(QStringLiteral("NOOP")).staySilent();
    Placed p;
    ASSERT_TRUE(ConnectTo(*p, server.host(), server.port()));
    EXPECT_FALSE(Raw(*p, QStringLiteral("XSILENT")));
    EXPECT_FALSE(Raw(*p, QStringLiteral("NOOP")));

    EXPECT_FALSE(Delete(*p, QStringLiteral("kept.txt")));
    EXPECT_EQ(p->GetLastErrorKind(), qint16(FailureKind::Protocol));
    EXPECT_TRUE(p->GetLastErrorString().startsWith(QStringLiteral("DELE command not sent: the "
                                                                  "server is out of step")))
        << p->GetLastErrorString().toStdString();
    EXPECT_FALSE(Access::Connected(*p));
    EXPECT_FALSE(server.transcript().contains(QStringLiteral("DELE kept.txt")));
}

// The old command's reply does come, late, while the exchange runs: owed
// reply and NOOP's are told apart by their count, with no wait at all.
TEST(UnansweredCommand, LateAnswersDuringTheExchangeBringItInStep)
{
    ScriptedFtpServer server;
    server.login(QStringLiteral("alice"), QStringLiteral("pw"));
    server.expect(QStringLiteral("DELE a"));
    server.expect(QStringLiteral("DELE b")).reply("250 a deleted");
    // The exchange: DELE b's answer, then the NOOP's.
    server.expect(QStringLiteral("NOOP")).delay(200).reply("250 b deleted").reply("200 NOOP ok");
    server.expect(QStringLiteral("DELE c")).reply("550 c: no such file");
    Placed p;
    ASSERT_TRUE(ConnectTo(*p, server.host(), server.port()));
    EXPECT_FALSE(Delete(*p, QStringLiteral("a")));
    EXPECT_FALSE(Delete(*p, QStringLiteral("b")));
    // Judged on its own reply, not on b's late 250.
    EXPECT_FALSE(Delete(*p, QStringLiteral("c")));
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("550"));
    EXPECT_EQ(p->GetLastErrorString(), QStringLiteral("DELE command failed."));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_TRUE(Access::Connected(*p));
}

// ---- NUL in a reply ----

struct NulCase
{
    const char *name;
    QByteArray reply; // the answer that holds a NUL
    std::function<bool(ferrow::engine &)> run;
    const char *command; // as the server receives it
    const char *verb; // GetLastErrorCommand
};

const NulCase NulCases[] = {
    {"RawPwd", QByteArray("257 \"/home\0/x\" is the folder", 29),
        [](ferrow::engine &e) {
            QString response;
            const bool ok = Raw(e, QStringLiteral("PWD"), &response);
            EXPECT_EQ(response, QStringLiteral("500 Reply refused: it holds a NUL byte."));
            return ok;
        },
        "PWD", "PWD"},
    {"Delete", QByteArray("250 Deleted\0 and more", 21),
        [](ferrow::engine &e) { return Delete(e, QStringLiteral("x")); }, "DELE x", "DELE"},
};

void PrintTo(const NulCase &c, std::ostream *os)
{
    *os << c.name;
}

class NulInReply : public ::testing::TestWithParam<NulCase>
{
};

TEST_P(NulInReply, IsRefusedAsProtocolError)
{
    const NulCase &c = GetParam();
    ScriptedFtpServer server;
    server.login(QStringLiteral("alice"), QStringLiteral("pw"));
    server.expect(QString::fromLatin1(c.command)).reply(c.reply);
    server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    Placed p;
    ASSERT_TRUE(ConnectTo(*p, server.host(), server.port(), 8));
    EXPECT_FALSE(c.run(*p));
    EXPECT_EQ(p->GetLastErrorKind(), qint16(FailureKind::Protocol));
    EXPECT_EQ(p->GetLastErrorCommand(), QString::fromLatin1(c.verb));
    // The channel is in step: the next command gets its own reply.
    QString response;
    EXPECT_TRUE(Raw(*p, QStringLiteral("NOOP"), &response));
    EXPECT_EQ(response, QStringLiteral("200 NOOP ok\r\n"));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, NulInReply, ::testing::ValuesIn(NulCases),
    [](const auto &info) { return std::string(info.param.name); });

// A greeting or a transfer's closing reply holding a NUL is refused too.
TEST(NulInReply, GreetingIsRefused)
{
    ScriptedFtpServer server;
    server.reply(QByteArray("220 ready\0 and more", 19));
    Placed p;
    EXPECT_FALSE(ConnectTo(*p, server.host(), server.port(), 8));
    EXPECT_EQ(p->GetLastErrorKind(), qint16(FailureKind::Protocol));
    EXPECT_EQ(p->GetLastErrorString(),
        QStringLiteral("The server's greeting was refused: it holds a NUL byte."));
    EXPECT_TRUE(server.transcript().isEmpty()); // no user name went out
}

TEST(NulInReply, ClosingReplyOfADownloadIsRefused)
{
    QTemporaryDir dir;
    ScriptedFtpServer server;
    server.login(QStringLiteral("alice"), QStringLiteral("pw"));
    server.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    server.expect(QStringLiteral("SIZE f")).reply("213 4");
    server.expect(QStringLiteral("TYPE I")).reply("200 Type I");
    server.expectPrefix(QStringLiteral("PORT ")).reply("200 PORT ok");
    server.expect(QStringLiteral("RETR f")).reply("150 Opening");
    // The closing reply comes while the data connection is still open.
    server.dataConnect()
        .dataSend("abcd")
        .reply(QByteArray("226 Done\0 x", 12))
        .delay(200)
        .dataClose();
    server.expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    Placed p;
    ASSERT_TRUE(ConnectTo(*p, server.host(), server.port(), 8));
    EXPECT_FALSE(Get(*p, QStringLiteral("f"), dir.filePath("f")));
    EXPECT_EQ(p->GetLastErrorKind(), qint16(FailureKind::Protocol));
    EXPECT_EQ(p->GetLastErrorCommand(), QStringLiteral("RETR"));
    QString response;
    EXPECT_TRUE(Raw(*p, QStringLiteral("NOOP"), &response));
    EXPECT_EQ(response, QStringLiteral("200 NOOP ok\r\n"));
    EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
}

// ---- floods ----

// A hostile server on its own thread, so that it sends as fast as the
// system takes the bytes: it answers each command line with what Answer
// gives, and once an answer ends with Flood (or the greeting is Flood), it
// sends Pattern without end until the client goes away.
class FloodServer
{
public:
    static constexpr const char *Flood = "<flood>";
    using Answer = std::function<std::string(const std::string &line)>;

    FloodServer(std::string greeting, Answer answer, std::string pattern)
        : m_greeting(std::move(greeting))
        , m_answer(std::move(answer))
        , m_pattern(std::move(pattern))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listen, 1) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FloodServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }
    qint64 sent() const { return m_sent; }

private:
    // Waits up to 100 ms for the socket to be ready; false when it is time to stop.
    bool Ready(int fd, short events)
    {
        pollfd p {fd, events, 0};
        while (!m_stop) {
            const int n = ::poll(&p, 1, 100);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
        return false;
    }
    bool Send(int fd, const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            if (!Ready(fd, POLLOUT))
                return false;
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
            m_sent += n;
        }
        return true;
    }
    void FloodUntilGone(int fd)
    {
        std::string block;
        while (block.size() < 64 * 1024)
            block += m_pattern;
        while (Send(fd, block)) { }
    }
    void Serve()
    {
        if (!Ready(m_listen, POLLIN))
            return;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        if (m_greeting == Flood) {
            FloodUntilGone(fd);
        } else if (Send(fd, m_greeting)) {
            std::string line;
            char c = 0;
            while (Ready(fd, POLLIN) && ::recv(fd, &c, 1, 0) == 1) {
                if (c != '\n') {
                    if (c != '\r')
                        line += c;
                    continue;
                }
                std::string answer = m_answer(line);
                line.clear();
                const std::string flood = Flood;
                const bool floods = answer.size() >= flood.size()
                    && answer.compare(answer.size() - flood.size(), flood.size(), flood) == 0;
                if (floods)
                    answer.resize(answer.size() - flood.size());
                if (!Send(fd, answer))
                    break;
                if (floods) {
                    FloodUntilGone(fd);
                    break;
                }
            }
        }
        ::close(fd);
    }

    std::string m_greeting;
    Answer m_answer;
    std::string m_pattern;
    int m_listen = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<qint64> m_sent {0};
};

// The peak resident size of this process from now on, in bytes; -1 when
// the system does not tell.
struct PeakMemory
{
    qint64 start = -1;
    PeakMemory()
    {
        // "5" starts the peak count again at the present size.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        start = Peak();
    }
    static qint64 Peak()
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return -1;
    }
    qint64 Growth() const { return start < 0 ? 0 : Peak() - start; }
};

// The logged-in part every flood case but the greeting's shares.
std::string Answer(const std::string &line, const std::string &floodAfter)
{
    if (line.rfind(floodAfter, 0) == 0)
        return FloodServer::Flood;
    if (line.rfind("USER ", 0) == 0)
        return "331 Password please\r\n";
    if (line.rfind("PASS ", 0) == 0)
        return "230 Logged in\r\n";
    if (line.rfind("TYPE ", 0) == 0)
        return "200 Type set\r\n";
    if (line.rfind("SIZE ", 0) == 0)
        return "213 1000\r\n";
    if (line.rfind("PORT ", 0) == 0)
        return "200 PORT ok\r\n";
    return "502 Not here\r\n";
}

struct FloodCase
{
    const char *name;
    const char *greeting; // FloodServer::Flood to flood at once
    const char *floodAfter; // the command answered by the flood
    const char *pattern; // sent over and over
    const char *floodAnswer; // sent once before the pattern; Flood: none
    std::function<bool(ferrow::engine &, const QString &folder)> run;
    FailureKind kind;
    const char *error;
    qint16 tlsMode = 0;
};

const FloodCase FloodCases[] = {
    {"PreliminaryRepliesAfterRetr", "220 ready\r\n", "RETR", "150 wait\r\n", FloodServer::Flood,
        [](ferrow::engine &e, const QString &folder) {
            return Get(e, QStringLiteral("f.bin"), folder + QStringLiteral("/f.bin"));
        },
        FailureKind::TimedOut,
        "Timed out on RETR command: the server did not open the data connection."},
    {"PreliminaryRepliesAfterList", "220 ready\r\n", "LIST", "150 wait\r\n", FloodServer::Flood,
        [](ferrow::engine &e, const QString &folder) {
            QString listing = folder + QStringLiteral("/listing.txt");
            return e.DirListing(listing);
        },
        FailureKind::TimedOut,
        "Timed out on LIST command: the server did not open the data connection."},
    {"PreliminaryRepliesAfterStor", "220 ready\r\n", "STOR", "150 wait\r\n", FloodServer::Flood,
        [](ferrow::engine &e, const QString &folder) {
            const QString local = folder + QStringLiteral("/up.bin");
            QFile file(local);
            if (!file.open(QIODevice::WriteOnly) || file.write("upload") != 6)
                return true;
            file.close();
            QString dir;
            QString remote = QStringLiteral("up.bin");
            QString name = local;
            bool ascii = false;
            return e.PutFile(dir, remote, name, ascii);
        },
        FailureKind::TimedOut,
        "Timed out on STOR command: the server did not open the data connection."},
    // Replies past the bound before any greeting: the greeting is refused for
    // its size (the server was not silent).
    {"RepliesBeforeTheGreeting", FloodServer::Flood, "", "150 wait\r\n", FloodServer::Flood,
        nullptr, FailureKind::Protocol,
        "The server's greeting was over 1048576 bytes; the session is not begun on it."},
    // Before AUTH TLS the connection is read in the clear, just as bounded.
    {"RepliesBeforeTheGreetingOfExplicitTls", FloodServer::Flood, "", "150 wait\r\n",
        FloodServer::Flood, nullptr, FailureKind::Protocol,
        "The server's greeting was over 1048576 bytes; the session is not begun on it.", 1},
    {"MultiLineReplyWithoutEnd", "220 ready\r\n", "DELE", "250-still going\r\n", "250-Deleting\r\n",
        [](ferrow::engine &e, const QString &) { return Delete(e, QStringLiteral("x")); },
        FailureKind::TimedOut, "Timed out on DELE command."},
};

void PrintTo(const FloodCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReplyFlood : public ::testing::TestWithParam<FloodCase>
{
};

// What the flood may add to the peak. AddressSanitizer keeps freed blocks in
// quarantine (256 MiB by default) and pads every block, so a sanitized run
// gets more room; an unbounded queue still grows by gigabytes in that time.
// The wait's end is judged with room for a loaded machine (and a sanitized
// run's slowness): the fault it guards against took 43 s and more.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 AllowedGrowth = 1024LL * 1024 * 1024;
constexpr qint64 AllowedMs = 8000;
#else
constexpr qint64 AllowedGrowth = 64LL * 1024 * 1024;
constexpr qint64 AllowedMs = 5000;
#endif

TEST_P(ReplyFlood, MemoryStaysBoundedAndTheWaitEndsInTime)
{
    const FloodCase &c = GetParam();
    QTemporaryDir folder;
    const std::string floodAfter = c.floodAfter;
    const std::string floodAnswer = c.floodAnswer;
    FloodServer server(
        c.greeting,
        [&](const std::string &line) {
            if (floodAnswer != FloodServer::Flood && line.rfind(floodAfter, 0) == 0)
                return floodAnswer + FloodServer::Flood; // the pattern follows this line
            return Answer(line, floodAfter);
        },
        c.pattern);
    ASSERT_NE(server.port(), 0);
    Placed p;
    p->SetTlsMode(c.tlsMode);
    constexpr qint16 FloodTicks = 8; // a wait of 2 to 2.25 s
    const PeakMemory memory;
    QElapsedTimer clock;
    clock.start();
    bool ok = false;
    if (c.run) {
        ASSERT_TRUE(ConnectTo(*p, QStringLiteral("127.0.0.1"), server.port(), FloodTicks))
            << p->GetLastErrorString().toStdString();
        clock.start();
        ok = c.run(*p, folder.path());
    } else {
        ok = ConnectTo(*p, QStringLiteral("127.0.0.1"), server.port(), FloodTicks);
    }
    const qint64 elapsed = clock.elapsed();
    EXPECT_FALSE(ok);
    EXPECT_EQ(p->GetLastErrorKind(), qint16(c.kind));
    EXPECT_EQ(p->GetLastErrorString(), QString::fromLatin1(c.error));
    // The time-out and some lateness, whatever the server sends.
    EXPECT_LT(elapsed, AllowedMs);
    EXPECT_LT(memory.Growth(), AllowedGrowth) << "bytes flooded: " << server.sent();
    // The flood was a flood: far more than the bound went out.
    EXPECT_GT(server.sent(), 2 * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyFlood, ::testing::ValuesIn(FloodCases),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
