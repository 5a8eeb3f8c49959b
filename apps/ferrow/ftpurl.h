// SPDX-License-Identifier: Apache-2.0
#pragma once

// ftp:// and ftps:// URLs taken apart, and the forms a name takes on the
// wire, on the terminal and on the local disk.

#include <QByteArray>
#include <QString>
#include <optional>

namespace cli {

// An ftp:// or ftps:// URL taken apart: ftp://[user@]host[:port]/path, percent-encoding
// decoded. The path is split at its last "/" into the directory (relative to
// the login folder unless it starts with "/") and the file name, which is
// empty for a URL that ends in "/". The path stays in bytes: those are what
// the server receives, whatever encoding it uses for names.
struct FtpUrl
{
    QString user; // empty: anonymous
    QString host;
    int port = 21; // 990 for ftps://
    bool implicitTls = false; // ftps://: TLS from the first byte
    QByteArray directory;
    QByteArray fileName;
    // The file name as a pattern (wildcards.h) when the URL holds a `*`, `?`
    // or `[` there as typed: the same bytes with each `*?[]\` that came
    // percent-encoded, and each backslash, escaped with a backslash, so that
    // "%2A" stays a literal star. Empty when the last part holds no wildcard.
    QByteArray pattern;
    QString given; // the URL as typed (control characters escaped), for messages

    // The server that two URLs share when they can use one connection.
    QString serverKey() const;
};

// The URL, or an error text saying what is wrong with it.
struct ParsedUrl
{
    std::optional<FtpUrl> url;
    QString error;
};

ParsedUrl ParseFtpUrl(const QString &text);

// The text whose characters are these bytes, one each: an engine that sends
// one byte per character puts exactly the bytes on the wire.
QString WireText(const QByteArray &bytes);
// A name for the terminal: UTF-8 where the bytes are valid UTF-8, each byte
// of an invalid sequence, of a control character or of an invisible format
// character (bidi controls, zero-width marks, U+2028, U+2029) escaped as \xNN.
QString ShownName(const QByteArray &bytes);
// The text with its C0 and C1 control characters and DEL escaped as \xNN, and
// the invisible format characters as ShownName escapes them, so that a
// terminal shows what a server sent instead of obeying it.
QString EscapedControls(const QString &text);
// The local file name these bytes are as the file system sees them, or none
// when the bytes cannot name a local file exactly (they are not valid UTF-8).
std::optional<QString> LocalName(const QByteArray &bytes);

// Joins a directory given relative to `base` (the login folder) into an
// absolute one; an absolute directory stays as it is.
QString AbsoluteDirectory(const QString &base, const QString &directory);

} // namespace cli
