// SPDX-License-Identifier: Apache-2.0
// The network lab of the tests and the benchmark: three network namespaces,
// client, router and server, made by the process that wants them and removed
// by it.
//
//     client 198.19.0.2 --- 198.19.0.1 router 198.18.0.1 --- 198.18.0.2 server
//
// The router forwards connections the client opens and masquerades them, so
// the server sees every client connection as coming from 198.18.0.1; it
// drops new connections from the server side to the client side. Nothing in
// the lab has a route to any address outside 198.18.0.0/15, and no lab
// interface lives in the machine's own namespace.
//
//     lab::NetLab net;
//     if (!net.available())
//         return fail(net.reason());              // not root, a tool missing
//     auto server = net.startInServer({"/usr/sbin/vsftpd", conf});
//     auto r = net.runInClient({ferrowPath, "..."}, 30000);
//     if (!r.ok())
//         return fail(r.describe());
//
// With Options::roundTripMs the client-router link runs over two tap devices
// joined through vde2's wirefilter, which delays each direction by half the
// round trip (this kernel has no netem).
//
// Namespaces are named "fwlab-<pid>-<n>-c|r|s". The destructor removes them
// and ends every process inside; so do a failed construction and the
// process's normal exit. A lab left behind by a killed process is removed by
// the next lab made on this machine once that process is gone. Processes
// started in the lab die with the process that made it.

#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QProcess;

namespace lab {

// What a command run to its end in a namespace did.
struct LabRun
{
    int exitCode = -1; // -1 when it did not exit normally
    QByteArray out;
    QByteArray err;
    bool timedOut = false; // killed at the time limit
    QString error; // it could not be started, or was killed
    bool ok() const { return error.isEmpty() && !timedOut && exitCode == 0; }
    // One line for a failure message: exit code, error and both outputs.
    QString describe() const;
};

// A long-running process inside a namespace; killed and reaped with its
// children when the handle goes.
class LabProcess
{
public:
    ~LabProcess();
    LabProcess(const LabProcess &) = delete;
    LabProcess &operator=(const LabProcess &) = delete;

    bool running() const;
    qint64 pid() const;
    // Waits until the output (stdout and stderr together) holds `text`;
    // false when the process ended or the time ran out first.
    bool waitForOutput(const QByteArray &text, int timeoutMs);
    // Waits for the process's end; true when it has ended.
    bool waitForFinished(int timeoutMs);
    // Everything it wrote so far.
    QByteArray output();
    void stop();

private:
    friend class NetLab;
    LabProcess();
    std::unique_ptr<QProcess> m_proc;
    QByteArray m_output;
};

class NetLab
{
public:
    struct Options
    {
        // Round trip added on the client-router link, 0 for a plain veth.
        int roundTripMs = 0;
    };
    enum class Side { Client, Router, Server };

    static constexpr const char *ClientAddress = "198.19.0.2";
    static constexpr const char *RouterClientAddress = "198.19.0.1";
    static constexpr const char *RouterServerAddress = "198.18.0.1";
    static constexpr const char *ServerAddress = "198.18.0.2";

    NetLab();
    explicit NetLab(const Options &options);
    ~NetLab();
    NetLab(const NetLab &) = delete;
    NetLab &operator=(const NetLab &) = delete;

    // False when the lab could not be made (not root, a tool missing, the
    // kernel refused); reason() then says why in one line.
    bool available() const { return m_up; }
    QString reason() const { return m_reason; }
    bool delayed() const { return m_options.roundTripMs > 0; }

    QString namespaceName(Side side) const;
    QString clientNamespace() const { return namespaceName(Side::Client); }
    QString routerNamespace() const { return namespaceName(Side::Router); }
    QString serverNamespace() const { return namespaceName(Side::Server); }
    QStringList namespaces() const;
    static QHostAddress clientAddress() { return QHostAddress(QString::fromLatin1(ClientAddress)); }
    static QHostAddress serverAddress() { return QHostAddress(QString::fromLatin1(ServerAddress)); }
    static QHostAddress routerServerAddress()
    {
        return QHostAddress(QString::fromLatin1(RouterServerAddress));
    }

    // Runs argv (program first) in the namespace with `ip netns exec`,
    // feeding `input` on stdin, and waits at most timeoutMs for its end.
    LabRun run(Side side, const QStringList &argv, int timeoutMs, const QByteArray &input = {});
    LabRun runInClient(const QStringList &argv, int timeoutMs, const QByteArray &input = {})
    {
        return run(Side::Client, argv, timeoutMs, input);
    }
    // Starts argv in the namespace and leaves it running; null with *why set
    // when it cannot start or ends at once.
    std::unique_ptr<LabProcess> start(Side side, const QStringList &argv, QString *why = nullptr);
    std::unique_ptr<LabProcess> startInServer(const QStringList &argv, QString *why = nullptr)
    {
        return start(Side::Server, argv, why);
    }

    // A new IPv4 socket (SOCK_STREAM or SOCK_DGRAM) of that namespace, owned
    // by the caller; -1 with *why set on error. It stays in the namespace,
    // so the calling process can listen or connect there directly (a
    // QTcpSocket or QTcpServer may take it with setSocketDescriptor).
    int socketIn(Side side, int type, QString *why = nullptr) const;

    // The router silently drops new TCP connections to that server port
    // (a connect attempt hangs), until allowed again.
    bool dropNewConnectionsTo(quint16 port, QString *why = nullptr);
    bool allowNewConnectionsTo(quint16 port, QString *why = nullptr);

    // The round trip from the client to the server, in ms: the median time a
    // TCP connect from the client namespace to a listener in the server
    // namespace takes. Empty with *why set on error.
    std::optional<double> measureRoundTrip(QString *why = nullptr) const;

private:
    struct Private;
    bool setUp();
    bool setUpDelayedLink(QString *why);
    void tearDown();
    bool nft(const QByteArray &script, QString *why);
    // Adds a port to the router's set of blocked ones, or deletes it.
    bool editBlocked(const char *verb, quint16 port, QString *why);
    friend void TearDownLabsAtExit();

    Options m_options;
    QString m_prefix;
    bool m_up = false;
    QString m_reason;
    std::unique_ptr<Private> d;
};

// The command line that runs argv (program first) in the named namespace.
QStringList InNetworkNamespace(const QString &ns, const QStringList &argv);
// A socket of any named network namespace (see NetLab::socketIn).
int SocketInNetworkNamespace(const QString &ns, int type, QString *why = nullptr);
// A TCP connection from inside the namespace, connected within timeoutMs;
// the descriptor (blocking, owned by the caller) or -1 with *why set.
int ConnectInNetworkNamespace(const QString &ns, const QHostAddress &address, quint16 port,
    int timeoutMs, QString *why = nullptr);

} // namespace lab
