// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine control, the library's public interface: an FTP client driven
// by blocking methods, with the kind of each failure beside the last-error
// store. It is a face: every method forwards to the core beneath it
// (ferrow/core, which links no GUI); a program without widgets uses
// ferrow::Session (ferrow/core/session.h) instead.

#include "ferrow/core/failurekind.h"
#include "ferrow/export.h"

#include "forms/control.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <initializer_list>
#include <memory>

class QEvent;
class QPaintEvent;

namespace ferrow {

struct EnginePrivate;
class SessionCore;

// FailureKind (what kind of failure the last recorded one was) is in
// ferrow/core/failurekind.h.

// The FTP client control. Every method is one blocking call that pumps the
// host's event loop while it waits; replies, sent commands and transfer
// progress are reported through the signals below, which are raised
// synchronously (connect them with direct connections: the by-reference
// arguments are the control's own variables).
//
// Failures are reported by results (False, or 0 for GetRemoteFileSize) and by
// the per-user last-error store, read with GetLastErrorCode and
// GetLastErrorString. Time-outs are counted in ticks of Timer1 (250 ms).
class FERROW_EXPORT engine : public host::Control
{
    Q_OBJECT
    Q_PROPERTY(QString RemoteHost READ RemoteHost WRITE SetRemoteHost)
    Q_PROPERTY(qint32 RemotePort READ RemotePort WRITE SetRemotePort)
    Q_PROPERTY(qint32 LastErrorCode READ LastErrorCode WRITE SetLastErrorCode)
    Q_PROPERTY(QString LastErrorDesc READ LastErrorDesc WRITE SetLastErrorDesc)
    Q_PROPERTY(QVariant UserName READ UserName WRITE SetUserName)
    Q_PROPERTY(QVariant Password READ Password WRITE SetPassword)
    Q_PROPERTY(qint16 TimeOut READ TimeOut WRITE SetTimeOut)
    Q_PROPERTY(qint16 Utf8Names READ Utf8Names WRITE SetUtf8Names)
    Q_PROPERTY(bool PassiveMode READ PassiveMode WRITE SetPassiveMode)
    Q_PROPERTY(bool ReuseTransferType READ ReuseTransferType WRITE SetReuseTransferType)
    Q_PROPERTY(bool ResumeTransfers READ ResumeTransfers WRITE SetResumeTransfers)
    Q_PROPERTY(qint16 TlsMode READ TlsMode WRITE SetTlsMode)
    Q_PROPERTY(QString TrustedCertificates READ TrustedCertificates WRITE SetTrustedCertificates)
    Q_PROPERTY(
        bool IgnoreCertificateErrors READ IgnoreCertificateErrors WRITE SetIgnoreCertificateErrors)
    Q_PROPERTY(qint64 RateLimit READ RateLimit WRITE SetRateLimit)

public:
    explicit engine(QWidget *parent = nullptr);
    ~engine() override;

    // Opens the control connection to RemoteHost:RemotePort and logs in with
    // UserName and Password. False when already connected, when the
    // connection or greeting does not come in time, or when the login fails.
    Q_INVOKABLE bool Connect();
    // Sends QUIT (not awaited) and closes the control connection. Always True.
    Q_INVOKABLE bool Disconnect();

    QString RemoteHost() const;
    void SetRemoteHost(const QString &value);
    qint32 RemotePort() const;
    void SetRemotePort(qint32 value);

    // Downloads RemoteDirectory/RemoteFileName into LocalfileName.
    Q_INVOKABLE bool GetFile(
        QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode);
    // Uploads LocalfileName as RemoteDirectory/RemoteFileName.
    Q_INVOKABLE bool PutFile(
        QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode);

    // Design-time values only: setting them while the host runs raises
    // run-time error 382. Failures are read with GetLastErrorCode instead.
    qint32 LastErrorCode() const;
    void SetLastErrorCode(qint32 value);
    QString LastErrorDesc() const;
    void SetLastErrorDesc(const QString &value);

    QVariant UserName() const;
    void SetUserName(const QVariant &value);
    QVariant Password() const;
    void SetPassword(const QVariant &value);

    // Code and text of the last failure from the per-user store; empty text
    // when nothing was ever stored.
    Q_INVOKABLE QString GetLastErrorCode();
    Q_INVOKABLE QString GetLastErrorString();

    // Deletes RemoteDirectory/RemoteFileName on the server.
    Q_INVOKABLE bool KillFile(QString &RemoteDirectory, QString &RemoteFileName);

    // Ticks of 250 ms that a wait for a reply may take.
    qint16 TimeOut() const;
    void SetTimeOut(qint16 value);

