// SPDX-License-Identifier: Apache-2.0
#pragma once

// ferrow::Session: one FTP control connection as a QObject of Qt Core, for
// programs of any kind (a console tool, a service, a worker thread). Each
// operation returns a Job (job.h) that reports its progress and its result.

#include "ferrow/core/export.h"
#include "ferrow/core/job.h"

#include <QDateTime>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <memory>

class QIODevice;

namespace ferrow {

class SessionCore;

// A session lives in the thread that made it (or that it was moved to while
// idle); that thread must run an event loop. Its jobs run one after another
// in the order they were made, each without blocking the thread: a job's
// waits hand back to the event loop. Two sessions in two threads run at
// once. A session reads no per-user settings and writes none.
//
// Settings are read by connectToHost (the host, the login, TLS) or by each
// job when it starts (passive mode, rate limit, time-out). Remote folders and
// names are sent as given; a folder may be empty (the current one).
class FERROW_CORE_EXPORT Session : public QObject
{
    Q_OBJECT
public:
    enum class State { Unconnected, Connected };
    Q_ENUM(State)
    enum class Tls { None = 0, Explicit = 1, Implicit = 2 };
    Q_ENUM(Tls)
    // How names become bytes: Latin1 one byte per character; Utf8 always;
    // Auto UTF-8 when FEAT lists UTF8 (OPTS UTF8 ON is sent then).
    enum class Names { Latin1 = 0, Utf8 = 1, Auto = 2 };
    Q_ENUM(Names)
    enum class TlsVersion { Tls12 = 0, Tls13 = 1 };
    Q_ENUM(TlsVersion)
    // What a listing told of a file that get() fetches: its size in bytes
    // (-1: not told), and whether the job asks its modification time too.
    struct Listed
    {
        qint64 size = -1;
        bool askTime = false;
    };

    explicit Session(QObject *parent = nullptr);
    // Aborts the running job; a job still queued never starts.
    ~Session() override;

    void setHost(const QString &host);
    QString host() const;
    void setPort(quint16 port); // 21 unless set
    quint16 port() const;
    void setUser(const QString &user); // "anonymous" unless set
    QString user() const;
    void setPassword(const QString &password);
    // The most a wait for a reply, a connection or a handshake takes, in
    // milliseconds (counted in steps of 250 ms); 15,000 unless set.
    void setTimeout(int milliseconds);
    int timeout() const;
    void setPassive(bool passive); // true unless set
    bool passive() const;
    void setTls(Tls tls);
    Tls tls() const;
    // A PEM file of certificates trusted besides the system's roots.
    void setTrustedCertificates(const QString &pemPath);
    // Accepts a server certificate that fails verification (the result's
    // tlsDetails() still names the failure). Off unless set.
    void setIgnoreCertificateErrors(bool ignore);
    void setNames(Names names); // Auto unless set
    // The most bytes per second one transfer moves; 0 (the default) no limit.
    void setRateLimit(qint64 bytesPerSecond);
    // The most bytes one listing (LIST or MLSD data) may take; a longer one
    // fails its job. 1 GiB unless set; 0 sets no bound.
    void setListingLimit(qint64 bytes);
    qint64 listingLimit() const;
    // TYPE only when it changes. Off unless set.
    void setReuseTransferType(bool reuse);
    // The one server certificate to accept on every connection (control and
    // data): its SHA-256 fingerprint as hex, colons allowed. It is trusted
    // whether or not it verifies, and any other certificate is refused.
    // False (and nothing changed) when the text is no SHA-256 fingerprint;
    // an empty text pins none.
    bool setPinnedCertificate(const QString &sha256);
    // A client certificate (PEM; its chain may follow it) and its key (PEM;
    // empty: in the certificate's file), for servers that ask for one.
    void setClientCertificate(const QString &certificatePath, const QString &keyPath = {});
    // The oldest TLS version accepted; Tls12 unless set.
    void setMinimumTlsVersion(TlsVersion version);
    // The proxy the control connection and the passive data connections go
    // through: QNetworkProxy::Socks5Proxy, or HttpProxy (a CONNECT tunnel),
    // with the proxy's user and password when it wants them. A host name is
    // sent to the proxy as it is when the proxy has HostNameLookupCapability
    // (socks5h, HTTP), else looked up here first. Active mode cannot work
    // through a proxy: its transfers fail before PORT or EPRT is sent.
    // NoProxy (the default) connects directly, whatever the application's
    // proxy; any other type fails connectToHost.
    void setProxy(const QNetworkProxy &proxy);
    QNetworkProxy proxy() const;

