// SPDX-License-Identifier: Apache-2.0
#pragma once

// Remote paths of a tree's run, as bytes: a tree's root from its URL, and
// the parts of a path relative to that root.

#include "ftpurl.h"

#include <QByteArray>

namespace cli {

// a and b with one "/" between them; either may be empty.
inline QByteArray joined(const QByteArray &a, const QByteArray &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return a.endsWith('/') ? a + b : a + '/' + b;
}

// The root's path as the URL gives it (relative to the login folder unless
// it starts with "/"): the URL's folder, with its last name when it does not
// end in "/".
inline QByteArray rootPath(const FtpUrl &url)
{
    return url.fileName.isEmpty() ? url.directory : joined(url.directory, url.fileName);
}

// The folder part of a relative path ("" for a name at the root).
inline QByteArray parentOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

// The last name of a path.
inline QByteArray nameOf(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

} // namespace cli
