// SPDX-License-Identifier: Apache-2.0
#include "host/protect.h"
#include "host/runtimeerror.h"
#include "private_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace host;

namespace {

// Exercises sealing a string with Protect and opening it again with Unprotect, which depend on a
// key file in the user's data folder. Each test gets a new fixture and with it a new PrivateHome,
// so it starts without a key; the first Protect makes one and later calls reuse it. Some tests go
// behind the interface and plant, damage or inspect the key file through ProtectKeyFilePath.
class ProtectTest : public ::testing::Test
{
protected:
    // Returns 0 when the call raises nothing. The text is written only when a RuntimeError is
    // caught, so a variable used for several calls keeps its old content if a later one succeeds.
    static int errorOf(const std::function<void()> &call, QString *text = nullptr)
    {
        try {
            call();
        } catch (const RuntimeError &e) {
            if (text)
                *text = e.description();
            return e.number();
        }
        return 0;
    }

    PrivateHome home;
};

TEST_F(ProtectTest, RoundTripsAndIsRecognisable)
{
    const QString secrets[]
        = {QString(), QStringLiteral("hunter2"), QStringLiteral("p\u00e4ss w\u00f6rd \U0001F511"),
            QStringLiteral("protected:v1:not really"), QString(3000, u'x')};
    for (const QString &secret : secrets) {
        const QString sealed = Protect(secret);
        EXPECT_TRUE(IsProtected(sealed));
        EXPECT_TRUE(sealed.startsWith(ProtectedPrefix()));
        // Every string contains the empty string, so for the empty secret the check looks for a
        // control character instead.
        EXPECT_FALSE(sealed.contains(secret.isEmpty() ? QStringLiteral("\x01") : secret));
        EXPECT_EQ(Unprotect(sealed), secret);
    }
    // A fresh nonce each time: the same secret never looks the same twice.
    EXPECT_NE(Protect(QStringLiteral("same")), Protect(QStringLiteral("same")));
}

TEST_F(ProtectTest, PlainTextPassesUnchanged)
{
    for (const QString &plain :
        {QString(), QStringLiteral("secret"), QStringLiteral("protected")}) {
        EXPECT_FALSE(IsProtected(plain));
        EXPECT_EQ(Unprotect(plain), plain);
    }
}

TEST_F(ProtectTest, TamperedValuesAreRefused)
{
    const QString sealed = Protect(QStringLiteral("hunter2"));
    QString flipped = sealed;
    const qsizetype at = ProtectedPrefix().size() + 30;
    // Choosing between two letters makes sure the character really changes, whatever the sealed
    // text holds there. Both are valid base64, so the refusal can't rest on decoding alone.
    flipped[at] = flipped[at] == u'A' ? u'B' : u'A';
    const QString cases[] = {
        flipped,
        sealed.left(sealed.size() - 4),
        ProtectedPrefix(),
        ProtectedPrefix() + QStringLiteral("!!!not base64!!!"),
        ProtectedPrefix() + QStringLiteral("AAAA"),
        sealed + QStringLiteral("AAAA"),
    };
    for (const QString &bad : cases) {
        QString text;
        EXPECT_EQ(errorOf([&] { Unprotect(bad); }, &text), ErrProtectedValue) << bad.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("cannot be opened")));
    }
}

TEST_F(ProtectTest, KeyFileIsPrivateAndMadeOnce)
{
    EXPECT_EQ(ProtectKeyFilePath(), home.dataHome() + QStringLiteral("/Ferrow/protect.key"));
    // Asking for the path must not create the key; only the Protect below does.
    EXPECT_FALSE(QFileInfo::exists(ProtectKeyFilePath()));
    const QString sealed = Protect(QStringLiteral("x"));
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(ProtectKeyFilePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    QFile key(ProtectKeyFilePath());
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    const QByteArray bytes = key.readAll();
    // A second use must leave the key as it is, since a new one would make the value sealed above
    // impossible to open.
    Protect(QStringLiteral("y"));
    QFile again(ProtectKeyFilePath());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), bytes);
    EXPECT_EQ(Unprotect(sealed), QStringLiteral("x"));
    // Nothing but the key is left behind in its folder.
    EXPECT_EQ(QFileInfo(ProtectKeyFilePath()).dir().entryList(QDir::Files | QDir::Hidden),
        QStringList {QStringLiteral("protect.key")});
}

TEST_F(ProtectTest, AKeyFileMadeByAnotherProcessIsUsed)
{
    // Opening a QFile for writing doesn't create missing folders.
    QDir().mkpath(QFileInfo(ProtectKeyFilePath()).absolutePath());
    const QByteArray theirs(32, '\x5a');
    QFile file(ProtectKeyFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(theirs);
    file.close();
    // The new file's mode depends on the umask, and a key that others can read is refused, as the
    // last test shows.
    ASSERT_EQ(::chmod(QFile::encodeName(ProtectKeyFilePath()).constData(), 0600), 0);
    const QString sealed = Protect(QStringLiteral("shared"));
    EXPECT_EQ(Unprotect(sealed), QStringLiteral("shared"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The round trip would also succeed with a replaced key, so the bytes are compared too.
    EXPECT_EQ(file.readAll(), theirs);
}

TEST_F(ProtectTest, AnotherKeyCannotOpenTheValue)
{
    const QString sealed = Protect(QStringLiteral("hunter2"));
    // Redirects the folders a second time, away from the key that sealed the value. It is
    // destroyed before the fixture's own home, so the variables are restored in the right order.
    PrivateHome otherUser;
    EXPECT_EQ(errorOf([&] { Unprotect(sealed); }), ErrProtectedValue);
}

TEST_F(ProtectTest, UnsafeKeyFilesAreRefused)
{
    Protect(QStringLiteral("make the key"));
    const QByteArray path = QFile::encodeName(ProtectKeyFilePath());
    QString text;

    ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    EXPECT_EQ(errorOf([] { Protect(QStringLiteral("x")); }, &text), ErrProtectKeyFile);
    EXPECT_TRUE(text.contains(QStringLiteral("0600"))) << text.toStdString();

    // The mode is put right first, so that the five extra bytes, 37 instead of 32, are the only
    // thing wrong.
    ASSERT_EQ(::chmod(path.constData(), 0600), 0);
    QFile file(ProtectKeyFilePath());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("extra");
    file.close();
    EXPECT_EQ(errorOf([] { Protect(QStringLiteral("x")); }, &text), ErrProtectKeyFile);
    EXPECT_TRUE(text.contains(QStringLiteral("wrong size"))) << text.toStdString();
}

} // namespace
