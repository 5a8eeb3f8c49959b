// SPDX-License-Identifier: Apache-2.0
#pragma once

// The logic of one FTP connection, beneath both faces: the engine control
// (engine.h) calls its blocking methods as they are, a Session (session.h)
// runs them as jobs. It links no GUI. What the methods do inside lives in one
// source per concern; this header is private to the libraries (not
// installed).

#include "ferrow/core/datarole.h"
#include "ferrow/core/export.h"
#include "ferrow/core/failurekind.h"

#include "host/timer.h"
#include "host/winsock.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <initializer_list>
#include <memory>

class QEvent;

namespace ferrow {

class DataConnection;
enum class DataLink;
struct SessionCorePrivate;
class engine;
class Session;
class Job;

// Every method is one blocking call that waits through host::PumpEvents (so
// inside a task it yields to the loop instead of nesting one); replies, sent
// commands and transfer progress are reported through the signals below,
// raised synchronously with the core's own variables as arguments.
//
// Failures are reported by results (False, or 0 for GetRemoteFileSize), by
// the last failure's code, text, kind and command kept here, and through
// LastErrorSink to whoever keeps a store (the control's per-user store). A
// core never writes the per-user settings itself. Time-outs are counted in
// ticks of Timer1 (250 ms).
class FERROW_CORE_EXPORT SessionCore : public QObject
{
    Q_OBJECT

public:
    explicit SessionCore(QObject *parent = nullptr);
    ~SessionCore() override;

    // The members that bear the control's names (Connect, GetFile, the
    // properties, ...) do what engine.h says of them: the control forwards
    // each call to the member of the same name here. Only what the core adds
    // is described below.

    bool Connect();
    bool Disconnect();

    QString RemoteHost() const { return m_RemoteHost; }
    void SetRemoteHost(const QString &value);
    qint32 RemotePort() const { return m_RemotePort; }
    void SetRemotePort(qint32 value);

    bool GetFile(
        QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode);
    bool PutFile(
        QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode);

    QVariant UserName() const { return m_UserName; }
    void SetUserName(const QVariant &value);
    QVariant Password() const { return m_Password; }
    void SetPassword(const QVariant &value);

    // The text of the last failure recorded by this core (empty after a
    // success that cleared it).
    QString LastText() const { return m_lastText; }
    // Each failure's code and text as recorded, for a store kept elsewhere.
    std::function<void(const QString &Code, const QString &Text)> LastErrorSink;
    // Runs an event handler body of the core's own sockets and timers; the
    // control reports what escapes it to its container. Unset: run as is.
    std::function<void(const std::function<void()> &)> Dispatcher;
    // The control connection is open and logged in as far as the core knows.
    bool IsConnected() const { return Connected; }

    bool KillFile(QString &RemoteDirectory, QString &RemoteFileName);

    qint16 TimeOut() const { return m_TimeOut; }
    void SetTimeOut(qint16 value);

    bool Execute(QString &CommandToSend, QString &Response);
    qint32 GetRemoteFileSize(QString &RemoteDirectory, QString &RemoteFileName);
    // GetRemoteFileSize in 64 bits: -1 for every failure (recorded as there).
    qint64 RemoteFileSize(QString &RemoteDirectory, QString &RemoteFileName);
    void Cancel();
    bool DirListing(QString &DirFileName);
    bool Rename(QString &RemoteDirectory, QString &OldFileName, QString &NewFileName);

    qint16 Utf8Names() const { return m_Utf8Names; }
    void SetUtf8Names(qint16 value);

    bool PassiveMode() const { return m_PassiveMode; }
    void SetPassiveMode(bool value);
    bool ReuseTransferType() const { return m_ReuseTransferType; }
    void SetReuseTransferType(bool value);
    bool ResumeTransfers() const { return m_ResumeTransfers; }
    void SetResumeTransfers(bool value);

    qint16 TlsMode() const { return m_TlsMode; }
    void SetTlsMode(qint16 value);
    QString TrustedCertificates() const { return m_TrustedCertificates; }
    void SetTrustedCertificates(const QString &value);
    bool IgnoreCertificateErrors() const { return m_IgnoreCertificateErrors; }
    void SetIgnoreCertificateErrors(bool value);
    QString GetTlsDetails();

    qint16 GetLastErrorKind();
    QString GetLastErrorCommand();

