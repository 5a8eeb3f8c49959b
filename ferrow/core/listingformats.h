// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading what a server lists about its files: the machine listing (MLSD
// lines, the entry line of an MLST reply), the long LIST lines of Unix and
// DOS/IIS servers, and the time text of MDTM and MFMT. Each is a function of
// its inputs only, so that tables and random input can test it without a
// server.

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>
#include <optional>

#include "ferrow/core/export.h"

namespace ferrow {

// What a listed name is.
enum class EntryKind { File, Folder, Link, Other };

// One entry of a listing, as the server gave it.
struct RemoteEntry
{
    QByteArray name; // the bytes the server listed (no path), as they go back on the wire
    EntryKind kind = EntryKind::Other;
    qint64 size = -1; // -1: unknown
    QDateTime modified; // UTC; invalid when unknown
    bool exactTime = false; // true when modified is to the second (MLSD/MLST modify, MDTM)
    QByteArray linkTarget; // LIST "name -> target"; empty otherwise
    QByteArray unique; // MLSD/MLST "unique" fact; empty when not given
    QByteArray perm; // MLSD/MLST "perm" fact; empty when not given
};

// One MLSD line or MLST entry line ("fact=value;...; name"): nullopt for cdir/pdir
// entries, "." and "..", and lines that are not an entry. Unknown facts are skipped.
//
// What both parsers promise of an entry they give: its name is not empty, not "." or
// "..", and holds no NUL, CR or LF (a line holding one inside gives no entry; a line
// end at the end is dropped); its size is -1 or a count up to 2^53.
FERROW_CORE_EXPORT std::optional<RemoteEntry> ParseMachineEntry(const QByteArray &line);

// One LIST line of a Unix (ls -l, year-less "Mon dd hh:mm" and "Mon dd yyyy" forms,
// "name -> target" links) or DOS/IIS ("MM-DD-YY hh:mmAM <DIR> name") server; nullopt
// for "total N" and lines that are not an entry. nowUtc places a year-less date (the
// most recent such date not more than a few days after nowUtc). The time of a LIST
// line is taken as UTC and is never exact; a DOS/IIS name's leading blanks are the
// column's padding and are not kept, a Unix name keeps all but the one separating blank.
FERROW_CORE_EXPORT std::optional<RemoteEntry> ParseListLine(
    const QByteArray &line, const QDateTime &nowUtc);

// A name that can stand for one entry of a folder: not empty, not "." or "..", holding
// no '/', NUL, CR or LF. A listed name is checked with it before it becomes part of a
// path (the parsers keep a '/': an MLST entry names a path).
FERROW_CORE_EXPORT bool IsPlainName(const QByteArray &name);

// What one line of a listing is, for a caller that must tell an empty folder from one it
// could not read, and say which listed names it passed over.
enum class ListingLine {
    Entry, // an entry, as ParseMachineEntry or ParseListLine gives it
    NoEntry, // names no entry by design: a blank line, "total N", cdir, pdir, "." or ".."
    UnusableName, // an entry whose name is empty or holds a NUL, CR or LF
    Unreadable, // none of these: not a line of a listing format read here
};

// One line of a machine listing (machine) or of LIST, read as ParseMachineEntry or
// ParseListLine reads it, and for a line those give no entry, why. entry is set for Entry
// and for UnusableName, where it holds the name (and a link's target) as listed, for a
// warning only: such a name never joins a path.
FERROW_CORE_EXPORT ListingLine ReadListingLine(
    const QByteArray &line, bool machine, const QDateTime &nowUtc, RemoteEntry &entry);

// MDTM/MFMT time "YYYYMMDDHHMMSS[.fff]" (UTC) to a QDateTime; invalid when malformed.
FERROW_CORE_EXPORT QDateTime ParseMachineTime(const QByteArray &text);

// A time as MFMT takes it: "YYYYMMDDHHMMSS" in UTC.
FERROW_CORE_EXPORT QByteArray MachineTimeText(const QDateTime &utc);

} // namespace ferrow
