// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine's private state beyond the fields engine.h declares: the
// control channel's bookkeeping, the data connection strategies, TLS, and
// the running transfer. Private to the library: not installed.

#include "ferrow/core/dataconnection.h"
#include "ferrow/core/replyassembler.h"

#include <QBuffer>
#include <QByteArray>
#include <QChar>
#include <QDateTime>
#include <QElapsedTimer>
#include <QIODevice>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

namespace ferrow {

struct SessionCorePrivate
{
    explicit SessionCorePrivate(SessionCore &e);
    ~SessionCorePrivate();

    // ---- the control channel ----
    ReplyAssembler assembler; // also the queue of replies not yet delivered
    bool deliveryPosted = false;
    quint32 deliverySerial = 0; // of the delivery now posted
    // Final replies (2xx-5xx) still owed to commands whose waits have ended.
    // The server answers in order, so each reply that arrives while this is
    // above 0 belongs to such a command: it is raised as ServerResponse and
    // taken by nobody, never as the answer to a later command.
    int owedReplies = 0;
    // Bytes the control socket still holds because the assembler was full
    // (ReplyAssembler::MaxHeldBytes): read once replies have been taken, so
    // that a flooding server is held back by the connection itself.
    bool controlReadHeld = false;
    QByteArray controlBytes; // storage of each control connection read
    // A reply longer than the assembler's bound comes in pieces; the code of
    // its first piece is the code of the whole.
    bool longReply = false;
    qint16 longReplyCode = 0;
    // Owed replies paid since the command that waits last got a reply of its
    // own, and the code of the last of them.
    int paidWhileWaiting = 0;
    qint16 lastPaidCode = 0;
    // A wait gave up after an owed reply was paid in it: that reply may have
    // been the waiting command's own (the server having dropped the older
    // command). Before the next command a NOOP exchange tells (RestoreStep).
    bool stepInDoubt = false;
    bool checkingStep = false; // the NOOP exchange runs: every reply belongs to it
    // Why the channel closed the control connection itself, for the wait
    // that finds it closed; empty when the server closed it.
    QString closedWhy;
    bool replyHasNul = false; // the reply last taken as an answer holds a NUL
    // Calls of a face now running (nested ones counted), and whether Cancel
    // was asked during them.
    int calls = 0;
    bool callCancelled = false;
    // Connect is waiting; Cancel ends it.
    bool connecting = false;
    bool connectCancelled = false;
    // Why the control connection failed while Connect waited for it.
    QString connectFailure;
    bool utf8InUse = false; // for the connection Connect opened last
    QChar acceptedType; // the type the server last accepted; null: not known
    // FEAT's answer on this connection, asked at most once (AskFeatures).
    bool featuresKnown = false;
    QStringList features;

    // ---- data connections ----
    std::unique_ptr<DataConnection> activeData;
    std::unique_ptr<DataConnection> passiveData;
    DataConnection *data; // the strategy of the running operation
    // SIZE was answered with a size on this connection: a download whose
    // data connection may open early does so while it asks the size.
    bool sizeAnswers = false;

    // ---- TLS ----
    bool tlsInUse = false; // the control connection is secured; data follows
    QString tlsPeerName; // the name the certificate must carry
    // A session's own TLS settings (the control has none of them).
    QByteArray pinnedSha256; // the one certificate trusted, when set
    QString clientCertificate; // PEM paths of a client certificate and its key
    QString clientKey;
    bool tls13Only = false; // the oldest version accepted is TLS 1.3
    QByteArray tlsSession; // the newest resumable session of this server
    bool dataTls = false; // this data connection must be encrypted
    bool dataTlsAllowed = false; // the preliminary reply has come
    bool dataTlsStarted = false;
    bool dataSecured = false;
    QString dataTlsError; // why TLS on the data connection failed
    QString dataTlsDetails; // the last secured data connection, for GetTlsDetails

    // ---- the running transfer ----
    quint32 transferSerial = 0; // last reply the transfer has looked at
    qint16 closingCode = 0; // closing reply seen already, 0 while none
    bool closingOwed = false; // the transfer command's final reply is still to come
    bool receiveAscii = false; // read to the close: ASCII, or a size not known
    bool replaceOnData = false; // the target's old bytes go with the first data
    qint64 receivedTotal = 0; // bytes of the download that just ended
    bool dataFailed = false; // a local read or write failed; error recorded
    qint64 greetingBytes = 0; // reply bytes received before the greeting came
    // GetFileRange: where the range starts and ends in the file (end -1: the
    // whole file), and whether the receiver has closed the data connection
    // at that end.
    qint64 rangeStart = 0;
    qint64 rangeEnd = -1;
    bool rangeCut = false;
    // A range that ends where the file ends reads whole blocks, as a whole
    // download does: bytes past the end (a server that ignored REST) show.
    bool rangeToEnd = false;
    qint64 nextChunk = 0; // ChunkIndex, wide enough for any file
    // What the data socket is for (its tag shows the same), and a serial
    // that changes whenever it does.
    DataRole dataRole;
    quint32 dataRoleSerial = 0;
    QString listingCommand; // LIST or MLSD, for a local failure mid-listing
    QString listingOf; // the folder listed, as the failure names it
    // The most bytes one listing takes (0: no bound), and those taken so far.
    qint64 listingLimit = DefaultListingLimit;
    qint64 listingBytes = 0;
    static constexpr qint64 DefaultListingLimit = qint64(1) << 30;
    QString sendCommand; // STOR or APPE, for a local failure mid-upload
    // Download blocks are read into this one buffer, at most this much a time.
    QByteArray receiveBuffer;
    static constexpr qint64 ReceiveBufferBytes = 8 * 1024 * 1024;
    // The local file of the running upload, 0 once closed. A file number is
    // closed once only: closed again, it could be another engine's by then.
    int uploadFile = 0;

    // The core runs a Session's jobs (not the control): an upload sends in
    // larger blocks and asks no PWD after it.
    bool jobMode = false;

    // A session's listing job: the listing is received here, in memory,
    // instead of into a file.
    QBuffer *listingBuffer = nullptr;

    // A session's get with what a listing told: the size that stands in for
    // SIZE (-1: none), whether MDTM is asked too, and the time it told.
    qint64 listedSize = -1;
    bool askTime = false;
    QDateTime toldTime;

    // A caller's device in place of the local file of a download or upload
    // (a job's QIODevice target or source); null: the path is opened.
    QIODevice *localDevice = nullptr;

    // Session::putStream: the upload reads its source as it goes, to the
    // source's end (streamEnded), with no size planned; streamWaiting while
    // the source has nothing to read yet (its readyRead sends the next block).
    bool streaming = false;
    QPointer<QIODevice> streamSource;
    bool streamEnded = false;
    bool streamWaiting = false;

    // A download into a device that keeps what it is given until its reader
    // takes it (bytesToWrite: a pipe to an upload, a process, a socket)
    // gives it at most this much beyond what it has passed on; the rest
    // waits in the data connection, holding the server back, until the
    // device writes some (deviceHold wakes the receiver then).
    static constexpr qint64 DeviceHoldBytes = 2 * 1024 * 1024;
    QMetaObject::Connection deviceHold;

    // ---- RateLimit's pacing ----
    QElapsedTimer paceClock; // since the transfer began
    qint64 pacedBytes = 0; // moved since then
    QTimer paceTimer; // wakes a transfer that waits for its share
    std::function<void()> paceResume;
};

} // namespace ferrow
