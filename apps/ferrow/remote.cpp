// SPDX-License-Identifier: Apache-2.0
// The client's calls on one session, each one job awaited in turn.
#include "remote.h"

#include "host/filetable.h"
#include "host/runtimeerror.h"

namespace cli {

Remote::Remote()
{
    // The engine's defaults: names one byte a character, active mode, the
    // anonymous user (the login sets its password, read only then).
    m_session.setNames(ferrow::Session::Names::Latin1);
    m_session.setPassive(false);
    m_session.setUser(QStringLiteral("anonymous"));
    connect(&m_session, &ferrow::Session::wireLine, this, &Remote::wireLine);
    // Jobs the tree library runs on the session count as the last one too.
    connect(&m_session, &ferrow::Session::finished, this,
        [this](ferrow::Job *job) { m_last = job->result(); });
}

Remote::~Remote() = default;

bool Remote::await(ferrow::Job *job, const std::function<void(const ferrow::Job &)> &read)
{
    m_running = job;
    connect(job, &ferrow::Job::progress, this, &Remote::progress);
    const bool ok = job->waitForFinished();
    m_last = job->result();
    m_running = nullptr;
    if (read)
        read(*job);
    delete job; // finished: nothing holds it any more
    raiseIfRaised();
    return ok;
}

void Remote::raiseIfRaised() const
{
    // The client tells a local file's failure with the file's name.
    if (m_last.raised)
        throw host::RuntimeError(m_last.code, m_last.text);
}

void Remote::Cancel()
{
    emit cancelAsked();
    if (m_running)
        m_running->abort();
}

bool Remote::Connect()
{
    return await(m_session.connectToHost());
}

bool Remote::Disconnect()
{
    return await(m_session.disconnectFromHost());
}

bool Remote::GetFile(QString &dir, QString &name, QString &local, bool &ascii)
{
    return await(
        m_resume ? m_session.resume(dir, name, local) : m_session.get(dir, name, local, ascii));
}

bool Remote::GetFileRange(
    QString &dir, QString &name, QString &local, qint64 &offset, qint64 &length)
{
    return await(m_session.getRange(dir, name, local, offset, length));
}

bool Remote::PutFile(QString &dir, QString &name, QString &local, bool &ascii)
{
    return await(
        m_resume ? m_session.resumePut(dir, name, local) : m_session.put(dir, name, local, ascii));
}

bool Remote::GetInto(const QString &dir, const QString &name, QIODevice *target, bool ascii)
{
    return await(
        m_resume ? m_session.resume(dir, name, target) : m_session.get(dir, name, target, ascii));
}

bool Remote::GetListedInto(const QString &dir, const QString &name, QIODevice *target, bool ascii,
    const ferrow::Session::Listed &listed, QDateTime &time)
{
    if (m_resume)
        return GetInto(dir, name, target, ascii);
    return await(m_session.get(dir, name, target, listed, ascii),
        [&](const ferrow::Job &job) { time = job.time(); });
}

bool Remote::GetRangeInto(
    const QString &dir, const QString &name, QIODevice *target, qint64 offset, qint64 length)
{
    return await(m_session.getRange(dir, name, target, offset, length));
}

bool Remote::PutFrom(const QString &dir, const QString &name, QIODevice *source, bool ascii)
{
    return await(m_resume ? m_session.resumePut(dir, name, source)
                          : m_session.put(dir, name, source, ascii));
}

qint64 Remote::RemoteFileSize(QString &dir, QString &name)
{
    qint64 size = -1;
    const bool ok
        = await(m_session.size(dir, name), [&](const ferrow::Job &job) { size = job.size(); });
    return ok ? size : -1;
}

bool Remote::KillFile(QString &dir, QString &name)
{
    return await(m_session.remove(dir, name));
}

bool Remote::Rename(QString &dir, QString &from, QString &to)
{
    return await(m_session.rename(dir, from, to));
}

bool Remote::MakeDirectory(QString &folder)
{
    return await(m_session.makeDirectory(folder));
}

bool Remote::RemoveDirectory(QString &folder)
{
    return await(m_session.removeDirectory(folder));
}

// The listing is saved through the file table, as the engine saved it: the
// target is opened (made, emptied) before anything is sent, and a target
// that cannot be opened is raised as a run-time error naming it.
bool Remote::listInto(ferrow::Job *(ferrow::Session::*start)(const QString &),
    const QString &folder, const QString &path)
{
    const int number = host::FreeFileNumber();
    host::OpenForOutput(number, path);
    bool ok = false;
    try {
        QByteArray bytes;
        ok = await(
            (m_session.*start)(folder), [&](const ferrow::Job &job) { bytes = job.listing(); });
        if (ok)
            host::WriteText(number, bytes);
    } catch (...) {
        try {
            host::CloseFile(number);
        } catch (...) {
            // The first failure is the one to tell.
        }
        throw;
    }
    host::CloseFile(number); // a write the system refused at the end is raised
    return ok;
}

bool Remote::Listing(const QString &folder, bool machine, QByteArray &bytes)
{
    return await(machine ? m_session.machineList(folder) : m_session.listFolder(folder),
        [&](const ferrow::Job &job) { bytes = job.listing(); });
}

bool Remote::DirListing(QString &path)
{
    return listInto(&ferrow::Session::listFolder, QString(), path);
}

bool Remote::MachineListing(QString &folder, QString &path)
{
    return listInto(&ferrow::Session::machineList, folder, path);
}

bool Remote::GetModificationTime(QString &path, QString &time)
{
    return await(
        m_session.modificationTime(path), [&](const ferrow::Job &job) { time = job.text(); });
}

bool Remote::SetModificationTime(QString &path, QString &time)
{
    const QDateTime utc = QDateTime::fromString(time, QStringLiteral("yyyyMMddHHmmss"));
    if (!utc.isValid()) {
        m_last = ferrow::Result();
        m_last.kind = ferrow::FailureKind::InvalidArgument;
        m_last.code = 500;
        m_last.text = QStringLiteral("Not a time: ") + time;
        return false;
    }
    return await(m_session.setModificationTime(path, QDateTime(utc.date(), utc.time(), Qt::UTC)));
}

QString Remote::Features()
{
    QString text;
    await(m_session.features(), [&](const ferrow::Job &job) { text = job.text(); });
    return text;
}

bool Remote::Execute(QString &command, QString &response)
{
    return await(m_session.raw(command), [&](const ferrow::Job &job) { response = job.text(); });
}

} // namespace cli
