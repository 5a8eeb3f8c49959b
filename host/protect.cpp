// SPDX-License-Identifier: Apache-2.0
#include "host/protect.h"

#include "host/runtimeerror.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// Seals a text with libsodium's secretbox under a key kept in a per-user file, and opens it again.
// Protect and Unprotect build a CurrentKey, which starts the library, makes the folder and reads
// the key file, creating it at first use; its destructor wipes the key. A sealed value is the
// prefix followed by the Base64 of nonce, authentication tag and ciphertext, in that order. Since
// the key is not in the value, losing or replacing the key file leaves earlier values unopenable.
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
using Key = std::array<unsigned char, kKeySize>;

[[noreturn]] void raiseKeyFile(const QString &text)
{
    throw RuntimeError(ErrProtectKeyFile, text);
}

// Reads errno, so it must run before another call changes it; createKeyFile saves and restores
// errno around its clean-up for that reason.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void startSodium()
{
    // The static runs sodium_init once for the process and keeps its result, so after a failed
    // start later calls throw too. A result of 1 means already started, hence the test for a
    // negative one.
    static const int status = sodium_init();
    if (status < 0)
        throw RuntimeError(ErrInternal,
            QStringLiteral("Internal error: the cipher library "
                           "cannot start"));
}

bool writeAll(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked: if 20 of 32 are taken, the next turn sends the
        // remaining 12.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Writes a fresh key to a private temporary file and publishes it with
// link(), which fails when another process published one first: readers never
// see a half-written key, and the first key made is the one everybody uses.
void createKeyFile(const QString &path)
{
    const QByteArray target = QFile::encodeName(path);
    Key key;
    randombytes_buf(key.data(), key.size());
    // The temporary file lies beside the target because link() works only within one file system.
    // The process id and a random number keep writers apart.
    const QByteArray temp = target + ".new-" + QByteArray::number(qint64(::getpid())) + '-'
        + QByteArray::number(quint64(randombytes_random()), 16);
    const int fd = ::open(
        temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        raiseKeyFile(
            QStringLiteral("The key file %1 cannot be created: %2").arg(path, systemError()));
    // The umask can take bits from the mode given to open, so fchmod sets exactly 0600. fsync
    // comes before link, so the key's bytes are flushed before its final name exists.
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, key.data(), kKeySize)
        && ::fsync(fd) == 0;
    const int writeErrno = errno;
    ::close(fd);
    sodium_memzero(key.data(), key.size());
    if (!written) {
        ::unlink(temp.constData());
        errno = writeErrno;
        raiseKeyFile(
            QStringLiteral("The key file %1 cannot be written: %2").arg(path, systemError()));
    }
    const int linked = ::link(temp.constData(), target.constData());
    const int linkErrno = errno;
    ::unlink(temp.constData());
    // EEXIST is no failure: another process published its key first, and readKeyFile goes on to
    // open that one.
    if (linked != 0 && linkErrno != EEXIST) {
        errno = linkErrno;
        raiseKeyFile(
            QStringLiteral("The key file %1 cannot be created: %2").arg(path, systemError()));
    }
}

void readKeyFile(const QString &path, Key &key)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        createKeyFile(path);
        fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        raiseKeyFile(
            QStringLiteral("The key file %1 cannot be opened: %2").arg(path, systemError()));
    // fstat examines the descriptor already open, so the checks below concern the very file that
    // is read, even if the name is given to another file meanwhile.
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        raiseKeyFile(QStringLiteral("The key file %1 cannot be read: %2").arg(path, systemError()));
    }
    // The first rule broken gives the message. Mode 0640, for example, fails on its group bit and
    // is shown in octal.
    QString refusal;
    if (!S_ISREG(info.st_mode))
        refusal = QStringLiteral("The key file %1 is not a regular file").arg(path);
    else if (info.st_uid != ::geteuid())
        refusal = QStringLiteral("The key file %1 belongs to another user").arg(path);
    else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refusal = QStringLiteral("The key file %1 is open to other users (mode %2); it must "
                                 "have mode 0600")
                      .arg(path)
                      .arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0'));
    else if (info.st_size != off_t(kKeySize))
        refusal = QStringLiteral("The key file %1 has the wrong size (%2 bytes instead of %3)")
                      .arg(path)
                      .arg(qint64(info.st_size))
                      .arg(kKeySize);
    if (!refusal.isEmpty()) {
        ::close(fd);
        raiseKeyFile(refusal);
    }
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or an error stops the loop; got then falls short and the key is refused
        // below.
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got != kKeySize)
        raiseKeyFile(QStringLiteral("The key file %1 cannot be read").arg(path));
}

