#pragma once

#include <QString>
#include <optional>

namespace cli {

// An ftp:// URL taken apart: ftp://[user@]host[:port]/path, percent-encoding
// decoded. The path is split at its last "/" into the directory (relative to
// the login folder unless it starts with "/") and the file name, which is
// empty for a URL that ends in "/".
struct FtpUrl
{
    QString user; // empty: anonymous
    QString host;
    int port = 21;
    QString directory;
    QString fileName;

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

// Joins a directory given relative to `base` (the login folder) into an
// absolute one; an absolute directory stays as it is.
QString AbsoluteDirectory(const QString &base, const QString &directory);

} // namespace cli
