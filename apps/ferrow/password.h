// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where the client finds the password of a user and host.

#include <QString>
#include <optional>

namespace cli {

// The password for user@host: from FERROW_PASSWORD, from ~/.netrc (machine,
// login, password), or from a prompt without echo when standard input is a
// terminal. Never from the command line. nullopt when none can be had.
std::optional<QString> FindPassword(const QString &user, const QString &host);

// The login of host's entry in ~/.netrc (or $NETRC), else of its "default"
// entry, for a URL that names no user; nullopt when there is none. A file
// that others may read is not used: when it has an entry for host, refused
// says so (and why), and the run must not go on as an anonymous login.
std::optional<QString> NetrcLogin(const QString &host, QString &refused);

} // namespace cli
