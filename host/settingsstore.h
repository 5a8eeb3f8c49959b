// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QList>
#include <QPair>
#include <QString>

namespace host {

// Per-user store of text values keyed by application, section and key.
// Any characters are allowed in the names (the one-character section of
// code 0 among them). Every write reaches disk at once and merges with
// what other processes of the same user wrote meanwhile; a write that would
// not change the value on disk is skipped. The file is the user's alone
// (mode 0600, an existing one is tightened), since values may hold what a
// server said.
//
// A store that cannot be written (no home folder, a read-only file system)
// fails no caller: the values are kept in this process's memory, where Get
// and Contains find them, and WriteFailure() says why.
namespace SettingsStore {
HOST_EXPORT QString Get(const QString &application, const QString &section, const QString &key,
    const QString &defaultValue = QString());
HOST_EXPORT void Save(
    const QString &application, const QString &section, const QString &key, const QString &value);
// Several keys of one section in one write (one sync to disk for all).
HOST_EXPORT void Save(const QString &application, const QString &section,
    const QList<QPair<QString, QString>> &keysAndValues);
HOST_EXPORT bool Contains(const QString &application, const QString &section, const QString &key);
HOST_EXPORT void Delete(const QString &application, const QString &section, const QString &key);
// The file behind the store (for tests and diagnostics).
HOST_EXPORT QString FilePath();
// Empty while every write reached the file; otherwise the reason the last
// write that failed gave ("Path/File access error: the settings store ...
// cannot be written"). Values written since are in memory only.
HOST_EXPORT QString WriteFailure();
} // namespace SettingsStore

} // namespace host
