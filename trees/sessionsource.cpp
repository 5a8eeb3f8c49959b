// SPDX-License-Identifier: Apache-2.0
// A remote walk's listings through one logged-in session: each listing,
// feature question and time is one job, awaited in turn.
#include "trees.h"

#include "ferrow/core/session.h"

namespace trees {

namespace {

// Path bytes as the text that goes out as those bytes on this connection.
QString wire(const ferrow::Session &session, const QByteArray &bytes)
{
    return session.usesUtf8Names() ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

} // namespace

SessionSource::SessionSource(ferrow::Session &session, const QString &root)
    : m_session(session)
    , m_root(root)
{ }

void SessionSource::readFeatures()
{
    if (m_featuresRead)
        return;
    m_featuresRead = true;
    // One feature a line: "MLST type*;size*;modify*;", "MFMT".
    ferrow::Job *job = m_session.features();
    job->waitForFinished();
    const QString features = job->text();
    delete job; // finished: nothing holds it any more
    for (const QString &line : features.split(QLatin1Char('\n'))) {
        const QString name = line.trimmed().section(QLatin1Char(' '), 0, 0).toUpper();
        if (name == QLatin1String("MLST"))
            m_mlst = true;
        else if (name == QLatin1String("MFMT"))
            m_mfmt = true;
    }
}

bool SessionSource::canSetTime()
{
    readFeatures();
    return m_mfmt;
}

bool SessionSource::machineListing()
{
    readFeatures();
    return m_mlst;
}

QString SessionSource::remotePath(const QByteArray &path) const
{
    if (path.isEmpty())
        return m_root;
    return m_root.endsWith(QLatin1Char('/')) ? m_root + wire(m_session, path)
                                             : m_root + QLatin1Char('/') + wire(m_session, path);
}

bool SessionSource::list(const QByteArray &path, QList<ferrow::RemoteEntry> &entries, QString &why)
{
    const QString dir = remotePath(path);
    const bool machine = machineListing();
    auto failed = [&](ferrow::Job *job) {
        const ferrow::Result r = job->result();
        why = QString::number(r.code) + QLatin1Char(' ') + r.text;
        delete job; // finished: nothing holds it any more
        return false;
    };
    ferrow::Job *job = nullptr;
    if (machine) {
        job = m_session.machineList(dir);
        if (!job->waitForFinished())
            return failed(job);
    } else {
        // LIST lists the current folder: its argument is taken as ls options by some servers.
        ferrow::Job *cwd = m_session.raw(QStringLiteral("CWD ") + dir);
        const bool sent = cwd->waitForFinished();
        const QString reply = cwd->text();
        if (!sent || !reply.startsWith(QLatin1Char('2'))) {
            why = reply.isEmpty() ? cwd->result().text : reply.trimmed();
            delete cwd;
            return false;
        }
        delete cwd;
        job = m_session.list();
        if (!job->waitForFinished())
            return failed(job);
    }
    const QList<ferrow::RemoteEntry> read = job->remoteEntries();
    const QByteArray listing = job->listing();
    delete job; // finished: nothing holds it any more
    entries << read;
    return lookAgain(listing, machine, read.isEmpty(), entries, why);
}

bool SessionSource::lookAgain(const QByteArray &listing, bool machine, bool noneRead,
    QList<ferrow::RemoteEntry> &entries, QString &why)
{
    // The job's entries are the lines it could read. Of the others, a name no
    // entry may have (empty, or holding a NUL or CR) goes to the walk, which
    // refuses it aloud; and a listing none of whose lines could be read is no
    // empty folder. Where the job read some, only lines that may hold such a
    // name are read again.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qsizetype unreadable = 0;
    qsizetype unusable = 0;
    for (qsizetype from = 0; from < listing.size();) {
        qsizetype to = listing.indexOf('\n', from);
        if (to < 0)
            to = listing.size();
        qsizetype length = to - from;
        if (length > 0 && listing[to - 1] == '\r')
            --length;
        const QByteArray line = QByteArray::fromRawData(listing.constData() + from, length);
        from = to + 1;
        if (line.isEmpty())
            continue;
        if (!noneRead && !line.contains('\0') && !line.contains('\r') && !line.endsWith(' '))
            continue;
        ferrow::RemoteEntry entry;
        switch (ferrow::ReadListingLine(line, machine, now, entry)) {
        case ferrow::ListingLine::UnusableName:
            entries << entry;
            ++unusable;
            break;
        case ferrow::ListingLine::Unreadable:
            ++unreadable;
            break;
        case ferrow::ListingLine::Entry:
        case ferrow::ListingLine::NoEntry:
            break;
        }
    }
    if (noneRead && unusable == 0 && unreadable > 0) {
        why = QStringLiteral("none of its listing's lines could be read as an entry (%1 "
                             "unreadable %2 lines); it is not taken as empty")
                  .arg(unreadable)
                  .arg(machine ? QStringLiteral("MLSD") : QStringLiteral("LIST"));
        return false;
    }
    return true;
}

QDateTime SessionSource::exactTime(const QByteArray &path)
{
    if (!m_mdtm)
        return QDateTime();
    ferrow::Job *job = m_session.modificationTime(remotePath(path));
    const bool ok = job->waitForFinished();
    const QDateTime time = job->time();
    const qint32 code = job->result().code;
    delete job; // finished: nothing holds it any more
    if (ok)
        return time;
    if (code == 500 || code == 502)
        m_mdtm = false; // not a command of this server: no need to ask for the next file
    return QDateTime();
}

} // namespace trees
