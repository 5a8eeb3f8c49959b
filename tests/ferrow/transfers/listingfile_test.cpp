// SPDX-License-Identifier: Apache-2.0
// The listing a size look-up saves when the server lacks SIZE: in the user's
// temporary folder ($TMPDIR), readable by the user alone, never beside the
// program, and gone after the call, also when an error passes through it.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"
#include "host/filetable.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using fixtures::ScriptedFtpServer;

using Session = transfertest::ScriptedSession;

// Points $TMPDIR at a folder of the test's own while it lives.
struct PrivateTemp
{
    // The members are initialised in this order before the constructor body runs, so the old value
    // is saved before TMPDIR is replaced. The destructor body puts it back before dir removes its
    // folder.
    QTemporaryDir dir;
    QByteArray before = qgetenv("TMPDIR");
    // qgetenv gives an empty array both for an unset variable and for an empty one; this flag lets
    // the destructor tell them apart and unset TMPDIR again where it was not set.
    bool had = qEnvironmentVariableIsSet("TMPDIR");
    PrivateTemp() { qputenv("TMPDIR", dir.path().toLocal8Bit()); }
    ~PrivateTemp()
    {
        if (had)
            qputenv("TMPDIR", before);
        else
            qunsetenv("TMPDIR");
    }
    QStringList listings() const { return ListingsIn(dir.path()); }
    // Static, so that folders other than the temporary one can be searched with the same filter.
    // The full paths it returns can be compared and passed to stat as they are.
    static QStringList ListingsIn(const QString &folder)
    {
        const QDir d(folder);
        QStringList found;
        for (const QString &entry :
            d.entryList({QStringLiteral("dirxca-*")}, QDir::Files | QDir::Hidden | QDir::System))
            found << d.filePath(entry);
        return found;
    }
};

// Scripts the refused SIZE and the switch to TYPE A that both tests share, and returns the server
// so that each test chains its own continuation.
ScriptedFtpServer &NoSize(ScriptedFtpServer &s)
{
    return s.expect(QStringLiteral("TYPE I"))
        .reply("200 Type I")
        .expect(QStringLiteral("SIZE f.bin"))
        .reply("502 No SIZE here")
        .expect(QStringLiteral("TYPE A"))
        .reply("200 Type A");
}

TEST(ListingFile, PrivateInTheTemporaryFolderAndRemoved)
{
    PrivateTemp temp;
    ASSERT_TRUE(temp.dir.isValid());
    // Taken before the call, so that listings already lying beside the program are not blamed on
    // it.
    const QStringList besideProgram = PrivateTemp::ListingsIn(host::AppFolder());
    Session s;
    NoSize(s.server)
        .expectPrefix(QStringLiteral("PORT "))
        .reply("200 PORT ok")
        .expect(QStringLiteral("LIST"))
        .reply("150 Here comes the listing")
        .dataConnect()
        .dataSend("-rw-r--r-- 1 owner group 77 Jan 9 14:05 f.bin\r\n")
        .dataClose()
        .reply("226 Listing sent")
        .expect(QStringLiteral("NOOP"))
        .reply("200 NOOP ok");
    ASSERT_TRUE(s.connect());

    // While the listing is there, see where it is and who may read it.
    QStringList seen;
    QStringList seenBesideProgram;
    unsigned mode = 0;
    // Connected without a context object, the lambda runs directly inside the emit, while
    // GetRemoteFileSize is still at work. Looking after the call would be too late, since the
    // listing is gone by then.
    QObject::connect(s.engine.e, &ferrow::engine::ServerResponse, [&](QString &reply) {
        if (!reply.startsWith(QStringLiteral("226")))
            return;
        seen = temp.listings();
        for (const QString &path : PrivateTemp::ListingsIn(host::AppFolder()))
            if (!besideProgram.contains(path))
                seenBesideProgram << path;
        struct stat st
        {
        };
        // The mask drops the file type bits. With no listing, several, or a failed stat, mode
        // stays 0 and the 0600 check below fails.
        if (seen.size() == 1 && ::stat(QFile::encodeName(seen[0]).constData(), &st) == 0)
            mode = st.st_mode & 07777;
    });
    QString dir, name = QStringLiteral("f.bin");
    // 77 is the size column of the scripted LIST line.
    EXPECT_EQ(s.engine->GetRemoteFileSize(dir, name), 77) << s.text().toStdString();
    EXPECT_EQ(seen.size(), 1);
    EXPECT_TRUE(seenBesideProgram.isEmpty()) << seenBesideProgram.join(' ').toStdString();
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(temp.listings().isEmpty());
    s.expectInStep();
}

TEST(ListingFile, RemovedWhenAnErrorPassesThrough)
{
    PrivateTemp temp;
    ASSERT_TRUE(temp.dir.isValid());
    Session s;
    NoSize(s.server).expect(QStringLiteral("NOOP")).reply("200 NOOP ok");
    ASSERT_TRUE(s.connect());
    // Every file number taken: the listing cannot be opened.
    QList<int> taken = transfertest::TakeEveryFileNumber(s.dir.path());
    QString dir, name = QStringLiteral("f.bin");
    EXPECT_THROW(s.engine->GetRemoteFileSize(dir, name), host::RuntimeError);
    for (int number : taken)
        host::CloseFile(number);
    EXPECT_TRUE(temp.listings().isEmpty()) << temp.listings().join(' ').toStdString();
    s.expectInStep();
}

} // namespace
