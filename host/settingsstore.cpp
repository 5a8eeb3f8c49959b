#include "host/settingsstore.h"

#include "host/runtimeerror.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace host::SettingsStore {

namespace {

// QSettings gives "/" and "\\" a meaning in names and drops empty groups, so
// each name is spelled with letters and digits only: any other UTF-16 unit
// becomes "_" and four hex digits, and the empty name is a lone "_".
QString encodeName(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("_");
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
            out += c;
        else
            out += u'_' + QStringLiteral("%1").arg(uint(u), 4, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString settingsKey(const QString &application, const QString &section, const QString &key)
{
    return encodeName(application) + u'/' + encodeName(section) + u'/' + encodeName(key);
}

[[noreturn]] void raiseStoreFailure(const QString &path)
{
    throw RuntimeError(ErrPathFileAccess,
        QStringLiteral("Path/File access error: the settings store %1 cannot be "
                       "written")
            .arg(path));
}

// Written right away; QSettings merges with the file's current content under
// its lock file, so other processes' writes survive ours.
void commit(QSettings &settings, const QString &path)
{
    settings.sync();
    if (settings.status() != QSettings::NoError)
        raiseStoreFailure(path);
}

} // namespace

QString FilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Ferrow/settings.ini");
}

QString Get(const QString &application, const QString &section, const QString &key,
    const QString &defaultValue)
{
    QSettings settings(FilePath(), QSettings::IniFormat);
    const QVariant value = settings.value(settingsKey(application, section, key));
    if (!value.isValid())
        return defaultValue;
    return value.toString();
}

void Save(
    const QString &application, const QString &section, const QString &key, const QString &value)
{
    const QString path = FilePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        raiseStoreFailure(path);
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(settingsKey(application, section, key), value);
    commit(settings, path);
}

bool Contains(const QString &application, const QString &section, const QString &key)
{
    QSettings settings(FilePath(), QSettings::IniFormat);
    return settings.contains(settingsKey(application, section, key));
}

void Delete(const QString &application, const QString &section, const QString &key)
{
    const QString path = FilePath();
    if (!QFileInfo::exists(path))
        return;
    QSettings settings(path, QSettings::IniFormat);
    settings.remove(settingsKey(application, section, key));
    commit(settings, path);
}

} // namespace host::SettingsStore
