// SPDX-License-Identifier: Apache-2.0
#pragma once

// --ascii on Unix: a text file goes out with the network's CR LF line ends and
// is kept with LF ones, as curl -B and lftp do. A TYPE A transfer moves the
// server's text; these convert the local side.

#include <QByteArray>
#include <QString>

#include <memory>

class QIODevice;
class QTemporaryFile;

namespace trees {
class LocalFolder;
}

namespace cli {

// A temporary copy of source (read from its start) with every LF that no CR
// precedes made CR LF; none, with why, when it cannot be written.
std::unique_ptr<QTemporaryFile> NetworkLineEnds(QIODevice &source, QString &why);

// The regular file `name` below folder rewritten with CR LF made LF (a CR
// alone stays), through a temporary beside it renamed over it; its time and
// permissions kept. A name that is no regular file is left alone.
bool UnixLineEnds(const trees::LocalFolder &folder, const QByteArray &name, QString &why);

// The same conversion of a block, for tests and the functions above: cr
// carries a CR that ended the previous block.
QByteArray CrlfToLf(const QByteArray &block, bool &cr);
QByteArray LfToCrlf(const QByteArray &block, bool &cr);

} // namespace cli
