// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QString>

namespace host {

// Per-user protection of a secret kept in a stored form: an authenticated
// cipher under a key in a per-user key file (mode 0600, created on first use).
// Protect gives printable text that starts with ProtectedPrefix().
HOST_EXPORT QString ProtectedPrefix();
HOST_EXPORT QString Protect(const QString &secret);
HOST_EXPORT bool IsProtected(const QString &value);
// A protected value is opened; a plain one is returned unchanged; a protected
// value that was tampered with, or made under another key, raises
// RuntimeError(ErrProtectedValue) with a clear description.
HOST_EXPORT QString Unprotect(const QString &value);
// The key file in use (for tests).
HOST_EXPORT QString ProtectKeyFilePath();

} // namespace host
