// SPDX-License-Identifier: Apache-2.0
// --verify: the checksum command chosen from FEAT and its reply read
// strictly (tables), each command form against the scripted server with a
// good and a corrupted digest, the note of a server without any, and every
// transfer form against proftpd's mod_digest, with a resumed file whose
// start differs caught both ways.
#include "clirun.h"
#include "proftpd.h"
#include "treefiles.h"

#include "options.h"
#include "segments.h"
#include "verify.h"

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using cli::DigestAlgorithm;
using cli::DigestCommand;

// Gives an empty array both for a file that cannot be opened and for one of zero bytes. A
// comparison with non-empty bytes therefore also fails on a missing file, while one with empty
// bytes does not tell the two apart.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only when the file opened and took every byte, so callers wrap it in ASSERT_TRUE where
// later steps depend on the content. It makes no parent folders, unlike treefiles::writeFile, and
// it replaces what was there. The QFile closes on return, so the bytes are on disk before the
// client starts.
bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// ---- the choice from FEAT

struct ChoiceCase
{
    const char *name;
    const char *features; // as Remote::Features gives them
    // DigestCommand::None stands for a server that offers nothing usable; the two fields after it
    // are then not compared.
    DigestCommand command;
    DigestAlgorithm algorithm;
    // True when the algorithm taken is the one marked with an asterisk, so the server already uses
    // it and needs no OPTS HASH. In "SHA-1*;SHA-256" the choice is SHA-256 but the mark is on
    // SHA-1, hence false; in "SHA-256*;MD5" it is true. The rows for the X commands expect false.
    bool inForce;
};

