// A remote walk's listings through one logged-in engine.
#include "trees.h"

#include "ferrow/engine.h"

#include <QFile>
#include <QTemporaryFile>

namespace trees {

namespace {

// Lists remote folders and asks for file times through one logged-in engine, as the source that
// WalkRemote drives. A listing goes from the engine into a temporary file, is read back and split
// into lines, and the lines a parser accepts become entries. What the server offers is read once
// from its features and kept in flags that choose the kind of listing. Paths stay relative until
// remotePath joins them to the root, with wire turning each byte into one character so that none
// is lost.
QString wire(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

} // namespace

EngineSource::EngineSource(ferrow::engine &engine, const QString &root)
    : m_engine(engine)
    , m_root(root)
{ }

void EngineSource::readFeatures()
{
    if (m_featuresRead)
        return;
    // Set before the request, so an empty answer also counts as read and both flags then stay
    // false.
    m_featuresRead = true;
    // One feature a line: "MLST type*;size*;modify*;", "MFMT".
    for (const QString &line : m_engine.Features().split(QLatin1Char('\n'))) {
        // Trimmed first, because a leading space would make the first section empty: " MLST
        // type*;" gives "MLST".
        const QString name = line.trimmed().section(QLatin1Char(' '), 0, 0).toUpper();
        if (name == QLatin1String("MLST"))
            m_mlst = true;
        else if (name == QLatin1String("MFMT"))
            m_mfmt = true;
    }
}

bool EngineSource::canSetTime()
{
    readFeatures();
    return m_mfmt;
}

bool EngineSource::machineListing()
{
    readFeatures();
    return m_mlst;
}

QString EngineSource::remotePath(const QByteArray &path) const
{
    if (path.isEmpty())
        return m_root;
    // "/pub" and "a/b" give "/pub/a/b"; the root "/" gives "/a/b", without a doubled slash.
    return m_root.endsWith(QLatin1Char('/')) ? m_root + wire(path)
                                             : m_root + QLatin1Char('/') + wire(path);
}

bool EngineSource::list(const QByteArray &path, QList<ferrow::RemoteEntry> &entries, QString &why)
{
    QTemporaryFile file;
    if (!file.open()) {
        why = QStringLiteral("cannot create a temporary file for the listing");
        return false;
    }
    QString target = file.fileName();
    // Closed so the engine can fill it by name. The file is removed when the object goes out of
    // scope, so it has to be read back within this method.
    file.close();
    QString dir = remotePath(path);
    const bool machine = machineListing();
    auto failed = [&] {
        why = m_engine.GetLastErrorCode() + QLatin1Char(' ') + m_engine.GetLastErrorString();
        return false;
    };
    if (machine) {
        if (!m_engine.MachineListing(dir, target))
            return failed();
    } else {
        // LIST lists the current folder: its argument is taken as ls options by some servers.
        QString command = QStringLiteral("CWD ") + dir;
        QString reply;
        // A reply such as "250 ..." goes on, while "550 ..." ends here with the server's own text
        // as the reason.
        if (!m_engine.Execute(command, reply) || !reply.startsWith(QLatin1Char('2'))) {
            why = reply.isEmpty() ? m_engine.GetLastErrorString() : reply.trimmed();
            return false;
        }
        if (!m_engine.DirListing(target))
            return failed();
    }
    QFile in(target);
    if (!in.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read the listing back");
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<QByteArray> lines = in.readAll().split('\n');
    for (QByteArray line : lines) {
        // Splitting "a\r\n" at the line feed leaves "a\r" and a last empty piece, which is skipped
        // below.
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const auto entry
            = machine ? ferrow::ParseMachineEntry(line) : ferrow::ParseListLine(line, now);
        // A line that yields no entry is dropped without failing the listing. Entries are appended
        // here only, so a failure above leaves the caller's list untouched.
        if (entry)
            entries << *entry;
    }
    return true;
}

QDateTime EngineSource::exactTime(const QByteArray &path)
{
    if (!m_mdtm)
        return QDateTime();
    QString remote = remotePath(path);
    QString time;
    if (m_engine.GetModificationTime(remote, time))
        return ferrow::ParseMachineTime(time.toLatin1());
    // Another code, such as 550 for one file, leaves m_mdtm set, and the next file is still asked
    // about.
    const QString code = m_engine.GetLastErrorCode().trimmed();
    if (code == QLatin1String("500") || code == QLatin1String("502"))
        m_mdtm = false; // not a command of this server: no need to ask for the next file
    return QDateTime();
}

} // namespace trees