    bool MakeDirectory(QString &RemoteFolder);
    bool RemoveDirectory(QString &RemoteFolder);
    bool MachineListing(QString &RemoteFolder, QString &DirFileName);
    bool MachineEntry(QString &RemotePath, QString &Entry);
    QString Features();
    bool GetModificationTime(QString &RemotePath, QString &ModifiedTime);
    bool SetModificationTime(QString &RemotePath, QString &ModifiedTime);
    qint64 RateLimit() const { return m_RateLimit; }
    void SetRateLimit(qint64 value);
    bool GetFileRange(QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName,
        qint64 &Offset, qint64 &Length);

    // Closes the control and data connections at once (nothing is sent).
    void Terminate();
    // A face's call begins and ends: Cancel ends the waits in between.
    void BeginCall();
    void EndCall();

signals:
    // The control's events, raised with the core's own variables.
    void ReceiveProgress(qint32 BytesToGet, qint32 &BytesGot);
    void SendProgress(qint32 &BytesSent, qint32 &BytesTotal);
    // One complete server reply (all its lines, line ends included); a reply
    // over 1 MiB is raised in pieces of about that size, as they come.
    void ServerResponse(QString &Response);
    // A command and its argument, once the expected reply has arrived.
    void CommandSentToServer(QString &CommandSent);
    // Every line sent on the control connection (Sent true; a password shown
    // as "PASS ****") and every reply received (Sent false, all its lines),
    // in the order they crossed the wire.
    void WireLine(QString &Line, bool &Sent);
    // Beside ReceiveProgress and SendProgress: the same moments in 64 bits
    // (Total -1 when not known).
    void Progress(qint64 Done, qint64 Total);

protected:
    void customEvent(QEvent *event) override;

private:
    friend struct EngineTestAccess; // defined by test suites only
    friend class DataLinkContext;
    friend class engine;
    friend class Session;
    friend class Job;

    // Runs Handler through Dispatcher.
    void Dispatch(const std::function<void()> &Handler);

    // The rest of the private state (sessioncore_p.h).
    std::unique_ptr<SessionCorePrivate> d;

    // Constituent controls.
    host::Winsock Winsock;
    host::Timer Timer1;

    // Property stores.
    qint16 m_TimeOut = 0;
    QVariant m_UserName;
    QVariant m_Password;
    QString m_RemoteHost;
    qint32 m_RemotePort = 0;
    qint16 m_Utf8Names = 0;
    bool m_PassiveMode = false;
    bool m_ReuseTransferType = false;
    bool m_ResumeTransfers = false;
    qint16 m_TlsMode = 0;
    QString m_TrustedCertificates;
    bool m_IgnoreCertificateErrors = false;
    qint64 m_RateLimit = 0;

    // State shared by the methods and the event handlers.
    bool Connected = false;
    bool TimedOut = false;
    qint16 TimeoutTicks = 0;
    bool GreetingReceived = false;
    qint16 ReplyCode = 0;
    QString ReplyText;
    bool TransferDone = false;
    bool SendDone = false;
    qint16 DataSocketCount = 0;
    qint32 ChunkSize = 0;
    qint32 RemainderBytes = 0;
    qint64 ChunkCount = 0;
    qint64 SendPosition = 0;
    qint64 SendFileSize = 0;
    qint16 ChunkIndex = 0;
    bool Cancelled = false;

    // Values of single handlers.
    qint16 TickCount = 0;
    qint16 ReceiveFileNumber = 0;
    qint64 ReceiveFileSize = 0;
    qint64 ReceivedBytes = 0;
    bool RemainderSent = false;

    // Incremented on every reply delivered from the control connection.
    // Final replies are delivered at most one per host::PumpEvents() call:
    // bytes arriving on the control socket are cut into complete replies and
    // queued, and a posted event hands over the queued ones up to and with
    // the first final reply (2xx-5xx) not owed to an older command, the next
    // event posted while that one is being handled (Qt runs events posted
    // during a pass in the next pass). So a loop that calls PumpEvents once
    // per pass and then looks at ReplyCode, ReplyText or ReplySerial sees
    // every final reply, in order, and never skips one; preliminary replies
    // before it may pass in the same pass.
    quint32 ReplySerial = 0;

