// SPDX-License-Identifier: Apache-2.0
#include "host/settingsstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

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

// Values whose write failed, by file and settings key; an empty optional
// is a key deleted in memory. Get and Contains look here first.
QHash<QString, std::optional<QString>> s_inMemory;
QString s_writeFailure;

QString memoryKey(const QString &path, const QString &settingsKey)
{
    return path + u'\n' + settingsKey;
}

// Makes the file exist before QSettings writes it, as the user's alone:
// QSaveFile gives its replacement the permissions of the file it replaces,
// so what a server said is never readable by others, not even for a moment.
bool preparePrivateFile(const QString &path)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st = {};
    const bool tight
        = ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    return tight;
}

// Written right away; QSettings merges with the file's current content under
// its lock file, so other processes' writes survive ours.
bool commit(QSettings &settings)
{
    settings.sync();
    return settings.status() == QSettings::NoError;
}

// The write failed: the values live on in memory, and the reason is kept for
// the host to tell its user.
void keepInMemory(const QString &path, const QList<QPair<QString, std::optional<QString>>> &values)
{
    for (const auto &[key, value] : values)
        s_inMemory.insert(memoryKey(path, key), value);
    s_writeFailure = QStringLiteral("Path/File access error: the settings store %1 cannot be "
                                    "written")
                         .arg(path);
}

void forgetInMemory(
    const QString &path, const QList<QPair<QString, std::optional<QString>>> &values)
{
    if (s_inMemory.isEmpty())
        return;
    for (const auto &entry : values)
        s_inMemory.remove(memoryKey(path, entry.first));
}

// Sets (a value) or removes (none) each settings key; a key that already
// holds what it would get is not written, and nothing is synced when no key
// changes (the engine writes the same last error again and again).
void write(const QString &path, const QList<QPair<QString, std::optional<QString>>> &values)
{
    if (!preparePrivateFile(path)) {
        keepInMemory(path, values);
        return;
    }
    QSettings settings(path, QSettings::IniFormat);
    bool changed = false;
    for (const auto &[key, value] : values) {
        const QVariant old = settings.value(key);
        if (value && (!old.isValid() || old.toString() != *value)) {
            settings.setValue(key, *value);
            changed = true;
        } else if (!value && old.isValid()) {
            settings.remove(key);
            changed = true;
        }
    }
    if (changed && !commit(settings)) {
        keepInMemory(path, values);
        return;
    }
    forgetInMemory(path, values);
}

// The value kept in memory for a key, when a write of it failed.
const std::optional<QString> *inMemory(const QString &path, const QString &settingsKey)
{
    if (s_inMemory.isEmpty())
        return nullptr;
    const auto found = s_inMemory.constFind(memoryKey(path, settingsKey));
    return found == s_inMemory.constEnd() ? nullptr : &found.value();
}

} // namespace

QString FilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Ferrow/settings.ini");
}

QString WriteFailure()
{
    return s_writeFailure;
}

QString Get(const QString &application, const QString &section, const QString &key,
    const QString &defaultValue)
{
    const QString path = FilePath();
    const QString name = settingsKey(application, section, key);
    if (const std::optional<QString> *kept = inMemory(path, name))
        return kept->value_or(defaultValue);
    QSettings settings(path, QSettings::IniFormat);
    const QVariant value = settings.value(name);
    if (!value.isValid())
        return defaultValue;
    return value.toString();
}

void Save(
    const QString &application, const QString &section, const QString &key, const QString &value)
{
    write(FilePath(), {{settingsKey(application, section, key), value}});
}

void Save(const QString &application, const QString &section,
    const QList<QPair<QString, QString>> &keysAndValues)
{
    QList<QPair<QString, std::optional<QString>>> values;
    for (const auto &[key, value] : keysAndValues)
        values.append({settingsKey(application, section, key), value});
    write(FilePath(), values);
}

bool Contains(const QString &application, const QString &section, const QString &key)
{
    const QString path = FilePath();
    const QString name = settingsKey(application, section, key);
    if (const std::optional<QString> *kept = inMemory(path, name))
        return kept->has_value();
    QSettings settings(path, QSettings::IniFormat);
    return settings.contains(name);
}

void Delete(const QString &application, const QString &section, const QString &key)
{
    const QString path = FilePath();
    const QString name = settingsKey(application, section, key);
    if (!QFileInfo::exists(path)) {
        forgetInMemory(path, {{name, std::nullopt}});
        return;
    }
    write(path, {{name, std::nullopt}});
}

} // namespace host::SettingsStore
