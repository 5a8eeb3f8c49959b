// SPDX-License-Identifier: Apache-2.0
#pragma once

// Wildcards in the last part of a URL: matching a listed name against the
// pattern, reading a folder's names from the server, and turning each get or
// rm URL that holds a pattern into the URLs of the files that match.

#include "ftpurl.h"
#include "options.h"
#include "outcome.h"

#include "ferrow/core/listingformats.h"

#include <QByteArray>
#include <QList>

namespace cli {

class Session;

// Whether `name` matches `pattern`: `*` any run of bytes, `?` one byte,
// `[...]` one byte of the set (ranges `a-z`, `!` or `^` first negates), `\`
// makes the next byte literal. A name that starts with "." is matched only
// by a pattern that starts with a literal ".", as in a shell.
bool GlobMatches(const QByteArray &pattern, const QByteArray &name);

// The entries of `directory` (wire form, absolute) as the server lists them:
// MLSD when FEAT lists MLST, otherwise LIST read line by line. A name that
// cannot be one entry of the folder (a '/', NUL, line break, "." or "..") is
// passed over with a warning naming it. False with the failure in `failed`.
bool ListFolder(
    Session &s, const QString &directory, QList<ferrow::RemoteEntry> &entries, Outcome &failed);

// get and rm: each URL whose last part holds a pattern becomes the URLs of
// the folder's files (not folders or links) that match it, in byte order of
// their names. A get match that cannot name a local file (not valid UTF-8;
// without -o, or with -o a folder) is skipped with a warning and counted in
// skipped. False, with the reason said, when a server cannot be reached or
// listed, or a pattern matches nothing (or nothing that can be fetched).
bool ExpandWildcards(const Options &options, QList<FtpUrl> &urls, int &skipped);

} // namespace cli
