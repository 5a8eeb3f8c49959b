// SPDX-License-Identifier: Apache-2.0
#pragma once

// --verify: a file whose transfer succeeded is compared with the server's
// checksum of it. The command comes from what FEAT lists, the local digest
// from the file as it is on disk once the transfer is over.

#include "ftpurl.h"
#include "outcome.h"

#include <QByteArray>
#include <QString>

namespace cli {

class Session;
struct RunState;

// The checksum commands a server may offer, in the order --verify prefers
// them: HASH (with OPTS HASH to pick its algorithm), then the older XSHA256,
// XSHA1, XMD5 and XCRC.
enum class DigestCommand { None, Hash, XSha256, XSha1, XMd5, XCrc };

enum class DigestAlgorithm { Sha256, Sha512, Sha1, Md5, Crc32 };

struct DigestChoice
{
    DigestCommand command = DigestCommand::None;
    DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
    // HASH: FEAT marks the algorithm as the one in force (with *), so no
    // OPTS HASH is needed.
    bool inForce = false;
};

// The command and algorithm --verify uses, from FEAT's features (one a line,
// as Remote::Features gives them); DigestCommand::None when none is listed.
// HASH takes SHA-256, SHA-512, SHA-1, MD5 or CRC32, the first listed in that
// order.
DigestChoice ChooseDigest(const QString &features);

// The algorithm as HASH and the messages name it: "SHA-256", "CRC32".
QString AlgorithmName(DigestAlgorithm algorithm);
// The command as sent: "HASH", "XSHA256".
QString CommandName(DigestCommand command);
// Hex digits in a digest of the algorithm: 64 for SHA-256, 8 for CRC32.
int DigestHexLength(DigestAlgorithm algorithm);

// The digest, in lower-case hex, that a reply to the chosen command gives
// (the last line of a multi-line reply counts); empty when the reply gives
// none: another code, another algorithm, a range that does not begin at 0,
// or anything but hex digits of the algorithm's length.
//   HASH:  "213 SHA-256 0-12000 <hex> <name>"
//   X...:  "250 <hex>" or "213 <hex>", a name or words after it allowed
QByteArray DigestFromReply(const DigestChoice &choice, const QString &reply);

// CRC-32 as zlib and XCRC compute it (reflected 0xEDB88320, all ones in and
// out): pass the last result (0 to begin) to go on over more bytes.
quint32 Crc32(quint32 crc, const char *data, qsizetype size);

// The digest of the local file at path in lower-case hex; empty with error
// set when it cannot be read (or is no regular file). The file is read on a
// thread of its own while the caller's event loop goes on, so other
// connections keep moving.
QByteArray LocalDigest(const QString &path, DigestAlgorithm algorithm, QString *error);

// After a transfer that succeeded (transferred.ok, and not deferred): with
// --verify, compares the local file with the server's checksum of the URL's
// file. A mismatch, a reply that gives no digest, or a local file that cannot
// be read fails the file with a message that says what is kept (the file
// stays where the transfer put it, on either side). A server without any
// checksum command is said once per run and the outcome stays as it was.
// Otherwise (no --verify, a failure, a deferred range) transferred comes back.
Outcome Verified(
    RunState &run, Session &s, const FtpUrl &url, const QString &local, const Outcome &transferred);

} // namespace cli
