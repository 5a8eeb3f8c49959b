// SPDX-License-Identifier: Apache-2.0
// --verify: the checksum command chosen from FEAT, the server's reply read
// strictly, the local digest, and the verdict on one file.
#include "verify.h"

#include "commands.h"
#include "session.h"
#include "totals.h"

#include "host/runtime.h"

#include <QAbstractEventDispatcher>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace cli {

namespace {

// One row ties an algorithm to the name sent and read on the wire and to the length its digest
// must have, so choosing, asking and checking a reply all draw on the same table.
struct Named
{
    DigestAlgorithm algorithm;
    const char *name; // as HASH names it
    // Two hex digits per digest byte: SHA-256 has 32 bytes, hence 64.
    int hexLength;
};

// HASH's algorithms, in the order --verify prefers them.
constexpr Named s_algorithms[] = {
    {DigestAlgorithm::Sha256, "SHA-256", 64},
    {DigestAlgorithm::Sha512, "SHA-512", 128},
    {DigestAlgorithm::Sha1, "SHA-1", 40},
    {DigestAlgorithm::Md5, "MD5", 32},
    {DigestAlgorithm::Crc32, "CRC32", 8},
};

// An algorithm without a row falls back to the first one, so a new enumerator needs its own row or
// it takes SHA-256's name and length.
const Named &named(DigestAlgorithm algorithm)
{
    for (const Named &n : s_algorithms) {
        if (n.algorithm == algorithm)
            return n;
    }
    return s_algorithms[0];
}

// The older commands, each with its one algorithm, after HASH.
struct Single
{
    DigestCommand command;
    const char *name;
    DigestAlgorithm algorithm;
};

// The order is the preference here too: a server that lists XMD5 and XSHA1 is asked with XSHA1.
constexpr Single s_singles[] = {
    {DigestCommand::XSha256, "XSHA256", DigestAlgorithm::Sha256},
    {DigestCommand::XSha1, "XSHA1", DigestAlgorithm::Sha1},
    {DigestCommand::XMd5, "XMD5", DigestAlgorithm::Md5},
    {DigestCommand::XCrc, "XCRC", DigestAlgorithm::Crc32},
};

// The length must fit exactly, so a digest of another algorithm or a cut one is refused; both
// letter cases pass, since DigestFromReply lowers them afterwards.
bool isHex(QStringView text, int length)
{
    if (text.size() != length)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// Digits only, with no sign, and at most 19 of them, as many as the largest signed 64-bit number
// has. The text is checked but not converted.
bool isCount(QStringView text)
{
    if (text.isEmpty() || text.size() > 19)
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Trimming first drops the line end after the final line, and a carriage return left by the split
// goes with the second trim. An empty reply gives an empty string.
QString lastLine(const QString &reply)
{
    const QStringList lines = reply.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

// Entry i is what eight single-bit steps make of the byte i, which lets Crc32 take a whole byte at
// once. For i = 128, seven shifts bring the bit down to 1 and the eighth step yields 0xEDB88320.
constexpr std::array<quint32, 256> crcTable()
{
    std::array<quint32, 256> table {};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<quint32, 256> s_crcTable = crcTable();

// Reads the file whole into the digest; runs on its own thread.
QByteArray digestOfFile(const QString &path, DigestAlgorithm algorithm, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return QByteArray();
    }
    // Stays empty for CRC32, which QCryptographicHash does not offer; the read loop and the result
    // both branch on that.
    std::optional<QCryptographicHash> hash;
    switch (algorithm) {
    case DigestAlgorithm::Sha256:
        hash.emplace(QCryptographicHash::Sha256);
        break;
    case DigestAlgorithm::Sha512:
        hash.emplace(QCryptographicHash::Sha512);
        break;
    case DigestAlgorithm::Sha1:
        hash.emplace(QCryptographicHash::Sha1);
        break;
    case DigestAlgorithm::Md5:
        hash.emplace(QCryptographicHash::Md5);
        break;
    case DigestAlgorithm::Crc32:
        break;
    }
    quint32 crc = 0;
    // Left uninitialized because only the n bytes that read() has just filled are used. The fixed
    // size of 1 MiB keeps memory use independent of the file's length.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        // A read error midway must discard the digest so far, or a partial file would be compared
        // as if it were whole.
        if (n < 0) {
            *error = file.errorString();
            return QByteArray();
        }
        if (n == 0)
            break;
        if (hash)
            hash->addData(QByteArrayView(buffer.constData(), n));
        else
            crc = Crc32(crc, buffer.constData(), n);
    }
    if (hash)
        return hash->result().toHex();
    // number() drops leading zeros, so 0x1a2b comes out as "1a2b" and is padded to "00001a2b", the
    // eight digits a server's reply must have. An empty file gives "00000000", so an empty result
    // means failure alone.
    return QByteArray::number(crc, 16).rightJustified(8, '0');
}

bool isDownload(const RunState &run)
{
    return run.options.verb == Verb::Get || run.options.verb == Verb::GetTree;
}

// What a failed verification leaves, for the end of its message.
QString keptText(const RunState &run, const QString &local)
{
    return isDownload(run) ? QStringLiteral("the downloaded file %1 is kept as it came").arg(local)
                           : QStringLiteral("the server's copy is left as it is");
}

// The server's digest of remote, or nullopt once a message said why none came.
std::optional<QByteArray> serverDigest(Session &s, const DigestChoice &choice,
    const QString &remote, const QString &name, const QString &kept, Outcome &failed)
{
    const QString algorithm = AlgorithmName(choice.algorithm);
    // Sends one command and says true when it was answered without a 4xx or 5xx. Otherwise it
    // fills failed, prints the message and marks the outcome as reported, so the caller only has
    // to return.
    auto ask = [&](QString command, const QString &verb, QString &reply) {
        const bool sent = s.engine().Execute(command, reply);
        const bool refused
            = !reply.isEmpty() && (reply[0] == QLatin1Char('4') || reply[0] == QLatin1Char('5'));
        if (sent && !refused)
            return true;
        failed = s.ownFailure(sent, reply, verb);
        failed.reported = true;
        const QString why = sent
            ? QStringLiteral("the server refused %1: %2").arg(verb, Shown(Folded(reply)))
            : QStringLiteral("%1 got no answer: %2").arg(verb, Shown(Folded(reply.mid(4))));
        err(QStringLiteral("ferrow: %1: --verify: %2; not verified, %3").arg(name, why, kept));
        return false;
    };
    QString reply;
    // OPTS HASH is needed only when the wanted algorithm is neither marked in FEAT nor already
    // selected on this session.
    if (choice.command == DigestCommand::Hash && !choice.inForce && s.hashAlgorithm != algorithm) {
        if (!ask(QStringLiteral("OPTS HASH ") + algorithm, QStringLiteral("OPTS HASH"), reply))
            return std::nullopt;
        // Noted only after the server accepted it, so later files on this session skip the OPTS,
        // while a refused one is tried again.
        s.hashAlgorithm = algorithm;
    }
    const QString verb = CommandName(choice.command);
    if (!ask(verb + QLatin1Char(' ') + remote, verb, reply))
        return std::nullopt;
    const QByteArray digest = DigestFromReply(choice, reply);
    if (digest.isEmpty()) {
        failed = s.ownFailure(true, reply, verb);
        // The command itself was accepted but its answer is unusable, so the kind is set to a
        // protocol failure over whatever ownFailure chose.
        failed.kind = ferrow::FailureKind::Protocol;
        failed.reported = true;
        const QString last = lastLine(reply);
        err(QStringLiteral("ferrow: %1: --verify: the reply to %2 gives no %3 checksum (%4 hex "
                           "digits): %5; not verified, %6")
                .arg(name, verb, algorithm)
                .arg(DigestHexLength(choice.algorithm))
                .arg(Shown(Folded(last)), kept));
        return std::nullopt;
    }
    return digest;
}

} // namespace

DigestChoice ChooseDigest(const QString &features)
{
    QStringList names;
    QString hashLine;
    for (const QString &line : features.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        // Only the first word counts, in upper case, so a feature line with parameters after the
        // command's name still matches.
        const QString name = trimmed.section(QLatin1Char(' '), 0, 0).toUpper();
        names << name;
        if (name == QLatin1String("HASH") && hashLine.isEmpty())
            hashLine = trimmed.section(QLatin1Char(' '), 1).trimmed();
    }
    DigestChoice choice;
    if (!hashLine.isEmpty()) {
        // "SHA-256*;SHA-1;MD5;CRC32": the * marks the one in force.
        const QStringList offered = hashLine.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        // The outer loop runs over our order, not the server's. With "SHA-1*;SHA-256" the choice
        // is SHA-256 with inForce false, and serverDigest then sends OPTS HASH before asking. If
        // no entry is known, the older commands below are tried.
        for (const Named &n : s_algorithms) {
            for (const QString &entry : offered) {
                QString algorithm = entry.trimmed();
                const bool inForce = algorithm.endsWith(QLatin1Char('*'));
                if (inForce)
                    algorithm.chop(1);
                if (algorithm.compare(QLatin1String(n.name), Qt::CaseInsensitive) == 0) {
                    choice.command = DigestCommand::Hash;
                    choice.algorithm = n.algorithm;
                    choice.inForce = inForce;
                    return choice;
                }
            }
        }
    }
    for (const Single &single : s_singles) {
        if (names.contains(QLatin1String(single.name))) {
            choice.command = single.command;
            choice.algorithm = single.algorithm;
            return choice;
        }
    }
    return choice;
}

QString AlgorithmName(DigestAlgorithm algorithm)
{
    return QLatin1String(named(algorithm).name);
}

// None has no row in the table and gives an empty string.
QString CommandName(DigestCommand command)
{
    if (command == DigestCommand::Hash)
        return QStringLiteral("HASH");
    for (const Single &single : s_singles) {
        if (single.command == command)
            return QLatin1String(single.name);
    }
    return QString();
}

int DigestHexLength(DigestAlgorithm algorithm)
{
    return named(algorithm).hexLength;
}

// Returns the digest in lower case, or an empty array for anything that does not fit the expected
// form exactly; serverDigest turns that into a failure.
QByteArray DigestFromReply(const DigestChoice &choice, const QString &reply)
{
    // A server may send words ahead ("213-Computing SHA-256 digest"); the
    // last line carries the result.
    const QString last = lastLine(reply);
    if (last.isEmpty() || choice.command == DigestCommand::None)
        return QByteArray();
    const QStringList words = last.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const int length = DigestHexLength(choice.algorithm);
    QString hex;
    if (choice.command == DigestCommand::Hash) {
        // 213 <algorithm> <start>-<end> <hex> <name>
        if (words.size() < 4 || words[0] != QLatin1String("213")
            || words[1].compare(AlgorithmName(choice.algorithm), Qt::CaseInsensitive) != 0)
            return QByteArray();
        // The range has to start at 0, so "0-1024" passes while "512-1024", a digest of a later
        // part, is refused.
        const QStringList range = words[2].split(QLatin1Char('-'));
        if (range.size() != 2 || range[0] != QLatin1String("0") || !isCount(range[1]))
            return QByteArray();
        hex = words[3];
    } else {
        // 250 <hex> (213 on some servers)
        if (words.size() < 2
            || (words[0] != QLatin1String("250") && words[0] != QLatin1String("213")))
            return QByteArray();
        hex = words[1];
    }
    if (!isHex(hex, length))
        return QByteArray();
    // Lower case matches what digestOfFile produces, which lets Verified compare the two byte for
    // byte.
    return hex.toLower().toLatin1();
}

// Can be chained: start with 0 and pass each result to the next call. The inversion on entry
// undoes the one on the previous return, so feeding a file in blocks gives the same value as
// feeding it at once.
quint32 Crc32(quint32 crc, const char *data, qsizetype size)
{
    crc = ~crc;
    for (qsizetype i = 0; i < size; ++i)
        crc = s_crcTable[(crc ^ quint8(data[i])) & 0xff] ^ (crc >> 8);
    return ~crc;
}

QByteArray LocalDigest(const QString &path, DigestAlgorithm algorithm, QString *error)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        *error = info.exists() ? QStringLiteral("not a regular file, so it cannot be read back")
                               : QStringLiteral("no such file");
        return QByteArray();
    }
    // A large file takes seconds: on the caller's thread the other
    // connections' replies would wait, and their time-outs run out. The
    // reader wakes this thread's event loop itself once it is done (a posted
    // event would be taken in a pass that then sleeps on).
    QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance();
    // Without an event loop on this thread there is nothing to keep running, so the file is read
    // right here.
    if (!loop)
        return digestOfFile(path, algorithm, error);
    QByteArray digest;
    QString why;
    std::atomic<bool> done = false;
    const std::unique_ptr<QThread> reader(QThread::create([&] {
        digest = digestOfFile(path, algorithm, &why);
        // Set before the wake-up: the other way round, this thread could wake, still see false and
        // go back to sleep. It also comes after digest and why are written, so they are complete
        // once done is seen.
        done = true;
        loop->wakeUp();
    }));
    reader->start();
    while (!done)
        host::PumpEvents();
    // done is set before the thread has ended, and the thread still uses loop after it. Waiting
    // makes sure it has finished before the QThread object and the captured locals go away.
    reader->wait();
    if (digest.isEmpty())
        *error = why;
    return digest;
}