// The rows fix the order of preference. HASH wins over the X commands wherever it stands, provided
// that it lists a known algorithm; within HASH, SHA-256 wins over the marked one and over SHA-512;
// among the X commands it goes XSHA256, XSHA1, XMD5, XCRC. Names match in either case, but only as
// whole words.
const ChoiceCase ChoiceCases[] = {
    {"HashPrefersSha256", "MDTM\nHASH SHA-1*;SHA-256;MD5;CRC32\nXMD5", DigestCommand::Hash,
        DigestAlgorithm::Sha256, false},
    {"HashInForce", "HASH SHA-256*;MD5", DigestCommand::Hash, DigestAlgorithm::Sha256, true},
    // proftpd's line: lower case elsewhere, a final ;.
    {"HashAsProftpdLists", "HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;", DigestCommand::Hash,
        DigestAlgorithm::Sha256, false},
    {"HashSha1Only", "hash sha-1*", DigestCommand::Hash, DigestAlgorithm::Sha1, true},
    {"HashCrcOnly", "HASH CRC32", DigestCommand::Hash, DigestAlgorithm::Crc32, false},
    // A HASH of nothing known is passed over for the older commands.
    {"HashOfUnknownsFallsBack", "HASH BLAKE3*\nXSHA1", DigestCommand::XSha1, DigestAlgorithm::Sha1,
        false},
    {"Xsha256BeforeTheRest", "XCRC\nXMD5\nXSHA1\nXSHA256", DigestCommand::XSha256,
        DigestAlgorithm::Sha256, false},
    {"Xsha1", "XCRC\nXMD5\nXSHA1", DigestCommand::XSha1, DigestAlgorithm::Sha1, false},
    {"Xmd5", "XCRC\nXMD5", DigestCommand::XMd5, DigestAlgorithm::Md5, false},
    {"Xcrc", "xcrc", DigestCommand::XCrc, DigestAlgorithm::Crc32, false},
    // XSHA (SHA-1 on some servers) and MD5 are not taken: neither is sure.
    {"NoneKnown", "MDTM\nXSHA\nMD5\nSIZE", DigestCommand::None, DigestAlgorithm::Sha256, false},
    {"NoFeatures", "", DigestCommand::None, DigestAlgorithm::Sha256, false},
    // A feature whose name only begins with one is no such command.
    {"NamesWhole", "HASHES SHA-256\nXMD5SUM", DigestCommand::None, DigestAlgorithm::Sha256, false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class DigestChoiceTable : public ::testing::TestWithParam<ChoiceCase>
{
};

TEST_P(DigestChoiceTable, TakesTheFirstInOrder)
{
    const ChoiceCase &c = GetParam();
    const cli::DigestChoice choice = cli::ChooseDigest(QString::fromLatin1(c.features));
    EXPECT_EQ(choice.command, c.command);
    // Where no command is chosen, the algorithm and flag in the row are only filler for the
    // initializer, so they say nothing about the result.
    if (c.command != DigestCommand::None) {
        EXPECT_EQ(choice.algorithm, c.algorithm);
        EXPECT_EQ(choice.inForce, c.inForce);
    }
}

// The row's name becomes part of the test's name. GoogleTest demands that such names be unique
// within the suite and made of letters, digits and underscores, which holds for new rows too.
INSTANTIATE_TEST_SUITE_P(Features, DigestChoiceTable, ::testing::ValuesIn(ChoiceCases),
    [](const auto &info) { return std::string(info.param.name); });

// ---- replies, read strictly

constexpr const char *Sha256Hello
    = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Like its neighbours, this is the digest of the five bytes "hello" in lower-case hex. The lower
// case matters: a reply in upper case must come back in this form, since the test compares exact
// bytes.
constexpr const char *Sha1Hello = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
constexpr const char *Md5Hello = "5d41402abc4b2a76b9719d911017c592";
constexpr const char *Crc32Hello = "3610a686";

// One server reply together with the choice the client had made before it. The same text can be
// good for one choice and useless for another, so both belong to the row.
struct ReplyCase
{
    const char *name;
    DigestCommand command;
    DigestAlgorithm algorithm;
    // The whole reply with its code, and for a multi-line one with its line ends. The digest is
    // expected from the final line, as in "213-Computing..." followed by "213 SHA-256 0-5 ...".
    const char *reply;
    const char *digest; // empty: no usable digest
};

// What counts as usable: a HASH reply needs code 213, the chosen algorithm's name, a range
// starting at 0 and a digest of the exact length. The X replies may carry 250 or 213, and the
// digest must come first after the code. So "213 MD5 1-5 ..." gives nothing because byte 0 is left
// out, and "250 610a686" gives nothing because seven digits are not padded to eight.
const ReplyCase ReplyCases[] = {
    {"Hash", DigestCommand::Hash, DigestAlgorithm::Sha256,
        "213 SHA-256 0-5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 f.bin",
        Sha256Hello},
    {"HashAfterWords", DigestCommand::Hash, DigestAlgorithm::Sha256,
        "213-Computing SHA-256 digest\r\n213 SHA-256 0-5 "
        "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824 my file.bin\r\n",
        Sha256Hello},
    {"HashNameWithSpaces", DigestCommand::Hash, DigestAlgorithm::Crc32,
        "213 CRC32 0-5 3610A686 a b c", Crc32Hello},
    {"HashNoName", DigestCommand::Hash, DigestAlgorithm::Md5,
        "213 MD5 0-5 5d41402abc4b2a76b9719d911017c592", Md5Hello},
    {"HashOtherAlgorithm", DigestCommand::Hash, DigestAlgorithm::Sha256,
        "213 SHA-1 0-5 aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d f.bin", ""},
    {"HashPartOfTheFile", DigestCommand::Hash, DigestAlgorithm::Md5,
        "213 MD5 1-5 5d41402abc4b2a76b9719d911017c592 f.bin", ""},
    {"HashNoRange", DigestCommand::Hash, DigestAlgorithm::Md5,
        "213 MD5 5d41402abc4b2a76b9719d911017c592 f.bin", ""},
    {"HashBadRange", DigestCommand::Hash, DigestAlgorithm::Md5,
        "213 MD5 0-x 5d41402abc4b2a76b9719d911017c592 f.bin", ""},
    {"HashShort", DigestCommand::Hash, DigestAlgorithm::Sha256, "213 SHA-256 0-5 2cf24dba f.bin",
        ""},
    {"HashLong", DigestCommand::Hash, DigestAlgorithm::Crc32, "213 CRC32 0-5 3610a6860 f.bin", ""},
    {"HashOtherCode", DigestCommand::Hash, DigestAlgorithm::Md5,
        "250 MD5 0-5 5d41402abc4b2a76b9719d911017c592 f.bin", ""},
    {"HashRefused", DigestCommand::Hash, DigestAlgorithm::Md5, "550 f.bin: no such file", ""},
    {"Xsha256", DigestCommand::XSha256, DigestAlgorithm::Sha256,
        "250 2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824", Sha256Hello},
    {"Xsha1With213", DigestCommand::XSha1, DigestAlgorithm::Sha1,
        "213 aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", Sha1Hello},
    {"Xmd5NameAfter", DigestCommand::XMd5, DigestAlgorithm::Md5,
        "250 5d41402abc4b2a76b9719d911017c592 f.bin", Md5Hello},
    {"XcrcAfterWords", DigestCommand::XCrc, DigestAlgorithm::Crc32,
        "250-Computing CRC32 digest\r\n250 3610A686\r\n", Crc32Hello},
    {"XcrcWithoutLeadingZero", DigestCommand::XCrc, DigestAlgorithm::Crc32, "250 610a686", ""},
    {"Xmd5NotHex", DigestCommand::XMd5, DigestAlgorithm::Md5,
        "250 5d41402abc4b2a76b9719d911017c59g", ""},
    {"Xmd5NameFirst", DigestCommand::XMd5, DigestAlgorithm::Md5,
        "250 f.bin 5d41402abc4b2a76b9719d911017c592", ""},
    {"Xsha1Refused", DigestCommand::XSha1, DigestAlgorithm::Sha1, "500 unknown command", ""},
    {"Xsha1Preliminary", DigestCommand::XSha1, DigestAlgorithm::Sha1,
        "150 aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", ""},
    {"Empty", DigestCommand::XMd5, DigestAlgorithm::Md5, "", ""},
    {"CodeOnly", DigestCommand::XMd5, DigestAlgorithm::Md5, "250", ""},
};

void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class DigestReplyTable : public ::testing::TestWithParam<ReplyCase>
{
};

TEST_P(DigestReplyTable, GivesTheDigestOrNothing)
{
    const ReplyCase &c = GetParam();
    // Only the command and the algorithm are set, since these decide how a reply is read in this
    // table; inForce stays at its default.
    cli::DigestChoice choice;
    choice.command = c.command;
    choice.algorithm = c.algorithm;
    // A row with "" accepts a null as well as an empty result, because QByteArray treats the two
    // as equal.
    EXPECT_EQ(cli::DigestFromReply(choice, QString::fromLatin1(c.reply)), QByteArray(c.digest));
}

INSTANTIATE_TEST_SUITE_P(Replies, DigestReplyTable, ::testing::ValuesIn(ReplyCases),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the local digest

TEST(Crc32, MatchesKnownValues)
{
    struct
    {
        // Held as a QByteArray and not as a C string, because one row is a single zero byte, which
        // a plain literal would turn into an empty value.
        QByteArray bytes;
        quint32 crc;
    } const cases[] = {
        {"", 0},
        {"a", 0xe8b7be43u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
        {QByteArray(1, '\0'), 0xd202ef8du},
        {QByteArray(32, '\xff'), 0xff6cab0bu},
    };
    for (const auto &c : cases) {
        // The first argument is the value to go on from; 0 starts a new checksum. That is also why
        // no bytes at all give 0.
        EXPECT_EQ(cli::Crc32(0, c.bytes.constData(), c.bytes.size()), c.crc)
            << c.bytes.toHex().data();
        // Over two pieces as over one.
        const qsizetype half = c.bytes.size() / 2;
        // The result of the first piece is the start value of the second. For "123456789" half is
        // 4, so "1234" is followed by "56789" and must still end at 0xcbf43926. For "a" half is 0:
        // the first piece is empty and has to leave the value at 0.
        const quint32 first = cli::Crc32(0, c.bytes.constData(), half);
        EXPECT_EQ(cli::Crc32(first, c.bytes.constData() + half, c.bytes.size() - half), c.crc);
    }
}

// A file of more than one read, in every algorithm, and what cannot be read.
TEST(LocalDigest, OfAFileInEveryAlgorithm)
{
    QTemporaryDir dir;
    // 3145733 bytes, an odd number, so whatever even block size the file is read in, the last read
    // is a short one.
    const QByteArray bytes = fixtures::PatternBytes(0, 3 * 1024 * 1024 + 5);
    const QString path = dir.filePath("f.bin");
    ASSERT_TRUE(WriteFile(path, bytes));
    struct
    {
        DigestAlgorithm algorithm;
        // Lower-case hex, as toHex gives it. The CRC32 is a number, so it is padded to eight
        // digits: 0xab12cd would otherwise be "ab12cd" where "00ab12cd" is wanted. Its expected
        // value comes from cli::Crc32 itself, which the known values above pin down; this row is
        // about reading the file and the padding.
        QByteArray expected;
    } const cases[] = {
        {DigestAlgorithm::Sha256,
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()},
        {DigestAlgorithm::Sha512,
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex()},
        {DigestAlgorithm::Sha1, QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()},
        {DigestAlgorithm::Md5, QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()},
        {DigestAlgorithm::Crc32,
            QByteArray::number(cli::Crc32(0, bytes.constData(), bytes.size()), 16)
                .rightJustified(8, '0')},
    };
    for (const auto &c : cases) {
        // Declared anew for each algorithm, so that a text left by one of them cannot be taken for
        // the next one's.
        QString error;
        EXPECT_EQ(cli::LocalDigest(path, c.algorithm, &error), c.expected)
            << cli::AlgorithmName(c.algorithm).toStdString();
        EXPECT_TRUE(error.isEmpty());
    }
    QString error;
    // Failure shows as an empty digest with the reason in error. Two kinds are tried: a path with
    // nothing there and a path that is a folder.
    EXPECT_TRUE(cli::LocalDigest(dir.filePath("none"), DigestAlgorithm::Md5, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("no such file"));
    EXPECT_TRUE(cli::LocalDigest(dir.path(), DigestAlgorithm::Md5, &error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("not a regular file"))) << error.toStdString();
}

// ---- the command line

TEST(VerifyOption, GoesWithGetAndPutOnly)
{
    struct
    {
        QStringList args;
        // Compared as the whole text, not as a part of it, so a change of wording in the parser
        // has to be made here too.
        const char *error; // empty: accepted
    } const cases[] = {
        {{"--verify", "get", "ftp://h/f"}, ""},
        {{"get", "--verify", "ftp://h/f", "ftp://h/g", "-j", "2"}, ""},
        {{"--verify", "put", "a", "ftp://h/"}, ""},
        // Standard input is spooled to a file, which is read back.
        {{"--verify", "put", "-", "ftp://h/f"}, ""},
        {{"--verify", "-r", "get", "ftp://h/d/"}, ""},
        {{"--verify", "-r", "put", "d", "ftp://h/d/"}, ""},
        {{"--verify", "--segments", "4", "get", "ftp://h/f"}, ""},
        {{"--verify", "-c", "get", "ftp://h/f"}, ""},
        {{"--verify", "get", "ftp://h/f", "-o", "-"},
            "--verify cannot go with -o -: what went to standard output cannot be read back"},
        {{"--verify", "--ascii", "get", "ftp://h/f"},
            "--verify cannot go with --ascii: line-end conversion changes the bytes the "
            "checksums are taken of"},
        {{"--verify", "ls", "ftp://h/"}, "--verify goes with get and put only"},
        {{"--verify", "rm", "ftp://h/f"}, "--verify goes with get and put only"},
        {{"--verify", "-r", "rm", "ftp://h/d/"}, "--verify goes with get and put only"},
        {{"--verify", "size", "ftp://h/f"}, "--verify goes with get and put only"},
    };
    for (const auto &c : cases) {
        const cli::ParsedOptions parsed = cli::ParseOptions(c.args);
        EXPECT_EQ(parsed.error, QString::fromLatin1(c.error)) << c.args.join(' ').toStdString();
        // The flag is looked at only for accepted command lines; what the options hold after an
        // error is left open.
        if (parsed.error.isEmpty())
            EXPECT_TRUE(parsed.options.verify);
    }
    // Without the option nothing is verified: the flag must be off by default, and the help text
    // must mention it.
    EXPECT_FALSE(cli::ParseOptions({"get", "ftp://h/f"}).options.verify);
    EXPECT_TRUE(cli::UsageText().contains(QStringLiteral("--verify")));
}

// ---- each command form against the scripted server

struct FormCase
{
    // Each row is the tail of one conversation, from the FEAT answer on, with the exit code and
    // the message it has to lead to. The transfer before it is the same for every row.
    const char *name;
    // Starts with a space, because the lines between the first and last of a FEAT reply are
    // indented by one. Rows with several features join them with a line end and another space; the
    // test adds the last line end.
    const char *feature; // the FEAT line that offers the command
    const char *select; // the OPTS HASH line expected first, or null
    // Sent raw, so it carries its own line end. It is used only where select is not null.
    const char *selectReply;
    const char *command; // the checksum command expected, or null
    const char *reply; // its reply, sent as it is
    // 0 when the digests match or the server offers no command, 1 when they differ, 7 when the
    // reply holds no usable digest, 8 when the server refuses OPTS HASH or the checksum command
    // itself.
    int exitCode;
    // Searched for anywhere in stderr, so the anchors do the work: "^$" demands silence, while
    // "^ferrow: ..." up to "\n$" allows nothing before or after the message. An empty pattern
    // would match any output.
    const char *said; // a pattern stderr must match ("" for nothing)
};

// A scripted server's digests of "hello", each good or with its first digit
// changed.
const FormCase FormCases[] = {
    {"HashWithOpts", " HASH SHA-1*;SHA-256;MD5;CRC32", "OPTS HASH SHA-256", "200 SHA-256\r\n",
        "HASH /d/f.bin",
        "213-Computing SHA-256 digest\r\n213 SHA-256 0-5 "
        "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 /d/f.bin\r\n",
        0, "^$"},
    {"HashWithOptsCorrupted", " HASH SHA-1*;SHA-256;MD5;CRC32", "OPTS HASH SHA-256",
        "200 SHA-256\r\n", "HASH /d/f.bin",
        "213 SHA-256 0-5 3cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 "
        "/d/f.bin\r\n",
        1,
        "^ferrow: f\\.bin: the SHA-256 checksums differ: the server's file has "
        "3cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824, the local file "
        "\\S+/f\\.bin has 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824; the "
        "downloaded file \\S+/f\\.bin is kept as it came, and it does not match\n$"},
    {"HashInForce", " HASH SHA-256*;MD5", nullptr, nullptr, "HASH /d/f.bin",
        "213 SHA-256 0-5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 "
        "/d/f.bin\r\n",
        0, "^$"},
    {"HashOptsRefused", " HASH SHA-1*;SHA-256", "OPTS HASH SHA-256", "501 not that one\r\n",
        nullptr, nullptr, 8,
        "^ferrow: f\\.bin: --verify: the server refused OPTS HASH: 501 not that one; not "
        "verified, the downloaded file \\S+ is kept as it came\n$"},
    {"HashShortDigest", " HASH SHA-256*", nullptr, nullptr, "HASH /d/f.bin",
        "213 SHA-256 0-5 2cf24dba5fb0a30e2 /d/f.bin\r\n", 7,
        "^ferrow: f\\.bin: --verify: the reply to HASH gives no SHA-256 checksum \\(64 hex "
        "digits\\): 213 SHA-256 0-5 2cf24dba5fb0a30e2 /d/f\\.bin; not verified, the downloaded "
        "file \\S+ is kept as it came\n$"},
    {"HashOtherAlgorithm", " HASH SHA-256*", nullptr, nullptr, "HASH /d/f.bin",
        "213 MD5 0-5 5d41402abc4b2a76b9719d911017c592 /d/f.bin\r\n", 7,
        "gives no SHA-256 checksum"},
    {"Xsha256", " XSHA256\r\n XMD5", nullptr, nullptr, "XSHA256 /d/f.bin",
        "250 2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824\r\n", 0, "^$"},
    {"Xsha256Corrupted", " XSHA256", nullptr, nullptr, "XSHA256 /d/f.bin",
        "250 2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9825\r\n", 1,
        "^ferrow: f\\.bin: the SHA-256 checksums differ: the server's file has "
        "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9825, "},
    {"Xsha1", " XSHA1\r\n XCRC", nullptr, nullptr, "XSHA1 /d/f.bin",
        "213 aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d\r\n", 0, "^$"},
    {"Xsha1Corrupted", " XSHA1", nullptr, nullptr, "XSHA1 /d/f.bin",
        "213 baf4c61ddcc5e8a2dabede0f3b482cd9aea9434d\r\n", 1,
        "^ferrow: f\\.bin: the SHA-1 checksums differ: the server's file has "
        "baf4c61ddcc5e8a2dabede0f3b482cd9aea9434d, the local file \\S+ has "
        "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d; "},
    {"Xmd5", " XMD5", nullptr, nullptr, "XMD5 /d/f.bin", "250 5D41402ABC4B2A76B9719D911017C592\r\n",
        0, "^$"},
    {"Xmd5Corrupted", " XMD5", nullptr, nullptr, "XMD5 /d/f.bin",
        "250 6D41402ABC4B2A76B9719D911017C592\r\n", 1,
        "^ferrow: f\\.bin: the MD5 checksums differ: the server's file has "
        "6d41402abc4b2a76b9719d911017c592, "},
    {"Xmd5NotHex", " XMD5", nullptr, nullptr, "XMD5 /d/f.bin",
        "250 5D41402ABC4B2A76B9719D911017C59Z\r\n", 7,
        "^ferrow: f\\.bin: --verify: the reply to XMD5 gives no MD5 checksum \\(32 hex "
        "digits\\): 250 5D41402ABC4B2A76B9719D911017C59Z; "},
    {"Xcrc", " XCRC", nullptr, nullptr, "XCRC /d/f.bin", "250 3610A686\r\n", 0, "^$"},
    {"XcrcCorrupted", " XCRC", nullptr, nullptr, "XCRC /d/f.bin", "250 4610A686\r\n", 1,
        "^ferrow: f\\.bin: the CRC32 checksums differ: the server's file has 4610a686, the local "
        "file \\S+ has 3610a686; "},
    {"XcrcRefused", " XCRC", nullptr, nullptr, "XCRC /d/f.bin", "550 Permission denied\r\n", 8,
        "^ferrow: f\\.bin: --verify: the server refused XCRC: 550 Permission denied; not "
        "verified, the downloaded file \\S+ is kept as it came\n$"},
    {"NoCommand", " MDTM\r\n XSHA\r\n MD5", nullptr, nullptr, nullptr, nullptr, 0,
        "^ferrow: --verify: the server offers no checksum command \\(HASH, XSHA256, XSHA1, XMD5, "
        "XCRC\\); files are not verified\n$"},
};

void PrintTo(const FormCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyForms : public ::testing::TestWithParam<FormCase>
{
};

TEST_P(VerifyForms, GoodPassesAndEveryOtherReplyFails)
{
    const FormCase &c = GetParam();
    fixtures::ScriptedFtpServer server;
    // The script gives the client's commands in their expected order: log in, enter the folder,
    // ask the size (5, the length of "hello"), fetch the file, and only after the 226 ask FEAT. A
    // change in the order in which the client sends these needs the same change here.
    server.login(QStringLiteral("alice"), QStringLiteral("secret"))
        .expect("PWD")
        .reply("257 \"/\" is the folder")
        .expect("CWD /d")
        .reply("250 ok")
        .expect("TYPE I")
        .reply("200 ok")
        .expect("SIZE f.bin")
        .reply("213 5")
        .expect("EPSV")
        .reply(
            QStringLiteral("229 Entering Extended Passive Mode (|||%1|)").arg(server.passivePort()))
        .expect("RETR f.bin")
        .reply("150 here")
        .dataAccept()
        .dataSend("hello")
        .dataClose()
        .reply("226 done")
        .expect("FEAT")
        .sendRaw(QByteArray("211-Features:\r\n") + c.feature + "\r\n211 End\r\n");
    // In the row HashInForce this step is left out, and the script goes from FEAT straight to
    // HASH, because SHA-256 is already selected.
    if (c.select)
        server.expect(QString::fromLatin1(c.select)).sendRaw(c.selectReply);
    // Left out for two rows: HashOptsRefused, where the client has to give up after the 501, and
    // NoCommand, where the conversation ends with FEAT.
    if (c.command)
        server.expect(QString::fromLatin1(c.command)).sendRaw(c.reply);
    QTemporaryDir work;
    clirun::Run run;
    // --quiet keeps progress and summaries from stderr, which the "^$" rows rely on. The messages
    // name the target path, and the patterns match it with \S+, so the temporary folder's path
    // must not contain spaces.
    run.args = QStringList {"--quiet", "--verify", "get",
        QStringLiteral("ftp://alice@127.0.0.1:%1/d/f.bin").arg(server.port()), "-o",
        work.filePath("f.bin")};
    run.password = QStringLiteral("secret");
    run.workDir = work.path();
    const clirun::Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    // Catches a client that stops early, for example one that never asks for the checksum: the
    // exit code could still be 0 and stderr empty.
    EXPECT_TRUE(server.done()) << server.failure().toStdString();
    EXPECT_TRUE(r.err.contains(QRegularExpression(QString::fromLatin1(c.said))))
        << r.err.toStdString();
    // Whatever the verdict, the download stays as it came.
    EXPECT_EQ(ReadFile(work.filePath("f.bin")), QByteArray("hello"));
}

INSTANTIATE_TEST_SUITE_P(Commands, VerifyForms, ::testing::ValuesIn(FormCases),
    [](const auto &info) { return std::string(info.param.name); });

// ---- servers without a checksum command

// pyftpdlib and vsftpd offer none: said once for the run, the files move as
// without --verify.
class VerifyUnoffered : public ::testing::TestWithParam<fixtures::RealFtpServer::Kind>
{
};

TEST_P(VerifyUnoffered, SaidOnceAndTheFilesStillMove)
{
    fixtures::RealFtpServer server(GetParam());
    FIXTURES_START_SERVER(server, {1000, 2000, 3000});
    QTemporaryDir work;
    // The folder must be there before the run, since three downloads go into it under their own
    // names.
    QDir(work.path()).mkdir("out");
    // Two connections for three files, so that a note given per connection or per file would show
    // up more than once.
    QStringList args {"--quiet", "--verify", "-j", "2", "get"};
    for (qint64 n : {1000, 2000, 3000})
        args << clirun::Url(server, "/" + fixtures::RealFtpServer::SampleName(n));
    args << "-o" << work.filePath("out");
    clirun::Run run;
    run.args = args;
    run.password = server.password();
    run.workDir = work.path();
    const clirun::Result r = clirun::RunCliProgram(run);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Equality with the complete text, not a search, is what proves that the note comes once and
    // that nothing else is printed.
    EXPECT_EQ(r.err,
        QStringLiteral("ferrow: --verify: the server offers no checksum command (HASH, XSHA256, "
                       "XSHA1, XMD5, XCRC); files are not verified\n"));
    // The contents are compared with the generator's bytes and not with the server's copies, so
    // the check needs nothing from the server after the run.
    for (qint64 n : {1000, 2000, 3000})
        EXPECT_EQ(ReadFile(work.filePath("out/" + fixtures::RealFtpServer::SampleName(n))),
            fixtures::PatternBytes(0, n));
}

INSTANTIATE_TEST_SUITE_P(Servers, VerifyUnoffered,
    ::testing::ValuesIn(fixtures::AllRealServerKinds()), fixtures::RealServerKindPrinter());

// ---- every transfer form against proftpd's mod_digest

clirun::Result RunAgainst(const proftpd::Server &server, const QString &work,
    const QStringList &args, const QHash<QString, QString> &env = {}, const QString &stdinFile = {})
{
    // The working folder is also what relative names on the command line are resolved against, so
    // cases can write "up.bin" for a file in work. An empty stdinFile means that no input is fed.
    clirun::Run run;
    run.args = args;
    run.password = server.password();
    run.workDir = work;
    run.env = env;
    run.stdinFile = stdinFile;
    return clirun::RunCliProgram(run);
}

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, and that has to be the test itself. start() gives the reason as text, empty on
// success. The skip is asked about first: it comes with a reason too, which the assertion would
// report as a failure.
#define START_PROFTPD(server)                                                                      \
    do {                                                                                           \
        const QString why = (server).start();                                                      \
        if ((server).skipped())                                                                    \
            GTEST_SKIP() << why.toStdString();                                                     \
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();                                           \
    } while (false)

// QString::count also counts overlapping matches, so patterns should begin with fixed text such as
// "> HASH /", which can match only once for each command in the log.
int Count(const QString &text, const QString &pattern)
{
    return int(text.count(QRegularExpression(pattern)));
}

// One way of moving files, with what to prepare, how many checksums to expect and which pairs of
// files must be equal afterwards. The set-up is a function because server URLs can be built only
// when the server is running.
struct TransferCase
{
    const char *name;
    // Sets the server's and the local files up; gives the command line
    // (--verbose and --verify are added).
    std::function<QStringList(const proftpd::Server &, const QString &work)> setUp;
    // Counted in files, not in connections or ranges: a download in three segments still has 1,
    // and a tree has one for each file, with none for its folders.
    int files; // checked by one HASH each
    // What must be where afterwards: local path (in work) and server path.
    QList<QPair<QString, QString>> same;
    // This field and the two after it have defaults, so simple rows stop earlier. Rows are
    // initialized by position: one that wants shows has to spell out env and fromStdin as well.
    QHash<QString, QString> env = {};
    // Feeds the file in.bin from the work folder to the client; setUp must have written it under
    // that name.
    bool fromStdin = false;
    const char *shows = nullptr; // a pattern stderr must match: the form took effect
};

// Has to give the same bytes on each call, as has Large: the tests build the files and the
// expected contents from separate calls.
QByteArray Small()
{
    return fixtures::PatternBytes(0, 70000);
}

QByteArray Large()
{
    return fixtures::PatternBytes(0, 600000);
}

const TransferCase TransferCases[] = {
    {"GetOne",
        [](const proftpd::Server &s, const QString &) {
            s.put("/one.bin", Small());
            return QStringList {"get", s.url("/one.bin"), "-o", "one.bin"};
        },
        1, {{"one.bin", "/one.bin"}}},
    {"GetSeveralOnTwoConnections",
        [](const proftpd::Server &s, const QString &work) {
            QDir(work).mkdir("out");
            s.put("/a.bin", Small());
            s.put("/b.bin", Large());
            // An empty file is checked like the others, which is why this row expects three HASH
            // commands and not two.
            s.put("/c.bin", QByteArray());
            return QStringList {
                "-j", "2", "get", s.url("/a.bin"), s.url("/b.bin"), s.url("/c.bin"), "-o", "out"};
        },
        3, {{"out/a.bin", "/a.bin"}, {"out/b.bin", "/b.bin"}, {"out/c.bin", "/c.bin"}}, {}, false,
        "\\[2\\] > RETR "},
    {"GetInSegments",
        [](const proftpd::Server &s, const QString &) {
            // The row sets the smallest segment to 1000 bytes, so 600000 bytes can be split in
            // three. Its pattern asks for a REST that does not start with 0, which shows that a
            // range began inside the file.
            s.put("/large.bin", Large());
            return QStringList {"--segments", "3", "get", s.url("/large.bin"), "-o", "large.bin"};
        },
        1, {{"large.bin", "/large.bin"}}, {{"FERROW_SEGMENT_MIN_BYTES", "1000"}}, false,
        "\\[\\d\\] > REST [1-9]"},
    {"PutOne",
        [](const proftpd::Server &s, const QString &work) {
            WriteFile(work + "/up.bin", Large());
            return QStringList {"put", "up.bin", s.url("/up.bin")};
        },
        1, {{"up.bin", "/up.bin"}}},
    {"PutSeveral",
        [](const proftpd::Server &s, const QString &work) {
            WriteFile(work + "/x.bin", Small());
            // The space in the name has to survive the command line, the upload and the path given
            // to HASH, where a cut name would ask about another file.
            WriteFile(work + "/y name.bin", Large());
            return QStringList {"-j", "2", "put", "x.bin", "y name.bin", s.url("/")};
        },
        2, {{"x.bin", "/x.bin"}, {"y name.bin", "/y name.bin"}}, {}, false, "\\[2\\] > STOR "},
    {"PutStandardInput",
        [](const proftpd::Server &s, const QString &work) {
            WriteFile(work + "/in.bin", Small());
            return QStringList {"put", "-", s.url("/piped.bin")};
        },
        1, {{"in.bin", "/piped.bin"}}, {}, true},
    {"PutTree",
        [](const proftpd::Server &s, const QString &work) {
            // makeTree writes five files, one of them empty, and two empty folders, hence five
            // checksums. Only three of the files are listed for the byte comparison, among them
            // the one with a space and letters beyond ASCII in its path.
            treefiles::makeTree(work + "/src");
            return QStringList {"put", "-r", "src", s.url("/tree/")};
        },
        5,
        {{"src/top.txt", "/tree/top.txt"}, {"src/big/few.bin", "/tree/big/few.bin"},
            {"src/with space/n\xc3\xa4me \xe2\x82\xac.dat",
                "/tree/with space/n\xc3\xa4me \xe2\x82\xac.dat"}}},
    {"GetTree",
        [](const proftpd::Server &s, const QString &) {
            // Files at three depths and one of zero bytes, so the check is shown to follow the
            // tree down and not only to cover its top folder.
            s.put("/t/one.txt", "one\n");
            s.put("/t/sub/two.bin", Large());
            s.put("/t/sub/deeper/zero", QByteArray());
            return QStringList {"get", "-r", s.url("/t/"), "-o", "back"};
        },
        3,
        {{"back/one.txt", "/t/one.txt"}, {"back/sub/two.bin", "/t/sub/two.bin"},
            {"back/sub/deeper/zero", "/t/sub/deeper/zero"}}},
};

void PrintTo(const TransferCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyProftpd : public ::testing::TestWithParam<TransferCase>
{
};

// Each file is checked once it is whole (a segmented one once, after its
// ranges are joined), SHA-256 picked over the SHA-1 proftpd starts with.
TEST_P(VerifyProftpd, EveryFormPasses)
{
    const TransferCase &c = GetParam();
    proftpd::Server server;
    START_PROFTPD(server);
    QTemporaryDir work;
    // --verbose puts the conversation with the server on stderr, and the counts below read it from
    // there. setUp runs here, after the start, because it stores files on the server and asks for
    // its URLs.
    const QStringList args = QStringList {"--verbose", "--verify"} + c.setUp(server, work.path());
    const clirun::Result r = RunAgainst(
        server, work.path(), args, c.env, c.fromStdin ? work.filePath("in.bin") : QString());
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The slash keeps "OPTS HASH SHA-256" out of the count: only a HASH followed by an absolute
    // path is a request for a checksum.
    EXPECT_EQ(Count(r.err, QStringLiteral("> HASH /")), c.files) << r.err.toStdString();
    // As many good replies as requests: a range from byte 0, 64 hex digits, then a space before
    // the name.
    EXPECT_EQ(Count(r.err, QStringLiteral("< 213 SHA-256 0-\\d+ [0-9a-f]{64} ")), c.files);
    // A lower bound only, since a run over several connections may have to select the algorithm on
    // more than one of them.
    EXPECT_GE(Count(r.err, QStringLiteral("> OPTS HASH SHA-256")), 1);
    EXPECT_FALSE(r.err.contains(QStringLiteral("checksums differ"))) << r.err.toStdString();
    if (c.shows)
        EXPECT_TRUE(r.err.contains(QRegularExpression(QString::fromLatin1(c.shows))))
            << r.err.toStdString();
    for (const auto &[local, remote] : c.same) {
        const QByteArray there = ReadFile(server.root() + remote);
        EXPECT_EQ(ReadFile(work.filePath(local)), there) << local.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, VerifyProftpd, ::testing::ValuesIn(TransferCases),
    [](const auto &info) { return std::string(info.param.name); });

// -c continues a partial file: when the part already there differs from the
// other side's start, the whole file differs, and --verify says so; without
// it the run would end in success.
TEST(VerifyProftpdResumed, AStartThatDiffersFailsBothWays)
{
    proftpd::Server server;
    START_PROFTPD(server);
    QTemporaryDir work;
    const QString local = work.filePath("get.bin");
    server.put("/get.bin", Large());
    QByteArray start = Large().left(1000);
    // One bit is changed and the length stays 1000, so the client continues at byte 1000 and
    // fetches the other 599000 bytes without touching the difference.
    start[10] = char(start[10] ^ 0x01);
    ASSERT_TRUE(WriteFile(local, start));
    clirun::Result r = RunAgainst(
        server, work.path(), {"--verify", "-c", "get", server.url("/get.bin"), "-o", local});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // want is the digest of the sound file and have that of the file with the changed byte. For
    // the download the server holds want and the local file have; for the upload further down it
    // is the other way round, so the arguments of the message change places.
    const QByteArray want = QCryptographicHash::hash(Large(), QCryptographicHash::Sha256).toHex();
    // The file expected after the run: sound except for byte 10, since continuing adds the missing
    // end and does not repair the start.
    QByteArray got = Large();
    got[10] = char(got[10] ^ 0x01);
    const QByteArray have = QCryptographicHash::hash(got, QCryptographicHash::Sha256).toHex();
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("ferrow: get.bin: the SHA-256 checksums differ: the server's file has "
                       "%1, the local file %2 has %3; the downloaded file %2 is kept as it came, "
                       "and it does not match\n")
            .arg(QString::fromLatin1(want), local, QString::fromLatin1(have))))
        << r.err.toStdString();
    EXPECT_EQ(ReadFile(local), got) << "kept as it came";

    const QString up = work.filePath("put.bin");
    ASSERT_TRUE(WriteFile(up, Large()));
    // The same damaged start, now on the server. The upload adds the rest, so the server's copy
    // ends as the same bytes as got.
    server.put("/put.bin", start);
    r = RunAgainst(server, work.path(), {"--verify", "-c", "put", up, server.url("/put.bin")});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("ferrow: put.bin: the SHA-256 checksums differ: the server's file has "
                       "%1, the local file %2 has %3; the server's copy is left as it is, and it "
                       "does not match\n")
            .arg(QString::fromLatin1(have), up, QString::fromLatin1(want))))
        << r.err.toStdString();
    EXPECT_EQ(ReadFile(server.root() + "/put.bin"), got);

    // The same two runs without --verify report success: what --verify is for.
    ASSERT_TRUE(WriteFile(local, start));
    // The partial file had to be written again before this, because the verified run left a
    // complete one. Continuing it gives the same damaged file, but nothing compares the start, so
    // the exit code is 0.
    r = RunAgainst(server, work.path(), {"-q", "-c", "get", server.url("/get.bin"), "-o", local});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// A segmented download that -c continues from a record whose done range
// holds a changed byte: the ranges fetched now are sound, the file they join
// into is not, and it is checked once it is whole.
TEST(VerifyProftpdResumed, ASegmentedDownloadIsCheckedWhole)
{
    proftpd::Server server;
    START_PROFTPD(server);
    QTemporaryDir work;
    server.put("/large.bin", Large());
    // Planned with the client's own function, from the same size and count as the command line
    // below gives, so that the record fits the download it is meant to continue.
    QList<cli::ByteRange> ranges = cli::PlanRanges(Large().size(), 3);
    // Marks the first range as complete, so the client takes its bytes from the partial file and
    // does not fetch them again.
    ranges[0].done = ranges[0].length;
    QByteArray part = Large().left(ranges[0].length);
    // The changed byte must lie inside the first range; in a range still to be fetched it would be
    // overwritten with sound data and the checksums would match.
    part[77] = char(part[77] ^ 0x20);
    ASSERT_TRUE(WriteFile(work.filePath("large.bin.part"), part));
    ASSERT_TRUE(
        WriteFile(work.filePath("large.bin.part.ranges"), cli::RecordText(Large().size(), ranges)));
    const clirun::Result r = RunAgainst(server, work.path(),
        {"--verbose", "--verify", "-c", "--segments", "3", "get", server.url("/large.bin"), "-o",
            "large.bin"},
        {{"FERROW_SEGMENT_MIN_BYTES", "1000"}});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    // Three ranges less the one recorded as done. A third RETR would mean that the record was not
    // used.
    EXPECT_EQ(Count(r.err, QStringLiteral("> RETR ")), 2) << "the two ranges not done";
    // One request for the whole file, not one for each range.
    EXPECT_EQ(Count(r.err, QStringLiteral("> HASH /large.bin")), 1);
    // Begins with a line end because --verbose prints the conversation before the message. The
    // local file appears as plain large\.bin, the relative name given with -o.
    EXPECT_TRUE(r.err.contains(QRegularExpression(QStringLiteral(
        "\\nferrow: large\\.bin: the SHA-256 checksums differ: the server's file has [0-9a-f]{64}, "
        "the local file large\\.bin has [0-9a-f]{64}; the downloaded file large\\.bin is kept as "
        "it came, and it does not match\\n"))))
        << r.err.toStdString();
    QByteArray joined = Large();
    joined[77] = char(joined[77] ^ 0x20);
    EXPECT_EQ(ReadFile(work.filePath("large.bin")), joined);
    // The file gets its final name although the check fails: the message and the exit code report
    // the difference, and the data is kept.
    EXPECT_FALSE(QFile::exists(work.filePath("large.bin.part")));
}

} // namespace
