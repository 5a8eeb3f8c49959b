// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client's calls on one ferrow::Session: each is one job, awaited in
// turn (the client is a sequence of steps), with the last job's result kept
// for the messages. Named as the operations of the engine they replace, so
// that each sub-command still reads top to bottom.

#include "ferrow/core/failurekind.h"
#include "ferrow/core/job.h"
#include "ferrow/core/session.h"

#include <QIODevice>
#include <QObject>
#include <QString>
#include <functional>

namespace cli {

class Remote : public QObject
{
    Q_OBJECT
public:
    Remote();
    ~Remote() override;

    ferrow::Session &session() { return m_session; }

    // Settings, read when the connection is opened or a job starts.
    void SetRemoteHost(const QString &host) { m_session.setHost(host); }
    void SetRemotePort(qint32 port) { m_session.setPort(quint16(port)); }
    void SetUserName(const QString &user) { m_session.setUser(user); }
    void SetPassword(const QString &password) { m_session.setPassword(password); }
    // Each wait's time-out.
    void SetTimeoutMs(int ms) { m_session.setTimeout(ms); }
    void SetPassiveMode(bool passive) { m_session.setPassive(passive); }
    void SetReuseTransferType(bool reuse) { m_session.setReuseTransferType(reuse); }
    void SetTlsMode(qint16 mode) { m_session.setTls(ferrow::Session::Tls(mode)); }
    void SetTrustedCertificates(const QString &path) { m_session.setTrustedCertificates(path); }
    void SetIgnoreCertificateErrors(bool ignore) { m_session.setIgnoreCertificateErrors(ignore); }
    void SetRateLimit(qint64 bytesPerSecond) { m_session.setRateLimit(bytesPerSecond); }
    // The next GetFile or PutFile continues a partial file.
    void SetResumeTransfers(bool resume) { m_resume = resume; }

    bool Connect();
    bool Disconnect();
    bool GetFile(QString &dir, QString &name, QString &local, bool &ascii);
    bool GetFileRange(QString &dir, QString &name, QString &local, qint64 &offset, qint64 &length);
    bool PutFile(QString &dir, QString &name, QString &local, bool &ascii);
    // The same on files the client opened itself (without following links):
    // target and source are open devices that can seek, and the caller's.
    // With SetResumeTransfers, GetInto continues target from its size and
    // PutFrom sends what the remote file lacks.
    bool GetInto(const QString &dir, const QString &name, QIODevice *target, bool ascii);
    bool GetRangeInto(
        const QString &dir, const QString &name, QIODevice *target, qint64 offset, qint64 length);
    bool PutFrom(const QString &dir, const QString &name, QIODevice *source, bool ascii);
    // GetInto with what a walk told of the file (not when resuming): no SIZE
    // when it told the size; time is what MDTM told when it was asked.
    bool GetListedInto(const QString &dir, const QString &name, QIODevice *target, bool ascii,
        const ferrow::Session::Listed &listed, QDateTime &time);
    // The 64-bit size; -1 when it failed.
    qint64 RemoteFileSize(QString &dir, QString &name);
    bool KillFile(QString &dir, QString &name);
    bool Rename(QString &dir, QString &from, QString &to);
    bool MakeDirectory(QString &folder);
    bool RemoveDirectory(QString &folder);
    // The listing, as the server sent it, into the file at path.
    bool DirListing(QString &path);
    bool MachineListing(QString &folder, QString &path);
    // The listing's bytes in memory: LIST of folder (a CWD to it first), or
    // with machine MLSD of it.
    bool Listing(const QString &folder, bool machine, QByteArray &bytes);
    bool GetModificationTime(QString &path, QString &time);
    bool SetModificationTime(QString &path, QString &time);
    QString Features();
    // One raw command; response is its first reply, or "500 ..." saying why
    // none came.
    bool Execute(QString &command, QString &response);
    // Ends the job that runs (from a signal handler of the client's own).
    void Cancel();
    QString GetTlsDetails() const { return m_session.tlsDetails(); }

    // The last job's failure.
    const ferrow::Result &last() const { return m_last; }
    QString GetLastErrorCode() const { return QString::number(m_last.code); }
    QString GetLastErrorString() const { return m_last.text; }
    qint16 GetLastErrorKind() const { return qint16(m_last.kind); }
    QString GetLastErrorCommand() const { return m_last.command; }

signals:
    void progress(qint64 done, qint64 total);
    // Cancel was called: a wait of the client's own (not a job) ends too.
    void cancelAsked();
    void wireLine(const QString &line, bool sent);

private:
    // Waits for job (Cancel reaches it, its progress is relayed), keeps its
    // result as the last one, lets read take its values before it goes, and
    // raises again a failure the engine raises as a run-time error.
    bool await(ferrow::Job *job, const std::function<void(const ferrow::Job &)> &read = {});
    // A failure the engine raised as a run-time error is raised again.
    void raiseIfRaised() const;
    bool listInto(ferrow::Job *(ferrow::Session::*start)(const QString &), const QString &folder,
        const QString &path);

    ferrow::Session m_session;
    ferrow::Job *m_running = nullptr;
    ferrow::Result m_last;
    bool m_resume = false;
};

} // namespace cli