    // Last-error store, with the kind and the command of the failure beside
    // it (see FailureKind).
    void ClearLastError();
    void SaveLastError(const QString &Code, const QString &Text);
    // Code and Text into the store; Kind and the verb of Command (empty: not
    // tied to one command) for GetLastErrorKind and GetLastErrorCommand.
    void SetLastError(
        FailureKind Kind, qint16 Code, const QString &Text, const QString &Command = QString());
    // Kind and command only, for a failure reported otherwise: Execute's
    // response, a size of 0, an error thrown to the caller.
    void NoteFailure(FailureKind Kind, const QString &Command = QString());
    // Every public operation starts with nothing failed, and a success ends
    // it so (a failure it passed over, such as a refused PWD, is forgotten).
    void BeginOperation();
    bool Succeed();
    // ServerRefusal, or Login for the reply to USER or PASS.
    static FailureKind RefusalKind(const QString &Command);
    FailureKind m_lastErrorKind = FailureKind::None;
    QString m_lastErrorCommand;
    QString m_lastCode = QStringLiteral("0");
    QString m_lastText;
    bool RequireConnection(const QString &Operation);
    // Command cannot go out without a connection: false, with "<Command>
    // not sent: Not Connected." recorded (kind Network).
    bool RequireSession(const QString &Command);
    // A command line holding CR or LF would smuggle in a second command: true,
    // with 500 and the reason in the last-error store, when Command or
    // Argument holds one.
    bool RefuseLineBreak(const QString &Command, const QString &Argument);
    static bool HasLineBreak(const QString &text);

    // Every command line goes out through here; CR LF is added.
    void SendLine(const QString &line);
    // True, with 500 and the reason in the last-error store, when any of
    // Texts holds CR or LF; checked before a method sends anything at all.
    bool RefuseLineBreaks(const QString &Operation, std::initializer_list<const QString *> Texts);
    // Text as the server receives it, one character per byte: its UTF-8
    // bytes while UTF-8 is in use, the text itself otherwise.
    QString WireForm(const QString &text) const;
    // Mode 2, once logged in: FEAT, and OPTS UTF8 ON when UTF8 is listed.
    // False with the error recorded when the server does not answer FEAT.
    bool NegotiateUtf8();
    // FEAT once per connection, its feature lines kept in
    // SessionCorePrivate::features; false with the failure recorded when the
    // reply does not come. A refused FEAT is kept as no features.
    bool AskFeatures();
    // Feature (its first word, in any case) is among the kept features.
    bool HasFeature(const QString &Feature) const;
    // The start of MKD, RMD, MLST and MDTM: nothing failed yet, the checks
    // every remote command makes (an empty Path refused when FolderRequired),
    // then Command with Path, which must draw ExpectedCode.
    bool PathCommand(
        const QString &Command, QString &Path, qint16 ExpectedCode, bool FolderRequired);
    // Sends Command (and Argument) on the control connection and waits under
    // the time-out for its final reply, which must carry ExpectedCode (-1:
    // any code).
    bool SendCommand(const QString &Command, const QString &Argument, qint16 ExpectedCode);
    // SendCommand(Command, Argument, 200) for a TYPE command setting Type ('A'
    // or 'I'); with ReuseTransferType, true at once when the server accepted
    // Type last on this connection.
    bool SendTypeCommand(const QString &Command, const QString &Argument, QChar Type);
    enum class ReplyWait { Arrived, TimedOut, Closed, Cancelled };
    // Pumps until a reply newer than afterSerial arrives, TimedOut is set,
    // the control connection is gone with no reply left to deliver, or
    // Cancel ends a Connect that waits. Arms nothing: the caller prepares
    // the tick.
    ReplyWait WaitForReply(quint32 afterSerial);
    // A reply queued already is taken now (the posted delivery made void):
    // false when none is.
    bool TakeQueuedReply();
    // WaitForReply for Command's reply; false with the failure recorded (and
    // the reply left owed after a time-out).
    bool AwaitReply(const QString &Command, quint32 afterSerial);
    // Waits past preliminary (1xx) replies for Command's final reply.
    bool AwaitFinalReply(const QString &Command, quint32 afterSerial);
    // A wait for Command's reply ran out: the reply stays owed (see
    // SessionCorePrivate::owedReplies). Record is false for Execute, which
    // reports through its response text.
    void GiveUpOnReply(const QString &Command, bool Record);
    // A wait for a reply was cancelled: the reply stays owed.
    void OweCancelledReply();
    // Copies TimeOut into TimeoutTicks, restarts the tick count, clears
    // TimedOut and enables Timer1: every wait has the whole time-out.
    void ArmTimeout();
    // TimeOut as the text of a duration ("15 s").
    QString TimeOutText() const;