// Passes the transfer's outcome through when there is nothing to check or the digests agree, and
// replaces it with a failure when they differ or either one cannot be had.
Outcome Verified(
    RunState &run, Session &s, const FtpUrl &url, const QString &local, const Outcome &transferred)
{
    if (!run.options.verify || !transferred.ok || transferred.deferred)
        return transferred;
    const DigestChoice choice = ChooseDigest(s.engine().Features());
    if (choice.command == DigestCommand::None) {
        // Static, so the notice appears once per process however many files follow; those files
        // keep their successful outcome.
        static bool said = false;
        if (!said) {
            said = true;
            err(QStringLiteral("ferrow: --verify: the server offers no checksum command (HASH, "
                               "XSHA256, XSHA1, XMD5, XCRC); files are not verified"));
        }
        return transferred;
    }
    const QString name = ShownName(url.fileName);
    const QString kept = keptText(run, local);
    Outcome failed;
    // The server is asked first, so a refusal ends the check before a possibly large local file is
    // read.
    const std::optional<QByteArray> theirs
        = serverDigest(s, choice, s.remotePath(url), name, kept, failed);
    if (!theirs)
        return failed;
    QString why;
    const QByteArray ours = LocalDigest(local, choice.algorithm, &why);
    if (ours.isEmpty()) {
        err(QStringLiteral("ferrow: %1: --verify: the local file %2 cannot be read: %3; not "
                           "verified, %4")
                .arg(name, local, why, kept));
        return Outcome::reportedFailure(ferrow::FailureKind::LocalFile);
    }
    if (ours == *theirs)
        return transferred;
    err(QStringLiteral("ferrow: %1: the %2 checksums differ: the server's file has %3, the local "
                       "file %4 has %5; %6, and it does not match")
            .arg(name, AlgorithmName(choice.algorithm), QString::fromLatin1(*theirs), local,
                QString::fromLatin1(ours), kept));
    return Outcome::reportedFailure(ferrow::FailureKind::None);
}

} // namespace cli