    // Sends one raw command and hands back the first reply whole in Response
    // (or a text starting with "500" saying why nothing came). The reply code
    // is not judged.
    Q_INVOKABLE bool Execute(QString &CommandToSend, QString &Response);
    Q_INVOKABLE qint32 GetRemoteFileSize(QString &RemoteDirectory, QString &RemoteFileName);
    // Ends the running call in whatever phase it is (waiting for a reply,
    // opening the data connection, the TLS handshake, the data); the waiting
    // method returns False, kind Cancelled. The control connection is left
    // in step (a reply still owed is skipped when it comes) or closed.
    Q_INVOKABLE void Cancel();
    // Saves the listing of the current remote directory into DirFileName.
    Q_INVOKABLE bool DirListing(QString &DirFileName);
    Q_INVOKABLE bool Rename(QString &RemoteDirectory, QString &OldFileName, QString &NewFileName);

    // How commands, their arguments and replies become bytes, read by
    // Connect: 0 one byte per character (the default); 1 UTF-8 always, a
    // reply that is not valid UTF-8 being taken one byte per character;
    // 2 automatic: after login FEAT is asked once, and when the server lists
    // UTF8, OPTS UTF8 ON is sent and UTF-8 used from then on, otherwise one
    // byte per character. Other values count as 0.
    qint16 Utf8Names() const;
    void SetUtf8Names(qint16 value);

    // How data connections are made. False (the default): the server
    // connects back to a port this control listens on (PORT, or EPRT on an
    // IPv6 control connection). True: this control connects to the server,
    // asking with EPSV first and with PASV once EPSV is refused with 500,
    // 501 or 502 (remembered until the next Connect; an IPv6 connection uses
    // EPSV only). The connection always goes to the control connection's
    // peer at the port of the reply, never to an address a PASV reply names.
    bool PassiveMode() const;
    void SetPassiveMode(bool value);
    // False (the default): every transfer, listing and size query sends its
    // TYPE command. True: TYPE is sent only when the type differs from the
    // one the server last accepted on this connection; a new connection, a
    // refused TYPE, or a raw TYPE sent through Execute forgets it. Nothing is
    // raised for a TYPE that is not sent.
    bool ReuseTransferType() const;
    void SetReuseTransferType(bool value);
    // False (the default): GetFile and PutFile write the whole file anew.
    // True: a transfer continues a partial file. GetFile into a local file
    // shorter than the remote one sends REST with the local length and
    // appends (ReceiveProgress counts the bytes already there); PutFile to a
    // remote file shorter than the local one asks SIZE and sends the rest
    // with APPE. A file already as long as the other side is complete: the
    // call is True and nothing moves. A file longer than the other side, a
    // refused REST, a server that does not tell the remote size, and a
    // partial file in ASCII mode (line-end conversion changes the offsets)
    // end the call False with the reason recorded; nothing is overwritten.
    bool ResumeTransfers() const;
    void SetResumeTransfers(bool value);

    // FTP over TLS, read by Connect: 0 none (the default); 1 explicit: after
    // the greeting AUTH TLS, the handshake, then the login, PBSZ 0 and PROT P;
    // 2 implicit: the handshake right after connecting (usually port 990),
    // then the same. With 1 or 2 nothing is ever sent in the clear: a refused
    // AUTH TLS or PROT P, or a failed handshake, ends Connect with False.
    // Every data connection is then encrypted too, resuming the control
    // connection's session. Other values make Connect fail.
    qint16 TlsMode() const;
    void SetTlsMode(qint16 value);
    // A PEM file of certificates trusted in addition to the system's roots
    // (a private server's own certificate, or its authority). Empty: the
    // system's roots only.
    QString TrustedCertificates() const;
    void SetTrustedCertificates(const QString &value);
    // True: a server certificate that fails verification (untrusted, expired,
    // for another name) is accepted. False (the default): Connect fails with
    // the reason and the certificate's SHA-256 fingerprint.
    bool IgnoreCertificateErrors() const;
    void SetIgnoreCertificateErrors(bool value);
    // What TLS the connection uses: a line for the control connection
    // (protocol, cipher, the server certificate's subject and SHA-256
    // fingerprint, any verification failure that was ignored) and, once a
    // data connection was secured, a line for the last one. Empty without TLS.
    Q_INVOKABLE QString GetTlsDetails();

    // The kind of the last failure this control recorded (a FailureKind
    // value); 0 when the last operation succeeded. Beside the code and text
    // of the last-error store, which stay as they are.
    Q_INVOKABLE qint16 GetLastErrorKind();
    // The FTP command whose reply or wait the last failure was ("REST",
    // "SIZE", "PASS", ...); empty when it was not tied to one command.
    Q_INVOKABLE QString GetLastErrorCommand();

