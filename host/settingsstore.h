#pragma once

#include "host/export.h"

#include <QString>

namespace host {

// Per-user store of text values keyed by application, section and key.
// Any characters are allowed in the names (the one-character section of
// code 0 among them). Every write reaches disk at once and merges with
// what other processes of the same user wrote meanwhile.
namespace SettingsStore {
HOST_EXPORT QString Get(const QString &application, const QString &section, const QString &key,
    const QString &defaultValue = QString());
HOST_EXPORT void Save(
    const QString &application, const QString &section, const QString &key, const QString &value);
HOST_EXPORT bool Contains(const QString &application, const QString &section, const QString &key);
HOST_EXPORT void Delete(const QString &application, const QString &section, const QString &key);
// The file behind the store (for tests and diagnostics).
HOST_EXPORT QString FilePath();
} // namespace SettingsStore

} // namespace host