    // Data connections (dataconnection.h): one interface, a class per
    // strategy, chosen from PassiveMode at the start of each operation.
    // The transfer code asks for a data connection and does not know which
    // one runs.
    DataConnection &ChooseDataConnection();
    // Connect: nothing learnt of the last server holds.
    void ForgetDataConnections();
    // Loads the data socket tagged RoleTag and makes it ready for the
    // transfer command: listening and announced, or connecting. False with
    // the failure recorded (socket released); false with nothing recorded
    // when a Cancel released the socket meanwhile. Early: the connection is
    // only started, DataConnection::AwaitLink waits for it
    bool OpenDataConnection(const DataRole &Role, bool Early = false);
    // What the data socket is for, kept beside its tag (a new serial each time).
    void SetDataRole(const DataRole &Role);
    // Where the data connection stands, TLS included.
    DataLink DataLinkState();
    // The last error texts of a connection that failed, and of a server's
    // connection that never came; the kind of the first.
    QString DataLinkFailedText() const;
    QString DataLinkMissingText(const QString &Command) const;
    FailureKind DataLinkFailedKind() const;
    void LoadDataSocket(const QString &RoleTag);
    // LoadDataSocket, listening on the control connection's local address.
    void OpenDataSocket(const QString &RoleTag);
    QString PortArgument();
    bool SendPort();
    void ReleaseDataSocket();

    // TLS (tls.cpp). The control connection is secured by Connect; each data
    // connection starts client-role TLS once the transfer command's
    // preliminary reply has come and the connection is up, and counts as Up
    // only once encrypted. No byte of it is taken before that.
    host::TlsSettings TlsSettingsFor(const QByteArray &Session) const;
    // The handshake on the control connection, under the time-out. False
    // with the reason recorded (nothing recorded when Connect was cancelled).
    bool SecureControlConnection();
    // AUTH TLS, then SecureControlConnection.
    bool RequestExplicitTls();
    // PBSZ 0 and PROT P after the login; with TLS 1.3, waits for the
    // session ticket that data connections resume.
    bool ProtectDataConnections();
    // Called when the preliminary reply has come (AfterPreliminary) and when
    // the server's connection is accepted: starts TLS on the data connection
    // once both have happened.
    void BeginDataTls(bool AfterPreliminary);
    // Bytes of data element Index may be taken as transfer data.
    bool DataBytesReadable(int Index) const;
    // A transfer read to the close ended on a TCP close without TLS close:
    // true with the failure recorded.
    bool DataCutWithoutTlsClose(const QString &Command, bool Receiver);
    void OnSocketEncrypted(int index);
    void OnSessionTicket(int index);

    // Handlers of the constituent controls.
    void OnTimerTick();
    void OnSocketConnect(int index);
    void OnSocketDataArrival(int index, qint32 bytesTotal);
    void OnSocketSendComplete(int index);
    void OnSocketConnectionRequest(int index, qint32 requestId);
    void OnSocketClose(int index);
    void OnSocketError(int index, qint16 number, QString &description, qint32 scode,
        const QString &source, const QString &helpFile, qint32 helpContext, bool &cancelDisplay);
    // Takes one queued reply; true when it is not one a waiting loop must
    // see by itself (preliminary, owed, a fragment, a line without a code).
    bool DeliverNextReply();
    // The posted delivery: every queued reply up to the first that a waiting
    // loop must see, so that a server sending many replies at once is taken
    // in one pass instead of one per pass.
    void DeliverQueuedReplies();
    void PostDelivery();
    // Reads the control connection while the assembler has room.
    void ReadControlBytes();
    bool ApplyReply(const QByteArray &reply, bool Fragment);
    void ResetReplyStream();
    // Before a command goes out after a wait that left the channel in doubt:
    // NOOP, and its reply told apart from the owed ones. False when the
    // channel cannot be brought back in step: the connection is closed then.
    bool RestoreStep();
    // The line as bytes on the wire, CR LF added.
    void SendWire(const QString &line);

    // Transfers (download.cpp, upload.cpp, listings.cpp; what they share in
    // transfer.cpp).

