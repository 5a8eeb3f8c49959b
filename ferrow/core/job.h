// SPDX-License-Identifier: Apache-2.0
#pragma once

// One operation of a ferrow::Session: what it reports while it runs and
// what it ended with.

#include "ferrow/core/export.h"
#include "ferrow/core/failurekind.h"
#include "ferrow/core/listingformats.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace ferrow {

// What a job ended with. A success has kind None, the code of the last
// reply and an empty text; a failure its kind, the code recorded for it (the
// server's reply code, or one of the engine's own: 500, 1510, ...), the FTP
// command it is tied to, the server's own reply when one came, and the text
// that tells what happened.
struct FERROW_CORE_EXPORT Result
{
    FailureKind kind = FailureKind::None;
    qint32 code = 0;
    QString command; // "SIZE", "RETR", "PASS", ...; empty when not tied to one
    QString reply; // the server's last reply as it came (all its lines)
    QString text;
    // The failure is one the engine control raises to its caller as a
    // run-time error (code is its number): a local file that cannot be opened
    // or made, a socket that cannot be made.
    bool raised = false;
    bool ok() const { return kind == FailureKind::None; }
};

// One entry of a listing (a machine listing, or a LIST line the engine could
// read).
struct FERROW_CORE_EXPORT Entry
{
    enum class Type { File, Folder, Link, Other };
    QString name; // the name as listed (UTF-8, or one character per byte)
    QByteArray rawName; // the bytes the server sent, as they go back on the wire
    Type type = Type::Other;
    qint64 size = -1; // -1: not told
    QDateTime modified; // UTC; invalid when not told
    QString linkTarget; // LIST "name -> target"
};

class SessionCore;
class Session;

// A job is made by a Session, which owns it and runs its jobs one after
// another in the order they were made. Its signals carry values, so they
// may be connected across threads; finished is emitted once, from the
// session's event loop, after which result() and the operation's values
// are final. A job may be deleted once finished (deleteLater in a slot of
// finished); deleting the session deletes its jobs.
class FERROW_CORE_EXPORT Job : public QObject
{
    Q_OBJECT
public:
    enum class Operation {
        Connect,
        Disconnect,
        Get,
        GetRange,
        Put,
        Size,
        Remove,
        Rename,
        MakeDirectory,
        RemoveDirectory,
        List,
        MachineList,
        MachineEntry,
        Features,
        ModificationTime,
        SetModificationTime,
        Raw,
    };
    Q_ENUM(Operation)
    enum class State { Queued, Running, Finished };
    Q_ENUM(State)

    ~Job() override;

    Operation operation() const { return m_operation; }
    State state() const { return m_state; }
    bool isFinished() const { return m_state == State::Finished; }
    // Final once finished.
    Result result() const { return m_result; }
    // Size: the size; Get, GetRange, Put: the bytes moved, counted as
    // progress counts them.
    qint64 size() const { return m_size; }
    // Raw: the first reply whole; Features: the feature lines joined by LF;
    // MachineEntry: the entry line; ModificationTime: "YYYYMMDDHHMMSS" (UTC).
    QString text() const { return m_text; }
    // List, MachineList: the entries the engine could read, and the listing
    // as the server sent it.
    QList<Entry> entries() const;
    // The same entries with every fact the listing gave (the MLSD unique
    // and perm facts, whether a time is exact), as listingformats.h reads
    // them.
    QList<RemoteEntry> remoteEntries() const { return m_remoteEntries; }
    QByteArray listing() const { return m_listing; }
    // ModificationTime: the time (UTC).
    QDateTime time() const { return m_time; }

    // Waits until the job has finished and tells whether it succeeded: runs
    // the thread's events meanwhile (sleeping while none come), or inside a
    // task (host::RunConcurrently) hands back to the loop at each pass. For
    // sequential programs; an event-driven one connects finished instead.
    bool waitForFinished();

public slots:
    // Ends the job as Cancelled, in whatever phase it is: a queued job never
    // starts; a running one stops waiting for a reply, a data connection, a
    // handshake or data. The control connection stays in step (a reply still
    // owed is skipped when it comes) or is closed, and the result says which.
    void abort();

signals:
    void started();
    // Bytes done and the total (-1 while not known); a resumed transfer
    // counts the bytes that were there already.
    void progress(qint64 done, qint64 total);
    // Each line sent on the control connection (sent true; a password as
    // "PASS ****") and each reply (sent false), in wire order.
    void wireLine(const QString &line, bool sent);
    void finished(const ferrow::Result &result);

private:
    friend class Session;
    Job(Operation operation, Session *session);

    Operation m_operation;
    State m_state = State::Queued;
    bool m_abortAsked = false;
    Result m_result;
    qint64 m_size = -1;
    QString m_text;
    QDateTime m_time;
    QList<RemoteEntry> m_remoteEntries;
    QByteArray m_listing;
    Session *m_session;
};

} // namespace ferrow

Q_DECLARE_METATYPE(ferrow::Result)