// Read on every use (it is small and used seldom), so that a key file made
// unsafe after the first use is refused as well.
struct CurrentKey
{
    CurrentKey()
    {
        // Must come first: createKeyFile, reached through readKeyFile, draws the key from the
        // library's random generator.
        startSodium();
        const QString path = ProtectKeyFilePath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            raiseKeyFile(
                QStringLiteral("The folder of the key file %1 cannot be created").arg(path));
        readKeyFile(path, key);
    }
    ~CurrentKey() { sodium_memzero(key.data(), key.size()); }
    CurrentKey(const CurrentKey &) = delete;
    CurrentKey &operator=(const CurrentKey &) = delete;

    Key key;
};

// One message serves bad Base64, a value too short and a failed tag, since the cipher cannot tell
// a changed text from a wrong key.
[[noreturn]] void raiseUnopenable()
{
    throw RuntimeError(ErrProtectedValue,
        QStringLiteral("The protected value cannot be opened: it was changed, or "
                       "protected under another user's key"));
}

} // namespace

QString ProtectedPrefix()
{
    // With another prefix, Unprotect would take values already stored for plain text and return
    // them still sealed.
    return QStringLiteral("protected:v1:");
}

QString ProtectKeyFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Ferrow/protect.key");
}

QString Protect(const QString &secret)
{
    const CurrentKey current;
    const Key &key = current.key;
    QByteArray plain = secret.toUtf8();
    // Room for a 24-byte nonce, a 16-byte tag and the text: "abc" needs 43 bytes, which become 60
    // Base64 characters after the prefix.
    QByteArray sealed(
        qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(),
        Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    // A nonce must not be used twice under one key. It is no secret and travels in front of the
    // ciphertext; because it is new, sealing the same text twice gives different results.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
        reinterpret_cast<const unsigned char *>(plain.constData()), quint64(plain.size()), nonce,
        key.data());
    sodium_memzero(plain.data(), std::size_t(plain.size()));
    return ProtectedPrefix() + QString::fromLatin1(sealed.toBase64());
}

bool IsProtected(const QString &value)
{
    // Looks at the prefix alone; whether the rest can be opened shows in Unprotect.
    return value.startsWith(ProtectedPrefix());
}

QString Unprotect(const QString &value)
{
    if (!IsProtected(value))
        return value;
    // Without the abort option Qt would skip illegal characters and decode what is left.
    const auto decoded = QByteArray::fromBase64Encoding(
        value.mid(ProtectedPrefix().size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        raiseUnopenable();
    const QByteArray &sealed = decoded.decoded;
    constexpr qsizetype overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Keeps the size of plain below from going negative. Exactly 40 bytes pass: that is a sealed
    // empty text.
    if (sealed.size() < overhead)
        raiseUnopenable();
    const CurrentKey current;
    const Key &key = current.key;
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    QByteArray plain(sealed.size() - overhead, Qt::Uninitialized);
    // The tag is checked before anything is decrypted, so a non-zero result means plain holds
    // nothing usable.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
            nonce + crypto_secretbox_NONCEBYTES,
            quint64(sealed.size()) - crypto_secretbox_NONCEBYTES, nonce, key.data())
        != 0)
        raiseUnopenable();
    const QString secret = QString::fromUtf8(plain);
    sodium_memzero(plain.data(), std::size_t(plain.size()));
    return secret;
}

} // namespace host
