// SPDX-License-Identifier: Apache-2.0
#pragma once

// The password for a user and host from a .netrc file.

#include <QString>
#include <optional>

namespace cli {

struct NetrcEntry
{
    QString login;
    QString password;
};

// The entry of a .netrc text for machine (or the "default" entry), with the
// login wanted when one is given. Tokens are separated by blanks and line
// ends; "macdef" bodies (up to an empty line) are skipped.
std::optional<NetrcEntry> FindNetrcEntry(
    const QString &netrcText, const QString &machine, const QString &login = QString());

} // namespace cli