    // SIZE, or the listing when SIZE gives none; AskedWith is set to the
    // command that answered ("SIZE" or "LIST"). SizeUnknown for a size told
    // unusably.
    qint64 LookupRemoteFileSize(const QString &RemoteFileName, QString &AskedWith);
    // GetFile, or GetFileRange when RangeLength is 0 or more.
    bool FetchFile(QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName,
        bool &AsciiMode, qint64 RangeOffset, qint64 RangeLength);
    // A range's arguments make sense; false with the failure recorded.
    bool AcceptRange(qint64 Offset, qint64 Length);
    // The range lies within the file's size; false with the failure recorded.
    // The download sent more than the file's size (End): what becomes of
    // the local file, and what the message adds about it.
    QString LongerTargetNote(const QString &Path, bool Range, qint64 Offset, qint64 End);
    bool RangeFits(
        const QString &RemoteFileName, bool SizeKnown, qint64 Size, qint64 Offset, qint64 Length);
    // Opens GetFile's local file under FileNumber; one holding bytes keeps
    // them until data comes (SessionCorePrivate::replaceOnData).
    void OpenDownloadTarget(int FileNumber, const QString &Path);
    // Receiver of download data on element 1 (tag "File Receiver").
    void ReceiveBlock(qint32 BytesBuffered);
    // Listing data on element 1 (tag "Lister").
    void ListingBranch(qint32 BytesBuffered);
    // A chunk of an upload has gone out on element Index (tag "File Sender").
    void SendCompleteStep(int Index);
    // RateLimit's pacing (ratelimit.cpp). BeginPacing starts the count of a
    // transfer; PacedShare is how many of up to Wanted bytes may move now (0:
    // none yet, and Resume runs on a timer once some may); PacedMoved counts
    // what moved.
    void BeginPacing();
    qint64 PacedShare(qint64 Wanted, const std::function<void()> &Resume);
    // Resume on the timer once the next share is due, whatever comes before
    // (bytes left in the socket raise no new arrival).
    void PaceLater(qint64 Wanted, const std::function<void()> &Resume);
    double PaceShareNow() const;
    void PacedMoved(qint64 Bytes);
    bool Pacing() const { return m_RateLimit > 0; }

    // LookupRemoteFileSize results that are not sizes.
    static constexpr qint64 NoSizeFound = -1; // missing, or no matching record
    static constexpr qint64 SizeQueryFailed = -2; // refused or timed out, error recorded
    static constexpr qint64 SizeUnknown = -3; // told unusably: read to the end
    // Unreadable: a 213 reply without a usable size (not digits, or more
    // than any file holds).
    enum class SizeAnswer { Missing, Found, Unknown, Failed, Unreadable };
    // TYPE I and SIZE; Found puts the size into Size.
    SizeAnswer QuerySize(const QString &RemoteFileName, qint64 &Size);
    // MDTM of a file a download fetches, its time into toldTime (left
    // invalid by a refusal or an unreadable answer, which fail nothing);
    // false only when no reply came, with the failure recorded.
    bool AskListedTime(const QString &RemoteFileName);
    // LIST (or Command, such as MLSD, with Argument) into the file Path;
    // false with the error recorded when it was refused, cancelled or never
    // connected.
    bool FetchListing(const QString &Path, const QString &Command = QStringLiteral("LIST"),
        const QString &Argument = QString());
    bool FetchListingOnce(const QString &Path, const QString &Command = QStringLiteral("LIST"),
        const QString &Argument = QString());
    // The size of Name from a listing fetched into a temporary file.
    qint64 ListedSize(const QString &Name, bool NinthField);

    // The transfer conversation: the command and its preliminary reply, the
    // data phase with every reply judged as it arrives, and the closing reply.
    bool SendTransferCommand(const QString &Command, const QString &Argument, bool RaiseSent);
    bool TakeTransferReply(const QString &Command);
    bool AwaitClosingReply(const QString &Command);
    // The transfer ends before its closing reply: that reply is owed.
    void AbandonClosingReply();
    enum class DataWait { Ended, Aborted, Refused, NoConnection, Stalled };
    DataWait AwaitIncomingData(const QString &Command, bool Receiver);
    void FinishUpload(int Index);

    // Opens the data connection tagged RoleTag(file number, Bytes) and tags
    // it again with FileNumber, the number the local file is then opened
    // under. False when it failed (socket released) or a Cancel released it.
    bool PrepareTransferSocket(DataRole::Kind Kind, qint64 Bytes, int &FileNumber);
    // Tags the data socket again with the number FreeFileNumber gives now;
    // the caller opens the local file under it before anything pumps.
    int RetagWithFreeFileNumber(qint64 Bytes);
    void CloseUploadFile();
    // The control connection can still carry a command: false once the
    // server closed it, or a wait out of step did.
    bool ControlConnectionUp();
    // The start of GetFile and PutFile: nothing failed yet; false with the
    // failure recorded when not connected or a name holds a line break.
    bool BeginTransfer(const QString &Operation, const QString &RemoteDirectory,
        const QString &RemoteFileName, const QString &LocalfileName);
    // A partial file in ASCII mode cannot be resumed: False, reason recorded.
    bool RefuseAsciiResume(const QString &Operation, const QString &FileName);
    // False, with the reason recorded: the file to resume (Which: "local file"
    // or "remote file") is longer than its source, so it is left alone.
    bool RefuseLongerTarget(const QString &Operation, const QString &Which, const QString &FileName,
        qint64 Has, qint64 Source);
};

} // namespace ferrow
