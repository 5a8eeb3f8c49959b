// SPDX-License-Identifier: Apache-2.0
#pragma once

// The data connection of one transfer or listing, as the transfer code sees
// it whichever strategy makes it (activedataconnection.h,
// passivedataconnection.h), the narrow part of the engine a strategy
// reaches, and the role tags of data sockets (the arguments and replies of
// the strategies' commands are in dataarguments.h). Private to the library:
// not installed (the functions are exported for the tests).

#include "ferrow/core/dataarguments.h"
#include "ferrow/core/sessioncore.h"

#include <QString>

namespace ferrow {

// Role tags of a data socket, and reading them back.
FERROW_CORE_EXPORT QString ReceiverRoleTag(qint16 fileNumber, qint64 remoteSize);
FERROW_CORE_EXPORT QString SenderRoleTag(qint16 fileNumber, qint64 localLength);
FERROW_CORE_EXPORT QString ListerRoleTag(qint16 fileNumber);
// The file number at the start of the tag.
FERROW_CORE_EXPORT qint16 RoleTagFileNumber(const QString &tag);
// The byte count in brackets; 0 when there is none.
FERROW_CORE_EXPORT qint64 RoleTagByteCount(const QString &tag);

// Where a data connection stands: Waiting until the server has connected
// (active) or our connect completes (passive), Up while connected, Gone once
// closed, Failed when a connection we made failed.
enum class DataLink { Waiting, Up, Gone, Failed };

// The engine as a data connection reaches it: the control connection's
// commands and sockets, the time-out, and the last-error record.
class DataLinkContext
{
public:
    explicit DataLinkContext(SessionCore &e)
        : e(e)
    { }

    host::SocketElement &Control();
    // The data socket, element DataSocketCount; valid while it is loaded.
    host::SocketElement &Data();
    bool DataSocketLoaded() const;
    // The peer's address as the control socket gives it has a colon.
    bool ControlIsIPv6();
    void LoadDataSocket(const QString &RoleTag);
    void OpenDataSocket(const QString &RoleTag);
    bool SendPort();
    bool SendCommand(const QString &Command, const QString &Argument, qint16 ExpectedCode);
    qint16 ReplyCode() const;
    QString ReplyText() const;
    void ArmTimeout();
    bool TimedOut() const;
    QString TimeOutText() const;
    // SIZE was answered with a size on this connection.
    bool SizeAnswers() const;
    void SetLastError(FailureKind Kind, qint16 Code, const QString &Text, const QString &Command);
    // The connection could not be made: its kind and text, tied to Command.
    void RecordLinkFailure(const QString &Command);

private:
    SessionCore &e;
};

class DataConnection
{
public:
    virtual ~DataConnection() = default;

    // A new Connect: what was learnt of the last server is forgotten.
    virtual void Forget() { }
    // Loads the data socket tagged RoleTag and makes it ready for the
    // transfer command: listening and announced, or connecting. False with
    // the failure recorded; true with nothing loaded when a Cancel released
    // the socket meanwhile. Early: the connection is only started, and
    // AwaitLink waits for it, so that a command can go meanwhile.
    virtual bool Open(const QString &RoleTag, bool Early) = 0;
    // Whether a download may open its connection early, while the size is
    // asked (one round trip less per file).
    virtual bool OpensEarly() const { return false; }
    // Waits under the time-out for a connection Open started early; false
    // with the failure recorded.
    virtual bool AwaitLink() { return true; }
    // Where the TCP connection stands, whatever TLS it still needs.
    virtual DataLink TcpLinkState() = 0;
    // Why a connection of ours failed, as the last-error text says it.
    virtual QString FailedText() const = 0;
    // Socket events of the data element.
    virtual void OnConnected() { }
    // True when the error is the connection's failure, taken here.
    virtual bool OnError(const QString &) { return false; }
};

} // namespace ferrow
