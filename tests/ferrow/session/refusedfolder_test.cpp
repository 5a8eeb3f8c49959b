// SPDX-License-Identifier: Apache-2.0
// A remote folder the server refuses to enter ends each job that names it
// at the CWD, with the server's reply in the result: nothing of the
// operation itself goes out (no SIZE in a folder it did not enter, no local
// file made), and the session stays in step. The control's
// GetRemoteFileSize stops the same way.
#include "sessiontest.h"

#include "../transfers/transfersession.h"

#include "fixtures/scriptedftpserver.h"

#include <QBuffer>
#include <QFile>
#include <functional>
#include <gtest/gtest.h>

namespace {

using sessiontest::Describe;
using sessiontest::Finish;
using sessiontest::Scripted;

const QString kFolder = QStringLiteral("/no-such-folder");
const char kRefusal[] = "550 /no-such-folder: No such file or directory.";

struct FolderJob
{
    const char *name;
    std::function<ferrow::Job *(Scripted &)> start;
};

void PrintTo(const FolderJob &c, std::ostream *os)
{
    *os << c.name;
}

QByteArray &UploadBytes()
{
    static QByteArray bytes("bytes that must never be sent");
    return bytes;
}

const FolderJob FolderJobs[] = {
    {"Size", [](Scripted &s) { return s.session.size(kFolder, QStringLiteral("b.txt")); }},
    {"GetIntoAPath",
        [](Scripted &s) {
            return s.session.get(kFolder, QStringLiteral("b.txt"), s.path(QStringLiteral("b.txt")));
        }},
    {"PutFromABuffer",
        [](Scripted &s) {
            auto *source = new QBuffer(&UploadBytes(), &s.session);
            source->open(QIODevice::ReadOnly);
            return s.session.put(kFolder, QStringLiteral("b.txt"), source);
        }},
    {"Remove", [](Scripted &s) { return s.session.remove(kFolder, QStringLiteral("b.txt")); }},
    {"Rename",
        [](Scripted &s) {
            return s.session.rename(kFolder, QStringLiteral("b.txt"), QStringLiteral("c.txt"));
        }},
};

class RefusedFolder : public ::testing::TestWithParam<FolderJob>
{
};

TEST_P(RefusedFolder, EndsAtTheCwdWithTheServersReply)
{
    Scripted s;
    s.server.expect(QStringLiteral("CWD ") + kFolder)
        .reply(kRefusal)
        .expect("NOOP")
        .reply("200 NOOP ok");
    ASSERT_TRUE(s.connect()) << s.server.failure().toStdString();

    ferrow::Job *job = GetParam().start(s);
    ASSERT_TRUE(Finish(job)) << Describe(job);
    const ferrow::Result r = job->result();
    EXPECT_EQ(r.kind, ferrow::FailureKind::ServerRefusal) << Describe(r);
    EXPECT_EQ(r.command, QStringLiteral("CWD")) << Describe(r);
    EXPECT_EQ(r.code, 550) << Describe(r);
    EXPECT_EQ(r.reply.trimmed(), QString::fromLatin1(kRefusal)) << Describe(r);
    EXPECT_FALSE(r.text.isEmpty());
    EXPECT_FALSE(QFile::exists(s.path(QStringLiteral("b.txt"))));
    EXPECT_TRUE(s.session.isConnected());

    ferrow::Job *noop = s.session.raw(QStringLiteral("NOOP"));
    ASSERT_TRUE(Finish(noop));
    EXPECT_EQ(noop->text().trimmed(), QStringLiteral("200 NOOP ok"));
    EXPECT_TRUE(s.server.waitDone(3000)) << s.server.failure().toStdString();
    // The lines that came: the login, the CWD and the NOOP.
    EXPECT_EQ(s.server.transcript(),
        QStringList({QStringLiteral("USER alice"), QStringLiteral("PASS secret"),
            QStringLiteral("CWD ") + kFolder, QStringLiteral("NOOP")}));
}

INSTANTIATE_TEST_SUITE_P(Jobs, RefusedFolder, ::testing::ValuesIn(FolderJobs),
    [](const auto &info) { return std::string(info.param.name); });

// The control, a face over the same core, as it always was: 0 for the size,
// the CWD named as the failed command, no SIZE sent.
TEST(RefusedFolderThroughTheControl, GetRemoteFileSizeStopsAtTheCwd)
{
    transfertest::ScriptedSession s;
    s.server.expect(QStringLiteral("CWD ") + kFolder).reply(kRefusal);
    ASSERT_TRUE(s.connect());

    QString folder = kFolder, name = QStringLiteral("b.txt");
    EXPECT_EQ(s.engine->GetRemoteFileSize(folder, name), 0);
    EXPECT_EQ(s.engine->GetLastErrorCommand(), QStringLiteral("CWD"));
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(ferrow::FailureKind::ServerRefusal));
    EXPECT_EQ(s.code(), QStringLiteral("550")) << s.text().toStdString();

    s.server.expect("NOOP").reply("200 NOOP ok");
    s.expectInStep();
    EXPECT_FALSE(s.server.transcript().contains(QStringLiteral("SIZE b.txt")))
        << s.server.transcript().join(QStringLiteral(" | ")).toStdString();
}

} // namespace
