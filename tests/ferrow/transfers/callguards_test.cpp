// SPDX-License-Identifier: Apache-2.0
// One call at a time, and a call that always ends: a second call from a
// handler of the running one is refused, deleting the engine or its window
// during a call waits for the call, Cancel ends a call in every phase, and
// the two listing and PORT behaviours the transfer code keeps.
#include "transfersession.h"

#include "fixtures/scriptedftpserver.h"
#include "host/filetable.h"
#include "host/runtimeerror.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

using fixtures::ScriptedFtpServer;
using transfertest::ReadAll;
using transfertest::ScriptPassword;
using transfertest::ScriptUser;

QByteArray EpsvReply(quint16 port)
{
    return "229 Entering Extended Passive Mode (|||" + QByteArray::number(port) + "|)";
}

// The first download of f.bin over EPSV: the size, then the data connection,
// then `data` in pieces of `pieces` bytes 50 ms apart.
void PassiveDownload(ScriptedFtpServer &server, const QByteArray &data, int pieces)
{
    server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .reply("213 " + QByteArray::number(data.size()))
        .expect("TYPE I")
        .reply("200 Type I")
        .expect("EPSV")
        .reply(EpsvReply(server.passivePort()))
        .expect("RETR f.bin")
        .reply("150 Opening")
        .dataAccept();
    for (qsizetype at = 0; at < data.size(); at += pieces)
        server.dataSend(data.mid(at, pieces)).delay(50);
    server.dataClose().reply("226 Done");
}

bool Get(ferrow::engine &e, const QString &local)
{
    QString dir, name = QStringLiteral("f.bin"), target = local;
    bool ascii = false;
    return e.GetFile(dir, name, target, ascii);
}

struct Passive : transfertest::ScriptedSession
{
    Passive() { engine->SetPassiveMode(true); }
};

// A handler of ReceiveProgress asks for a size while the download waits:
// refused at once with the reason, and the download goes on unharmed, its
// replies still its own.
TEST(CallGuards, ASecondCallFromAHandlerIsRefused)
{
    Passive s;
    PassiveDownload(s.server, "0123456789", 5);
    s.server.expect("NOOP").reply("200 NOOP ok");
    ASSERT_TRUE(s.connect());
    qint32 nestedSize = -1;
    qint16 nestedKind = -1;
    QString nestedText;
    bool nestedExecute = true;
    QString nestedResponse;
    QObject::connect(s.engine.e, &ferrow::engine::ReceiveProgress, [&](qint32, qint32 &) {
        if (nestedSize != -1)
            return;
        QString dir, name = QStringLiteral("other.bin");
        nestedSize = s.engine->GetRemoteFileSize(dir, name);
        nestedKind = s.engine->GetLastErrorKind();
        nestedText = s.engine->GetLastErrorString();
        QString command = QStringLiteral("NOOP");
        nestedExecute = s.engine->Execute(command, nestedResponse);
    });
    ASSERT_TRUE(Get(*s.engine, s.path("f.bin"))) << s.text().toStdString();
    EXPECT_EQ(ReadAll(s.path("f.bin")), QByteArray("0123456789"));
    EXPECT_EQ(nestedSize, 0);
    EXPECT_EQ(nestedKind, qint16(ferrow::FailureKind::InvalidArgument));
    EXPECT_EQ(nestedText,
        QStringLiteral("GetRemoteFileSize not started: the engine is busy with GetFile."));
    EXPECT_FALSE(nestedExecute);
    EXPECT_EQ(nestedResponse,
        QStringLiteral("500 Execute not started: the engine is busy with GetFile."));
    s.expectInStep();
}

// Disconnect from a handler of GetFile: the download ends as Cancelled (not
// as a connection the server closed), and the connection is closed, with
// QUIT, once GetFile has returned.
TEST(CallGuards, DisconnectFromAHandlerWaitsForTheCall)
{
    Passive s;
    PassiveDownload(s.server, QByteArray(64 * 1024, 'x'), 4096);
    ASSERT_TRUE(s.connect(40));
    bool asked = false;
    QObject::connect(s.engine.e, &ferrow::engine::ReceiveProgress, [&](qint32, qint32 &) {
        if (!asked) {
            asked = true;
            EXPECT_TRUE(s.engine->Disconnect());
            EXPECT_TRUE(transfertest::IsConnected(*s.engine)); // not yet
        }
    });
    EXPECT_FALSE(Get(*s.engine, s.path("f.bin")));
    EXPECT_TRUE(asked);
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(ferrow::FailureKind::Cancelled));
    EXPECT_FALSE(transfertest::IsConnected(*s.engine));
    EXPECT_TRUE(fixtures::PumpUntil([&] { return s.server.transcript().contains("QUIT"); }, 3000))
        << s.server.transcript().join(' ').toStdString();
}

// deleteLater() on the engine, or closing a WA_DeleteOnClose window that owns
// it, from a handler during GetFile: the call ends as Cancelled and returns,
// and the deletion happens once it has.
enum class Deleter { Engine, Window };

class DeletedDuringACall : public ::testing::TestWithParam<Deleter>
{
};