    // Makes the folder RemoteFolder (MKD): a path relative to the login
    // folder or absolute, sent as it is (no CWD before it). True on the
    // server's 257; otherwise False with the reply's code and "MKD command
    // failed." in the store (kind ServerRefusal; a folder that exists already
    // is refused too, usually with 550).
    Q_INVOKABLE bool MakeDirectory(QString &RemoteFolder);
    // Removes the empty folder RemoteFolder (RMD), sent as MakeDirectory
    // sends its path; True on 250, otherwise as MakeDirectory.
    Q_INVOKABLE bool RemoveDirectory(QString &RemoteFolder);
    // Saves the machine listing (MLSD) of RemoteFolder, sent as it is (empty:
    // the current remote directory), into DirFileName as the server sent it,
    // one entry a line (ParseMachineEntry in listingformats.h reads them).
    // The data connection, TLS and failures are DirListing's; a server
    // without MLSD refuses it (kind ServerRefusal, its code in the store).
    Q_INVOKABLE bool MachineListing(QString &RemoteFolder, QString &DirFileName);
    // The facts of one entry (MLST RemotePath): Entry gets the entry line of
    // the 250 reply, without its leading blank and line end
    // ("type=file;size=5;modify=20240102030405; name"). False for a refusal
    // (ServerRefusal) or a 250 reply without an entry line (Protocol, 500).
    Q_INVOKABLE bool MachineEntry(QString &RemotePath, QString &Entry);
    // The server's features (FEAT): its feature lines without their leading
    // blanks ("MLST type*;size*;modify*;", "MFMT", "UTF8", "REST STREAM"),
    // joined by LF. Asked once per connection and kept (with Utf8Names 2 the
    // login's FEAT is the one); empty when the server refuses FEAT. Empty,
    // with the failure recorded and nothing kept, when not connected or the
    // reply does not come.
    Q_INVOKABLE QString Features();
    // MDTM: ModifiedTime gets RemotePath's modification time in UTC, to the
    // second, as "YYYYMMDDHHMMSS". False for a refusal (ServerRefusal, the
    // reply's code, "MDTM command failed.") or a 213 reply without a usable
    // time (Protocol, 500).
    Q_INVOKABLE bool GetModificationTime(QString &RemotePath, QString &ModifiedTime);
    // MFMT: sets RemotePath's modification time to ModifiedTime
    // ("YYYYMMDDHHMMSS" in UTC), only when Features lists MFMT; otherwise
    // False with 502 and the reason, kind ServerRefusal, and no MFMT sent. A
    // time that is not of that form is refused before anything is sent
    // (InvalidArgument). True on the server's 213.
    Q_INVOKABLE bool SetModificationTime(QString &RemotePath, QString &ModifiedTime);
    // The most bytes per second one transfer moves (a download or an upload
    // alike, the data connection's bytes); 0, the default, sets no limit. The
    // transfer is paced by timers on the event loop: it waits for its next
    // share, never in a loop that spins.
    qint64 RateLimit() const;
    void SetRateLimit(qint64 value);
    // Downloads the bytes [Offset, Offset + Length) of RemoteDirectory/
    // RemoteFileName into LocalfileName at the same offset, in binary mode:
    // SIZE, TYPE I, REST Offset (none at 0) and RETR; once Length bytes have come
    // the data connection is closed, and the server's closing reply to that
    // (426, or 226 when it had sent everything) ends the call True, so the
    // control connection stays in step. The rest of the local file is left as
    // it is (a missing file is created). False, with nothing sent after SIZE,
    // when the server tells no usable size or the range runs past it (kind
    // InvalidArgument, as for Length 0 or a negative Offset); a refused REST
    // is a ServerRefusal of REST; a connection cut before the end fails as in
    // GetFile, the bytes received kept. ReceiveProgress is raised as for a
    // GetFile of the range's bytes alone: BytesToGet is Length, BytesGot the
    // bytes of the range received and written so far.
    // TLS and passive mode as for GetFile; ResumeTransfers is not read.
    Q_INVOKABLE bool GetFileRange(QString &RemoteDirectory, QString &RemoteFileName,
        QString &LocalfileName, qint64 &Offset, qint64 &Length);

    // Container life cycle.
    void InitProperties() override;
    void ReadProperties(host::PropertyBag &bag) override;
    void WriteProperties(host::PropertyBag &bag) override;
    void Terminate() override;

    QSize sizeHint() const override;

signals:
    // Declared for hosts; never raised.
    void Error();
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

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend struct EngineTestAccess; // defined by test suites only

    // The core the members forward to, the design-time properties, and the
    // state of the call that runs (engine.cpp).
    std::unique_ptr<EnginePrivate> d;
    SessionCore &core() const;
    // The start of every method that waits: false, with the refusal
    // recorded, while another one runs; EndCall after it, which deletes
    // what was to be deleted meanwhile.
    bool BeginCall(const QString &Method);
    void EndCall();
    struct CallScope;
    void RequireDesignTime() const;
};

} // namespace ferrow