    State state() const;
    bool isConnected() const { return state() == State::Connected; }
    // The TLS of the control connection and of the last data connection.
    QString tlsDetails() const;
    // Names and paths go out as UTF-8 on this connection (Names::Utf8, or
    // Names::Auto with a server that lists UTF8), read once it is connected;
    // otherwise one byte per character.
    bool usesUtf8Names() const;
    // The server's certificate of the control connection's last handshake,
    // also of one that failed verification: its subject ("CN=..., O=...")
    // and SHA-256 fingerprint (upper-case hex pairs separated by colons);
    // empty before a handshake.
    QString peerCertificateSubject() const;
    QString peerCertificateFingerprint() const;
    // Jobs not yet finished, the running one first.
    QList<Job *> jobs() const;

    Job *connectToHost();
    // QUIT (not awaited) and the connection closed.
    Job *disconnectFromHost();
    // Downloads folder/name into localPath (created or replaced; the old bytes
    // stay until data comes) or into target, an open device that is written
    // where it stands. ascii: TYPE A, line ends as the server sends them.
    Job *get(
        const QString &folder, const QString &name, const QString &localPath, bool ascii = false);
    Job *get(const QString &folder, const QString &name, QIODevice *target, bool ascii = false);
    // The same with what a listing told. With listed.size, no SIZE is sent:
    // RETR must deliver exactly that many bytes, else the job fails as a
    // short or long download does. With listed.askTime (and a size), MDTM
    // is asked while the data connection is made; Job::time() is its answer
    // (invalid when the server tells none, which does not fail the job).
    Job *get(const QString &folder, const QString &name, const QString &localPath,
        const Listed &listed, bool ascii);
    Job *get(const QString &folder, const QString &name, QIODevice *target, const Listed &listed,
        bool ascii);
    // Continues localPath from its length (REST); one as long as the remote
    // file is complete already; one longer is refused.
    Job *resume(const QString &folder, const QString &name, const QString &localPath);
    // Continues target (an open device that can seek) from its size.
    Job *resume(const QString &folder, const QString &name, QIODevice *target);
    // The bytes [offset, offset + length) into localPath at the same offset.
    Job *getRange(const QString &folder, const QString &name, const QString &localPath,
        qint64 offset, qint64 length);
    // The same range into target (an open device that can seek) at offset.
    Job *getRange(const QString &folder, const QString &name, QIODevice *target, qint64 offset,
        qint64 length);
    // Uploads localPath, or source (an open device, read from its start; one
    // that cannot seek, such as a pipe, is read to its end first into a
    // temporary file), as folder/name.
    Job *put(
        const QString &folder, const QString &name, const QString &localPath, bool ascii = false);
    Job *put(const QString &folder, const QString &name, QIODevice *source, bool ascii = false);
    // Uploads source (an open device, read from where it stands) as
    // folder/name while it is read: no temporary file, no size known
    // beforehand. A sequential device ends with readChannelFinished, one
    // that can seek at its end; a read that fails, or the device closing
    // before its end, fails the job. progress(sent, -1) after each block.
    Job *putStream(
        const QString &folder, const QString &name, QIODevice *source, bool ascii = false);
    // Sends what the remote file lacks (APPE from its SIZE).
    Job *resumePut(const QString &folder, const QString &name, const QString &localPath);
    // The same from source (an open device that can seek).
    Job *resumePut(const QString &folder, const QString &name, QIODevice *source);
    // SIZE (or the listing when SIZE tells none): Job::size(), 64 bits.
    Job *size(const QString &folder, const QString &name);
    Job *remove(const QString &folder, const QString &name);
    Job *rename(const QString &folder, const QString &from, const QString &to);
    Job *makeDirectory(const QString &path);
    Job *removeDirectory(const QString &path);
    // LIST of the current folder: Job::entries() and Job::listing().
    Job *list();
    // LIST of folder: a CWD to it first when it is not empty (LIST's own
    // argument is taken as ls options by some servers), so the session stays
    // in that folder afterwards.
    Job *listFolder(const QString &folder);
    // MLSD of folder (empty: the current one).
    Job *machineList(const QString &folder);
    Job *machineEntry(const QString &path);
    Job *features();
    Job *modificationTime(const QString &path);
    Job *setModificationTime(const QString &path, const QDateTime &utc);
    // One raw command; Job::text() is its first reply, whatever its code.
    Job *raw(const QString &command);

signals:
    void stateChanged(ferrow::Session::State state);
    // Every line of every job, as Job::wireLine.
    void wireLine(const QString &line, bool sent);
    // After each job's own finished signal.
    void finished(ferrow::Job *job);

private:
    friend class Job;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace ferrow