TEST_P(DeletedDuringACall, WaitsForTheCallWhichEndsCancelled)
{
    ScriptedFtpServer server;
    server.login(ScriptUser, ScriptPassword);
    QByteArray data(64 * 1024, 'x');
    PassiveDownload(server, data, 4096);
    host::SimpleContainer container {true};
    QPointer<QWidget> window = new QWidget;
    window->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<ferrow::engine> e = new ferrow::engine(window);
    e->SetContainer(&container);
    e->InitProperties();
    e->SetPassiveMode(true);
    ASSERT_TRUE(
        transfertest::ConnectTo(*e, server.host(), server.port(), ScriptUser, ScriptPassword, 40));
    bool asked = false;
    QObject::connect(e.data(), &ferrow::engine::ReceiveProgress, [&](qint32, qint32 &) {
        if (asked)
            return;
        asked = true;
        if (GetParam() == Deleter::Engine)
            e->deleteLater();
        else
            window->close();
    });
    QTemporaryDir dir;
    QElapsedTimer clock;
    clock.start();
    const bool ok = Get(*e, dir.filePath("f.bin"));
    ASSERT_FALSE(e.isNull()) << "deleted under the running call";
    EXPECT_FALSE(ok);
    EXPECT_EQ(e->GetLastErrorKind(), qint16(ferrow::FailureKind::Cancelled));
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(asked);
    // The deletion was posted again when the call returned: outside any
    // event loop's exec() here, so it is sent as a loop would send it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(e.isNull());
    if (GetParam() == Deleter::Window)
        EXPECT_TRUE(window.isNull());
    delete window.data();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeletedDuringACall,
    ::testing::Values(Deleter::Engine, Deleter::Window), [](const auto &info) {
        return info.param == Deleter::Engine ? std::string("Engine") : std::string("Window");
    });

// Cancel while the engine waits for a reply (SIZE of a download, a raw
// NOOP) ends the call at once, long before the time-out; the late reply is
// skipped when it comes, and the next command gets its own.
TEST(CallGuards, CancelDuringTheSizeWaitEndsTheCall)
{
    Passive s;
    s.server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .delay(1500)
        .reply("213 10")
        .expect("NOOP")
        .reply("200 NOOP ok");
    ASSERT_TRUE(s.connect(40)); // 10 s
    QTimer::singleShot(300, s.engine.e, [&] { s.engine->Cancel(); });
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(Get(*s.engine, s.path("f.bin")));
    EXPECT_LT(clock.elapsed(), 1200);
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(ferrow::FailureKind::Cancelled));
    EXPECT_EQ(s.engine->GetLastErrorCommand(), QStringLiteral("SIZE"));
    EXPECT_FALSE(QFile::exists(s.path("f.bin")));
    s.expectInStep();
}

TEST(CallGuards, CancelDuringARawCommandEndsIt)
{
    Passive s;
    s.server.expect("NOOP").delay(1500).reply("200 first").expect("NOOP").reply("200 NOOP ok");
    ASSERT_TRUE(s.connect(40));
    QTimer::singleShot(300, s.engine.e, [&] { s.engine->Cancel(); });
    QElapsedTimer clock;
    clock.start();
    QString command = QStringLiteral("NOOP"), response;
    EXPECT_FALSE(s.engine->Execute(command, response));
    EXPECT_LT(clock.elapsed(), 1200);
    EXPECT_EQ(response, QStringLiteral("500 Cancelled before the reply came."));
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(ferrow::FailureKind::Cancelled));
    s.expectInStep();
}

// Cancel while PORT waits for its reply: no RETR goes out, and a target that
// held bytes keeps them.
TEST(CallGuards, CancelDuringPortSendsNoRetrAndLeavesTheTarget)
{
    transfertest::ScriptedSession s; // active mode
    s.server.expect("TYPE I")
        .reply("200 Type I")
        .expect("SIZE f.bin")
        .reply("213 10")
        .expect("TYPE I")
        .reply("200 Type I")
        .expectPrefix("PORT ")
        .delay(1500)
        .reply("200 PORT ok")
        .expect("NOOP")
        .reply("200 NOOP ok");
    ASSERT_TRUE(s.connect(40));
    ASSERT_TRUE(transfertest::WriteAll(s.path("f.bin"), "keep these bytes"));
    QTimer::singleShot(300, s.engine.e, [&] { s.engine->Cancel(); });
    EXPECT_FALSE(Get(*s.engine, s.path("f.bin")));
    EXPECT_EQ(s.engine->GetLastErrorKind(), qint16(ferrow::FailureKind::Cancelled));
    EXPECT_EQ(ReadAll(s.path("f.bin")), QByteArray("keep these bytes"));
    s.expectInStep();
    EXPECT_FALSE(s.server.transcript().contains(QStringLiteral("RETR f.bin")));
}

// A local failure while DirListing begins (no file number free) costs the
// first attempt; the second runs the whole fetch again, TYPE included, and
// the listing arrives.
TEST(CallGuards, DirListingRunsTheWholeFetchAgainAfterALocalError)
{
    Passive s;
    s.server.expect("TYPE A")
        .reply("200 Type A")
        .expect("TYPE A")
        .reply("200 Type A")
        .expect("EPSV")
        .reply(EpsvReply(s.server.passivePort()))
        .expect("LIST")
        .reply("150 Listing")
        .dataAccept()
        .dataSend("-rw-r--r-- 1 o g 10 Jan 9 14:05 f.bin\r\n")
        .dataClose()
        .reply("226 Listed");
    ASSERT_TRUE(s.connect());
    QList<int> taken = transfertest::TakeEveryFileNumber(s.dir.path());
    // The numbers come free once the first attempt has failed.
    int types = 0;
    QObject::connect(s.engine.e, &ferrow::engine::WireLine, [&](QString &line, bool &sent) {
        if (sent && line.startsWith(QLatin1String("TYPE A")) && ++types == 2) {
            for (int number : taken)
                host::CloseFile(number);
            taken.clear();
        }
    });
    QString listing = s.path("listing.txt");
    ASSERT_TRUE(s.engine->DirListing(listing)) << s.text().toStdString();
    EXPECT_TRUE(ReadAll(listing).contains("f.bin"));
    EXPECT_EQ(types, 2);
    for (int number : taken)
        host::CloseFile(number);
}

} // namespace
