// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QString>
#include <exception>
#include <string>

namespace host {

// A run-time error: a number and a description. Raised by the platform layer
// (overflow, bad file number, socket misuse, failed conversion) and by the
// controls themselves (382 for a property that cannot be set at run time).
class HOST_EXPORT RuntimeError : public std::exception
{
public:
    RuntimeError(int number, const QString &description);

    int number() const noexcept { return m_number; }
    QString description() const { return m_description; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    int m_number;
    QString m_description;
    std::string m_what;
};

// Well-known numbers.
enum RuntimeErrorNumber : int {
    ErrInvalidCall = 5,
    ErrOverflow = 6,
    ErrTypeMismatch = 13,
    ErrInternal = 51,
    ErrBadFileNumber = 52,
    ErrFileNotFound = 53,
    ErrFileAlreadyOpen = 55,
    ErrBadFileMode = 54,
    ErrDiskFull = 61,
    ErrInputPastEnd = 62,
    ErrBadRecordNumber = 63,
    ErrTooManyFiles = 67,
    ErrPathFileAccess = 75,
    ErrPathNotFound = 76,
    ErrCannotSetAtRunTime = 382,
    ErrInvalidOperation = 40006, // socket: wrong protocol or connection state
    ErrSocketAddress = 40020, // socket: address or port not usable
    ErrProtectedValue = 31000, // a protected secret that cannot be opened
    ErrProtectKeyFile = 31001, // the per-user key file is missing, unsafe or unreadable
};

} // namespace host
