// SPDX-License-Identifier: Apache-2.0
#include "host/settingsstore.h"
#include "private_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace host;

namespace {

// Exercises a per-user store of string values, each found by an application, a section and a key
// name, and kept in one INI file. Each test gets its own PrivateHome and so starts without a file.
// Values go in through Save and come back through Get or Contains, while the file itself is
// examined for its mode and inode to see how it was written. The last test starts this same
// program twice more as child processes, which write into the parent's private folders at the same
// time.
const QString kNul = QString(QChar(0));

class SettingsStoreTest : public ::testing::Test
{
protected:
    PrivateHome home;
};

TEST_F(SettingsStoreTest, LivesInTheUsersConfigFolder)
{
    EXPECT_EQ(
        SettingsStore::FilePath(), home.configHome() + QStringLiteral("/Ferrow/settings.ini"));
    SettingsStore::Save(
        QStringLiteral("App"), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v"));
    // Written at once, in INI form, readable by anyone opening the file now.
    QSettings raw(SettingsStore::FilePath(), QSettings::IniFormat);
    // Only the number of entries is checked, so the test doesn't depend on how names are spelled
    // in the file; it also shows that the store adds no entries of its own.
    EXPECT_EQ(raw.allKeys().size(), 1);
}

TEST_F(SettingsStoreTest, MissingKeyGivesTheDefault)
{
    // The section name is one character long, the character with code zero, and not empty. Without
    // a default argument a missing key gives an empty string.
    EXPECT_EQ(SettingsStore::Get(QStringLiteral("Engine"), kNul, QStringLiteral("LastErrorCode")),
        QString());
    EXPECT_EQ(SettingsStore::Get(QStringLiteral("Engine"), kNul, QStringLiteral("LastErrorCode"),
                  QStringLiteral("0")),
        QStringLiteral("0"));
    EXPECT_FALSE(SettingsStore::Contains(QStringLiteral("Engine"), kNul, QStringLiteral("x")));
    SettingsStore::Delete(QStringLiteral("Engine"), kNul, QStringLiteral("x")); // no store yet
}

TEST_F(SettingsStoreTest, TheSectionOfCodeZeroIsItsOwn)
{
    const QString app = QStringLiteral("Engine");
    SettingsStore::Save(app, kNul, QStringLiteral("LastErrorCode"), QStringLiteral("530"));
    SettingsStore::Save(app, kNul, QStringLiteral("LastErrorStr"), QStringLiteral("Login failed"));
    EXPECT_EQ(
        SettingsStore::Get(app, kNul, QStringLiteral("LastErrorCode")), QStringLiteral("530"));
    EXPECT_EQ(SettingsStore::Get(app, kNul, QStringLiteral("LastErrorStr")),
        QStringLiteral("Login failed"));
    // These are the names the section could be confused with if it were cut at the zero character,
    // trimmed, or written as a digit.
    for (const QString &other : {QString(), QStringLiteral(" "), QStringLiteral("0")}) {
        EXPECT_FALSE(SettingsStore::Contains(app, other, QStringLiteral("LastErrorCode")))
            << other.toStdString();
    }
}

TEST_F(SettingsStoreTest, AnyCharactersInNamesAndValuesRoundTrip)
{
    // Many of these mean something to QSettings or to the INI form: a slash separates groups,
    // brackets open a section, an equals sign ends a key, and General is the section for keys
    // without a group. "A" and "a" must stay apart even though they differ only in case.
    const QString names[] = {
        QString(),
        kNul,
        QStringLiteral("a/b"),
        QStringLiteral("a\\b"),
        QStringLiteral("a=b"),
        QStringLiteral("[x]"),
        QStringLiteral(";#"),
        QStringLiteral(" lead and trail "),
        QStringLiteral("General"),
        QStringLiteral("%General"),
        QStringLiteral("A"),
        QStringLiteral("a"),
        QStringLiteral("_0041"),
        QStringLiteral("\u00e9\u4e2d\U0001F600"),
        QStringLiteral("line\nbreak"),
        QStringLiteral("//"),
    };
    // In QSettings' INI form a comma can split a value into a list, a leading @ marks a typed
    // value and a semicolon starts a comment, so each of these has to be escaped to come back as
    // the same string.
    const QString values[] = {
        QString(),
        QStringLiteral("a, b"),
        QStringLiteral("@Variant(\\0)"),
        QStringLiteral("line\nbreak\r\n"),
        QString(QChar(0)) + QStringLiteral("x"),
        QStringLiteral("  spaces  "),
        QStringLiteral("\"quoted\""),
        QStringLiteral(";comment"),
        QStringLiteral("\u00e9\u4e2d\U0001F600"),
        QString(5000, u'z'),
    };
    const int n = int(std::size(names));
    const int m = int(std::size(values));
    // Every name in every place, each triple with its own value.
    struct Triple
    {
        // Positions in the names array for the application, the section and the key.
        int a, s, k;
    };
    std::vector<Triple> triples;
    // With 16 names, 5 and 3 share no factor with the count, so the second triple also puts every
    // name once in each place. For i = 3 it is (3, 0, 11). It never equals the first triple,
    // because that would need 4 * i + 1, an odd number, to be divisible by 16. Recheck both points
    // when the number of names changes, since a repeated triple would overwrite an earlier value.
    for (int i = 0; i < n; ++i) {
        triples.push_back({i, i, i});
        triples.push_back({i, (i * 5 + 1) % n, (i * 3 + 2) % n});
    }
    const QString marker = QStringLiteral("#");
    for (std::size_t t = 0; t < triples.size(); ++t) {
        const Triple &x = triples[t];
        // The number at the end makes each value unique although the 10 values repeat over 32
        // triples: triple 12 stores the third value followed by "#12". Two names that fell
        // together would therefore be noticed.
        SettingsStore::Save(
            names[x.a], names[x.s], names[x.k], values[t % m] + marker + QString::number(t));
    }
    // Reading starts only after everything is written, so a later triple that overwrote an earlier
    // one is caught. The check after the loop uses a triple that differs only in its application
    // from (0, 0, 0), which was saved.
    for (std::size_t t = 0; t < triples.size(); ++t) {
        const Triple &x = triples[t];
        EXPECT_EQ(SettingsStore::Get(names[x.a], names[x.s], names[x.k]),
            values[t % m] + marker + QString::number(t))
            << x.a << "/" << x.s << "/" << x.k;
    }
    // Names differing in one place never meet.
    EXPECT_FALSE(SettingsStore::Contains(names[1], names[0], names[0]));
}

TEST_F(SettingsStoreTest, DeleteRemovesOnlyThatKey)
{
    const QString app = QStringLiteral("App");
    SettingsStore::Save(app, QStringLiteral("S"), QStringLiteral("one"), QStringLiteral("1"));
    SettingsStore::Save(app, QStringLiteral("S"), QStringLiteral("two"), QStringLiteral("2"));
    SettingsStore::Delete(app, QStringLiteral("S"), QStringLiteral("one"));
    EXPECT_FALSE(SettingsStore::Contains(app, QStringLiteral("S"), QStringLiteral("one")));
    EXPECT_EQ(
        SettingsStore::Get(app, QStringLiteral("S"), QStringLiteral("two")), QStringLiteral("2"));
}

// The store's folder is taken by a plain file (which stops root as well): no
// write fails its caller; the values live on in memory and the store says why.
TEST_F(SettingsStoreTest, AStoreThatCannotBeWrittenKeepsItsValuesInMemory)
{
    // Only the parent folder is made here; the store's own folder name is then used up by the
    // plain file.
    QDir().mkpath(home.configHome());
    QFile blocker(home.configHome() + QStringLiteral("/Ferrow"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString app = QStringLiteral("A"), section = QStringLiteral("S");
    SettingsStore::Save(app, section, QStringLiteral("K"), QStringLiteral("v"));
    SettingsStore::Save(app, section,
        {{QStringLiteral("code"), QStringLiteral("550")},
            {QStringLiteral("text"), QStringLiteral("DELE command failed.")}});
    // Nothing could reach the disk, so these reads can be answered only from memory, for the
    // single value as well as for the pair saved in one call.
    EXPECT_EQ(SettingsStore::Get(app, section, QStringLiteral("K")), QStringLiteral("v"));
    EXPECT_EQ(SettingsStore::Get(app, section, QStringLiteral("code")), QStringLiteral("550"));
    EXPECT_EQ(SettingsStore::Get(app, section, QStringLiteral("text")),
        QStringLiteral("DELE command failed."));
    EXPECT_TRUE(SettingsStore::Contains(app, section, QStringLiteral("K")));
    // Deleting has to work on the values in memory too, and afterwards the caller's default
    // applies again.
    SettingsStore::Delete(app, section, QStringLiteral("K"));
    EXPECT_FALSE(SettingsStore::Contains(app, section, QStringLiteral("K")));
    EXPECT_EQ(SettingsStore::Get(app, section, QStringLiteral("K"), QStringLiteral("gone")),
        QStringLiteral("gone"));
    // The failure is reported through this text and not by an exception, and it names the file so
    // that a user can find the cause.
    EXPECT_TRUE(SettingsStore::WriteFailure().contains(SettingsStore::FilePath()))
        << SettingsStore::WriteFailure().toStdString();
    EXPECT_TRUE(SettingsStore::WriteFailure().startsWith(QStringLiteral("Path/File access error")));
    EXPECT_FALSE(QFileInfo::exists(SettingsStore::FilePath()));
}

// Gives the permission bits together with the set-id and sticky bits, without the file type. A
// failed stat gives -1, which no real mode equals.
int ModeOf(const QString &path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// What a server said may be in the store: the file is the user's alone, and
// one that others could read is tightened at the next write.
TEST_F(SettingsStoreTest, TheFileIsTheUsersAlone)
{
    SettingsStore::Save(
        QStringLiteral("App"), QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v"));
    EXPECT_EQ(ModeOf(SettingsStore::FilePath()), 0600);
    ASSERT_TRUE(QFile::setPermissions(SettingsStore::FilePath(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    // Confirms that the file really is open to others before the next write; otherwise the check
    // for 0600 below could pass without any tightening.
    ASSERT_EQ(ModeOf(SettingsStore::FilePath()), 0644);
    // A different key is saved on purpose: repeating the first one would change nothing, and a
    // write that changes nothing is skipped, so the mode would stay as it is.
    SettingsStore::Save(
        QStringLiteral("App"), QStringLiteral("S"), QStringLiteral("K2"), QStringLiteral("w"));
    EXPECT_EQ(ModeOf(SettingsStore::FilePath()), 0600);
    EXPECT_EQ(SettingsStore::Get(QStringLiteral("App"), QStringLiteral("S"), QStringLiteral("K")),
        QStringLiteral("v"));
}

// Tells whether a path still leads to the same file. It gives 0 when stat fails, so callers must
// rule that out before comparing two results.
ino_t InodeOf(const QString &path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Each write that changes the file replaces it (a new file renamed over the
// old, synced to disk); one that would change nothing leaves it alone, and
// several keys go in one write.
TEST_F(SettingsStoreTest, AWriteThatChangesNothingIsSkipped)
{
    const QString app = QStringLiteral("Engine"), section = QStringLiteral("S");
    SettingsStore::Save(app, section,
        {{QStringLiteral("LastErrorCode"), QStringLiteral("550")},
            {QStringLiteral("LastErrorStr"), QStringLiteral("DELE command failed.")}});
    const ino_t first = InodeOf(SettingsStore::FilePath());
    // Without this, two failed lookups would compare equal and the test would pass with no file at
    // all.
    ASSERT_NE(first, ino_t(0));
    SettingsStore::Save(app, section, QStringLiteral("LastErrorCode"), QStringLiteral("550"));
    SettingsStore::Save(app, section,
        {{QStringLiteral("LastErrorCode"), QStringLiteral("550")},
            {QStringLiteral("LastErrorStr"), QStringLiteral("DELE command failed.")}});
    // Deleting a key that was never there counts as no change, so it must not replace the file
    // either.
    SettingsStore::Delete(app, section, QStringLiteral("NeverWritten"));
    EXPECT_EQ(InodeOf(SettingsStore::FilePath()), first);
    SettingsStore::Save(app, section, QStringLiteral("LastErrorCode"), QStringLiteral("0"));
    // The new file exists beside the old one until the rename, so the two can't share an inode
    // number; a changed number shows that the file was replaced and not rewritten in place.
    EXPECT_NE(InodeOf(SettingsStore::FilePath()), first);
    EXPECT_EQ(
        SettingsStore::Get(app, section, QStringLiteral("LastErrorCode")), QStringLiteral("0"));
    EXPECT_EQ(SettingsStore::Get(app, section, QStringLiteral("LastErrorStr")),
        QStringLiteral("DELE command failed."));
}

// Used by the children when writing and by the parent when checking, so the two can't drift apart.
constexpr int kKeysPerWriter = 150;
const char *const kWriterVariable = "FERROW_SETTINGS_WRITER";

// Run only as a child of the test below, which sets the variable.
TEST(DISABLED_SettingsStoreWriter, WritesItsShareOfKeys)
{
    // Serves as the section name and as the start of each value, so the two children never write
    // the same key. If the variable isn't set, the test fails before it stores anything.
    const QString name = qEnvironmentVariable(kWriterVariable);
    ASSERT_FALSE(name.isEmpty());
    for (int i = 0; i < kKeysPerWriter; ++i)
        SettingsStore::Save(QStringLiteral("Shared"), name, QStringLiteral("k%1").arg(i),
            QStringLiteral("%1-%2").arg(name).arg(i));
}

TEST_F(SettingsStoreTest, TwoProcessesWritingAtOnceLoseNothing)
{
    // An entry from before the children start must survive as well, which it wouldn't if a child
    // wrote the file from its own keys alone.
    SettingsStore::Save(QStringLiteral("Shared"), QStringLiteral("before"), QStringLiteral("k"),
        QStringLiteral("kept"));
    const QStringList writers = {QStringLiteral("first"), QStringLiteral("second")};
    std::vector<std::unique_ptr<QProcess>> children;
    for (const QString &name : writers) {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kWriterVariable), name);
        // The child test has no PrivateHome of its own, so these variables decide where it writes;
        // both children have to meet in the parent's file.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.configHome());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.dataHome());
        child->setProcessEnvironment(env);
        // Puts error output into the same channel, so the readAll in the failure message below
        // shows everything the child printed.
        child->setProcessChannelMode(QProcess::MergedChannels);
        // Starting doesn't wait for the child to finish, so both can run at once. The name filter
        // picks the writer test alone, and the other flag is needed because gtest skips tests
        // marked DISABLED_.
        child->start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_also_run_disabled_tests"),
                QStringLiteral("--gtest_filter=DISABLED_SettingsStoreWriter.*")});
        children.push_back(std::move(child));
    }
    for (auto &child : children) {
        // Allows each child up to two minutes. If the assertion ends the test early, the
        // unique_ptrs destroy the QProcess objects, which kills any child still running.
        ASSERT_TRUE(child->waitForFinished(120000));
        EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child->exitCode(), 0) << child->readAll().toStdString();
    }
    // Counts the lost keys among all 300, so a failure gives one number and not hundreds of
    // messages. A lost key reads as an empty string, which never matches a value such as
    // "first-0".
    int missing = 0;
    for (const QString &name : writers) {
        for (int i = 0; i < kKeysPerWriter; ++i) {
            if (SettingsStore::Get(QStringLiteral("Shared"), name, QStringLiteral("k%1").arg(i))
                != QStringLiteral("%1-%2").arg(name).arg(i))
                ++missing;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(
        SettingsStore::Get(QStringLiteral("Shared"), QStringLiteral("before"), QStringLiteral("k")),
        QStringLiteral("kept"));
}

} // namespace
