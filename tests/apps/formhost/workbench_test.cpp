// SPDX-License-Identifier: Apache-2.0
// formhost's run mode as a workbench, driven in this process with QTest:
// clicks, keys and the questions the window asks, against pyftpdlib and
// vsftpd. Under xvfb-run (FormhostWorkbench.UnderXvfb) the same tests run on
// a real X server and save the pictures of the docs.
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include "components.h"
#include "jobqueue.h"
#include "localpane.h"
#include "panelfit.h"
#include "remotepane.h"
#include "runwindow.h"
#include "sites.h"

#include "forms/elements.h"
#include "host/timer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSplitter>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

using fixtures::RealFtpServer;
using formhost::Job;

// Waits in an event loop of its own until done() or the time runs out. The
// loop blocks between events as exec() does, which is when the sessions'
// tasks run (QTest::qWait never blocks, so they would not).
bool WaitFor(const std::function<bool()> &done, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The libraries from the build's folders, registered for this test (the
// registration tests of this suite unregister them).
std::unique_ptr<formhost::ComponentLibraries> LoadLibraries()
{
    qputenv("FERROW_COMPONENT_PATH",
        QFile::encodeName(QFileInfo(QStringLiteral(FERROW_LIBRARY_PATH)).path() + ':'
            + QFileInfo(QStringLiteral(LUMETRA_LIBRARY_PATH)).path()));
    auto libraries = std::make_unique<formhost::ComponentLibraries>();
    QString error;
    if (!libraries->Load(&error))
        ADD_FAILURE() << error.toStdString();
    return libraries;
}

class Workbench : public ::testing::Test
{
protected:
    QTemporaryDir local;
    std::unique_ptr<formhost::ComponentLibraries> libraries = LoadLibraries();
    std::unique_ptr<formhost::RunWindow> w;
    QStringList questions; // every confirmation and name asked, in order
    QList<bool> confirmations; // answers, in order (then yes)
    QStringList names; // answers to name questions, in order

    void SetUp() override
    {
        QSettings().clear();
        Open();
    }
    void TearDown() override
    {
        if (w)
            w->close();
        w.reset();
    }

    void Open()
    {
        w = std::make_unique<formhost::RunWindow>(*libraries);
        w->UseDefaultForm();
        w->Attach();
        w->SetQuestions(
            [this](const QString &q) {
                questions << q;
                return confirmations.isEmpty() ? true : confirmations.takeFirst();
            },
            [this](const QString &q, const QString &) {
                questions << q;
                return names.isEmpty() ? QString() : names.takeFirst();
            });
        w->show();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        w->Local()->Open(local.path());
    }

    template<class T = QWidget> T *Find(const char *name)
    {
        T *found = w->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Brings up the tab that holds widget, as a user would.
    void Reveal(QWidget *widget)
    {
        auto *tabs = Find<QTabWidget>("tabs");
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->widget(i)->isAncestorOf(widget))
                tabs->setCurrentIndex(i);
        }
    }

    void Click(const char *name)
    {
        auto *button = Find<QPushButton>(name);
        ASSERT_NE(button, nullptr);
        Reveal(button);
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    void Type(const char *field, const QString &text)
    {
        auto *edit = Find<QLineEdit>(field);
        Reveal(edit);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }

    // A Ctrl+letter shortcut typed on widget. Under xcb a key QTest makes has
    // no native scan code, which the platform's shortcut matching needs for
    // a modified letter: there the button behind the shortcut is clicked.
    void CtrlKey(QWidget *widget, Qt::Key key, const char *button)
    {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            Click(button);
        else
            QTest::keyClick(widget, key, Qt::ControlModifier);
    }

    bool Idle()
    {
        // Queued jobs start from the event loop: idle is when none is left.
        return WaitFor([this] {
            QCoreApplication::processEvents();
            return !w->Busy() && !w->QueueRunning() && !States().contains(Job::State::Queued);
        });
    }

    QString Message() { return Find<QLabel>("message")->text(); }

    void ConnectTo(const RealFtpServer &server)
    {
        ConnectTo(server.host(), server.port(), server.user(), server.password());
    }
    // The quick-connect bar, without TLS (these servers offer none).
    void ConnectTo(const QString &host, quint16 port, const QString &user, const QString &password)
    {
        Type("qchost", host);
        Type("qcport", QString::number(port));
        Type("qcuser", user);
        Type("qcpassword", password);
        Find<QComboBox>("qctls")->setCurrentIndex(0);
        Click("QuickConnect");
        ASSERT_TRUE(WaitFor([this] { return !w->Remote()->Folder().isEmpty() && !w->Busy(); }))
            << Message().toStdString() << "\n"
            << Find<QPlainTextEdit>("log")->toPlainText().toStdString();
    }

    QStringList Shown()
    {
        QStringList rows;
        QTreeWidget *list = w->Remote()->List();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const QTreeWidgetItem *item = list->topLevelItem(i);
            rows << item->text(0) + QLatin1Char('|') + item->text(1) + QLatin1Char('|')
                    + item->text(2);
        }
        return rows;
    }

    // Selects the rows of these names in the remote list (Ctrl+click).
    void PickRemote(const QStringList &wanted)
    {
        QTreeWidget *list = w->Remote()->List();
        list->clearSelection();
        list->setFocus();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = list->topLevelItem(i);
            if (!wanted.contains(item->text(0)))
                continue;
            list->scrollToItem(item);
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                list->visualItemRect(item).center());
        }
        ASSERT_EQ(w->Remote()->Selected().size(), wanted.size());
    }

    void PickLocal(const QString &name)
    {
        QTreeView *view = w->Local()->View();
        const QString path = QDir(w->Local()->Folder()).filePath(name);
        ASSERT_TRUE(WaitFor(
            [&] { return view->visualRect(w->Local()->ViewIndex(path)).isValid(); }, 10000));
        view->setFocus();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
            view->visualRect(w->Local()->ViewIndex(path)).center());
        ASSERT_EQ(w->Local()->Selected(), QStringList {path});
    }

    QList<Job::State> States()
    {
        QList<Job::State> states;
        for (const Job &job : w->Queue()->Jobs())
            states << job.state;
        return states;
    }

    // Pictures for the docs, under xvfb-run only (./run screenshots).
    void Picture(const QString &name)
    {
        if (qEnvironmentVariableIsEmpty("FERROW_WORKBENCH_PICTURES"))
            return;
        QTest::qWait(300);
        const QString folder = qEnvironmentVariable("FERROW_TEST_ARTIFACTS");
        QDir().mkpath(folder);
        EXPECT_TRUE(w->grab().save(folder + QLatin1Char('/') + name));
    }
};

class WorkbenchOn : public Workbench, public ::testing::WithParamInterface<RealFtpServer::Kind>
{
protected:
    RealFtpServer server {GetParam()};
    // vsftpd names UTF8 in its features only when told to.
    WorkbenchOn() { server.setUtf8Filesystem(true); }

    // /tree/c.txt, /tree/sub/d.txt, /a.txt, /b.bin.
    bool AddTree()
    {
        QDir().mkpath(server.localPath(QStringLiteral("/tree/sub")));
        for (const char *folder : {"/tree", "/tree/sub"})
            QFile::setPermissions(
                server.localPath(QString::fromLatin1(folder)), QFileDevice::Permissions(0x7777));
        return server.addFile(QStringLiteral("a.txt"), "alpha\n")
            && server.addFile(QStringLiteral("b.bin"), QByteArray(70000, 'b'))
            && server.addFile(QStringLiteral("tree/c.txt"), "charlie")
            && server.addFile(QStringLiteral("tree/sub/d.txt"), "delta");
    }
};

INSTANTIATE_TEST_SUITE_P(Servers, WorkbenchOn, ::testing::ValuesIn(fixtures::AllRealServerKinds()),
    fixtures::RealServerKindPrinter());

TEST_P(WorkbenchOn, BrowsesIntoAFolderAndBack)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(AddTree());
    ConnectTo(server);
    EXPECT_EQ(w->Remote()->Folder(), "/");
    // Folders first; kinds and sizes from the listing.
    const QStringList top = Shown();
    EXPECT_TRUE(top.contains("tree|Folder|")) << top.join(' ').toStdString();
    EXPECT_TRUE(top.contains("a.txt|File|6")) << top.join(' ').toStdString();
    EXPECT_TRUE(top.contains(QStringLiteral("b.bin|File|") + QLocale().toString(70000)));
    EXPECT_LT(top.indexOf("tree|Folder|"), top.indexOf("a.txt|File|6"));
    // The machine listing where the server has it (pyftpdlib), LIST otherwise.
    const QString log = Find<QPlainTextEdit>("log")->toPlainText();
    EXPECT_EQ(log.contains("-> MLSD"), GetParam() == RealFtpServer::Kind::Pyftpdlib)
        << log.toStdString();
    EXPECT_EQ(log.contains("-> LIST"), GetParam() == RealFtpServer::Kind::Vsftpd);

    // Enter opens the folder, Backspace goes back.
    QTreeWidget *list = w->Remote()->List();
    PickRemote({"tree"});
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(w->Remote()->Folder(), "/tree");
    EXPECT_EQ(Find<QLineEdit>("remotepath")->text(), "/tree");
    EXPECT_TRUE(Shown().contains("sub|Folder|")) << Shown().join(' ').toStdString();
    EXPECT_TRUE(Shown().contains("c.txt|File|7"));
    QTest::keyClick(list, Qt::Key_Backspace);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(w->Remote()->Folder(), "/");

    // A double click opens, Up goes back, the path field takes a folder.
    PickRemote({"tree"});
    QTreeWidgetItem *tree = list->findItems("tree", Qt::MatchExactly).value(0);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(tree).center());
    ASSERT_TRUE(Idle());
    EXPECT_EQ(w->Remote()->Folder(), "/tree");
    Click("RemoteUp");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(w->Remote()->Folder(), "/");
    Type("remotepath", "/tree/sub");
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Shown(), QStringList {"d.txt|File|5"});

    // F5 lists again; a name beyond ASCII is shown as it is and downloads
    // under the same bytes.
    const QString name = QString::fromUtf8("\u00e9t\u00e9 \u65e5\u672c.txt");
    ASSERT_TRUE(server.addFileWithRawName(("/tree/sub/" + name).toUtf8(), "summer"));
    w->activateWindow();
    QTest::keyClick(w->Remote()->List(), Qt::Key_F5);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Shown().contains(name + "|File|6")) << Shown().join(' ').toStdString();
    PickRemote({name});
    CtrlKey(w->Remote()->List(), Qt::Key_D, "Download");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadAll(local.filePath(name)), "summer") << Message().toStdString();

    // Tab goes from the local list to the server's path field and list.
    w->Local()->View()->setFocus();
    QTest::keyClick(w->Local()->View(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Find<QLineEdit>("remotepath"));
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w->Remote()->List());

    // Sorting by size puts the larger file last.
    Type("remotepath", "/");
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(Idle());
    list->sortByColumn(2, Qt::AscendingOrder);
    EXPECT_TRUE(Shown().last().startsWith("b.bin|")) << Shown().join(' ').toStdString();
}

TEST_P(WorkbenchOn, DownloadsTwoFilesAndAFolder)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(AddTree());
    ConnectTo(server);
    const bool pictures = GetParam() == RealFtpServer::Kind::Pyftpdlib;
    QFile notes(local.filePath("notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("kept here\n");
    notes.close();
    PickRemote({"a.txt", "b.bin", "tree"});
    if (pictures)
        Picture(QStringLiteral("formhost-workbench.png"));
    Click("Download");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(States(), QList<Job::State>(4, Job::State::Done)) << Message().toStdString();
    EXPECT_EQ(ReadAll(local.filePath("a.txt")), "alpha\n");
    EXPECT_EQ(ReadAll(local.filePath("b.bin")), QByteArray(70000, 'b'));
    EXPECT_EQ(ReadAll(local.filePath("tree/c.txt")), "charlie");
    EXPECT_EQ(ReadAll(local.filePath("tree/sub/d.txt")), "delta");
    if (pictures)
        Picture(QStringLiteral("formhost-queue.png"));
}

TEST_P(WorkbenchOn, UploadsAFolderAndThePanelSaysSo)
{
    FIXTURES_START_SERVER(server);
    QDir(local.path()).mkpath("outgoing/inner");
    for (const auto &[name, bytes] : {std::pair {"outgoing/one.txt", QByteArray("one")},
             std::pair {"outgoing/inner/two.bin", QByteArray(50000, 't')}}) {
        QFile f(local.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ConnectTo(server);
    Type("remotepath", RealFtpServer::uploadFolder());
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(Idle());
    PickLocal("outgoing");
    CtrlKey(w->Local()->View(), Qt::Key_U, "Upload");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(States(), QList<Job::State>(2, Job::State::Done)) << Message().toStdString();
    EXPECT_EQ(ReadAll(server.localPath("/upload/outgoing/one.txt")), "one");
    EXPECT_EQ(ReadAll(server.localPath("/upload/outgoing/inner/two.bin")), QByteArray(50000, 't'));
    // The pane lists what arrived.
    EXPECT_TRUE(Shown().contains("outgoing|Folder|")) << Shown().join(' ').toStdString();

    // The panel named the direction of the last transfer.
    QStringList captions;
    for (const host::Label *label : w->findChildren<host::Label *>())
        captions << label->Caption();
    EXPECT_TRUE(captions.contains("Sending File:")) << captions.join('|').toStdString();
    EXPECT_TRUE(captions.contains("Bytes to Put:"));
    QObject *panel = nullptr;
    for (QObject *child : w->findChildren<QObject *>()) {
        if (child->metaObject()->className() == QByteArray("lumetra::ProgressDisplay"))
            panel = child;
    }
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->property("Upload").toBool());
    EXPECT_TRUE(captions.contains("Bytes Sent:"));
    EXPECT_FALSE(captions.contains("Retrieving File:"));
    EXPECT_FALSE(captions.contains("Bytes Received:"));
}

TEST_P(WorkbenchOn, MakesRenamesAndDeletesWithConfirmation)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(AddTree());
    ConnectTo(server);

    names << "made";
    Click("RemoteNewFolder");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(QFileInfo(server.localPath("/made")).isDir()) << Message().toStdString();
    EXPECT_TRUE(Shown().contains("made|Folder|"));

    // F2 renames the entry under the cursor.
    PickRemote({"a.txt"});
    names << "renamed.txt";
    QTest::keyClick(w->Remote()->List(), Qt::Key_F2);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(QFile::exists(server.localPath("/renamed.txt"))) << Message().toStdString();
    EXPECT_FALSE(QFile::exists(server.localPath("/a.txt")));

    // Delete asks first; No keeps the file.
    PickRemote({"renamed.txt"});
    confirmations << false;
    QTest::keyClick(w->Remote()->List(), Qt::Key_Delete);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(QFile::exists(server.localPath("/renamed.txt")));
    EXPECT_EQ(questions.last(), "Delete renamed.txt from the server?");
    PickRemote({"renamed.txt"});
    QTest::keyClick(w->Remote()->List(), Qt::Key_Delete);
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(QFile::exists(server.localPath("/renamed.txt"))) << Message().toStdString();

    // A folder goes only after a second question that says how much goes.
    PickRemote({"tree"});
    confirmations << true << false;
    Click("RemoteDelete");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(questions.last(), "The folder /tree holds 3 entries. Delete it and all 3 of them?");
    EXPECT_TRUE(QFile::exists(server.localPath("/tree/sub/d.txt")));
    PickRemote({"tree"});
    confirmations << true << true;
    Click("RemoteDelete");
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(QFileInfo::exists(server.localPath("/tree"))) << Message().toStdString();
    EXPECT_FALSE(Shown().contains("tree|Folder|"));
}

// A drop between the panes, as a drag delivers it (QTest cannot run a drag
// itself): what the dragged view puts in the drag, dropped on the other pane.
TEST_F(Workbench, DropsBetweenThePanesDownloadAndUpload)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("dragged.txt", "from the server"));
    QFile out(local.filePath("dropped.txt"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("to the server");
    out.close();
    ConnectTo(server);

    auto drop = [](QWidget *target, QMimeData *data) {
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(target, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(target, &move);
        EXPECT_TRUE(move.isAccepted());
        QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(target, &dropped);
        EXPECT_TRUE(dropped.isAccepted());
        delete data;
    };
    PickRemote({"dragged.txt"});
    drop(w->Local()->View()->viewport(), w->Remote()->DragData());
    ASSERT_TRUE(WaitFor([this] { return !w->Queue()->Jobs().isEmpty(); }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadAll(local.filePath("dragged.txt")), "from the server");

    PickLocal("dropped.txt");
    QFileSystemModel *model = w->Local()->Model();
    drop(w->Remote()->List()->viewport(),
        model->mimeData({model->index(local.filePath("dropped.txt"))}));
    ASSERT_TRUE(WaitFor([this] { return w->Queue()->Jobs().size() == 2; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadAll(server.localPath("/dropped.txt")), "to the server");

    // A drag's names come from outside: one that leaves the folder is refused.
    auto *hostile = new QMimeData;
    hostile->setData("application/x-formhost-remote-entries",
        R"({"folder":"/","entries":[{"name":"../escape.txt","folder":false,"size":1}]})");
    drop(w->Local()->View()->viewport(), hostile);
    QTest::qWait(50);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(w->Queue()->Jobs().size(), 2);
    EXPECT_TRUE(Message().startsWith("Download refused")) << Message().toStdString();
}

// A listing may name anything: a name that is a path or leaves the folder
// is not shown (nor offered for a transfer), and the pane says so.
TEST_F(Workbench, ListedPathsAreNotShownAsNames)
{
    fixtures::ScriptedFtpServer server;
    server.login("u", "p")
        .expectPrefix("FEAT")
        .reply("211 no features")
        .expect("PWD")
        .reply("257 \"/\" is current")
        .expect("CWD /")
        .reply("250 ok")
        .expect("TYPE A")
        .reply("200 Type A")
        .expect("EPSV")
        .reply(QStringLiteral("229 Entering Extended Passive Mode (|||%1|)")
                   .arg(server.passivePort())
                   .toLatin1())
        .expect("LIST")
        .reply("150 Listing")
        .dataAccept()
        .dataSend("-rw-r--r-- 1 o g 5 Jan 9 14:05 fine.txt\r\n"
                  "-rw-r--r-- 1 o g 5 Jan 9 14:05 ../../escape.txt\r\n"
                  "drwxr-xr-x 2 o g 0 Jan 9 14:05 a/b\r\n")
        .dataClose()
        .reply("226 Listed");
    ConnectTo(server.host(), server.port(), "u", "p");
    ASSERT_TRUE(server.waitDone()) << server.failure().toStdString();
    EXPECT_EQ(Shown(), QStringList {"fine.txt|File|5"});
    EXPECT_EQ(Find<QLabel>("remotenote")->text(),
        "2 listed names were not shown: they hold a path or a line break");
}

TEST_F(Workbench, CancelsAQueuedJobAndRetriesAFailedOne)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("a-big.bin", QByteArray(1 << 20, 'x')));
    ASSERT_TRUE(server.addFile("b-gone.txt", "back again"));
    ASSERT_TRUE(server.addFile("c-later.txt", "later"));
    ConnectTo(server);
    // Listed, then taken away: the server refuses its download.
    ASSERT_TRUE(QFile::remove(server.localPath("/b-gone.txt")));

    // While the first job runs, the user cancels the second, still queued.
    QTreeWidget *queue = w->Queue()->List();
    bool cancelled = false;
    QObject::connect(queue->model(), &QAbstractItemModel::dataChanged, queue, [&] {
        if (cancelled || w->Queue()->Jobs().size() < 3
            || w->Queue()->Jobs()[0].state != Job::State::Running)
            return;
        cancelled = true;
        queue->clearSelection();
        QTest::mouseClick(queue->viewport(), Qt::LeftButton, {},
            queue->visualItemRect(queue->topLevelItem(1)).center());
        QTest::mouseClick(w->findChild<QPushButton *>("JobCancel"), Qt::LeftButton);
    });
    PickRemote({"a-big.bin", "b-gone.txt", "c-later.txt"});
    Click("Download");
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(cancelled) << Message().toStdString();
    // Jobs run in the order picked.
    QStringList order;
    for (const Job &job : w->Queue()->Jobs())
        order << job.remoteName;
    ASSERT_EQ(order, (QStringList {"a-big.bin", "b-gone.txt", "c-later.txt"}));
    EXPECT_EQ(
        States(), (QList<Job::State> {Job::State::Done, Job::State::Cancelled, Job::State::Done}));
    EXPECT_EQ(ReadAll(local.filePath("c-later.txt")), "later");
    EXPECT_FALSE(QFile::exists(local.filePath("b-gone.txt")));

    // Retry the cancelled one: the server refuses it, the job stays with
    // the server's words, the others are untouched.
    queue->clearSelection();
    queue->topLevelItem(1)->setSelected(true);
    Click("JobRetry");
    ASSERT_TRUE(WaitFor([this] { return States()[1] != Job::State::Queued; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(States()[1], Job::State::Failed);
    EXPECT_TRUE(w->Queue()->Jobs()[1].detail.startsWith("550 "))
        << w->Queue()->Jobs()[1].detail.toStdString();
    EXPECT_EQ(queue->topLevelItem(1)->text(3), "Failed");
    Picture(QStringLiteral("formhost-failed.png"));

    // Back on the server, Retry brings it.
    ASSERT_TRUE(server.addFile("b-gone.txt", "back again"));
    queue->topLevelItem(1)->setSelected(true);
    Click("JobRetry");
    ASSERT_TRUE(WaitFor([this] { return States()[1] == Job::State::Done; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadAll(local.filePath("b-gone.txt")), "back again");

    // Remove clears the finished jobs only.
    EXPECT_EQ(w->Queue()->Jobs().size(), 3);
    Click("JobRemove");
    EXPECT_TRUE(w->Queue()->Jobs().isEmpty());
}

// Cancel job on the running one ends its transfer; the job can be retried.
TEST_F(Workbench, CancelsTheRunningJob)
{
    const qint64 size = 64 * 1024 * 1024;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {size});
    const QString name = RealFtpServer::SampleName(size);
    ConnectTo(server);
    QObject *display = nullptr;
    for (QObject *child : w->findChildren<QObject *>()) {
        if (child->metaObject()->className() == QByteArray("lumetra::ProgressDisplay"))
            display = child;
    }
    ASSERT_NE(display, nullptr);

    // Once bytes arrive, the user selects the running job and cancels it.
    QTreeWidget *queue = w->Queue()->List();
    QTimer user;
    bool clicked = false;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (clicked || w->Queue()->Jobs().isEmpty()
            || w->Queue()->Jobs()[0].state != Job::State::Running
            || display->property("BytesReceived").toInt() <= 0)
            return;
        clicked = true;
        queue->clearSelection();
        QTest::mouseClick(queue->viewport(), Qt::LeftButton, {},
            queue->visualItemRect(queue->topLevelItem(0)).center());
        QTest::mouseClick(w->findChild<QPushButton *>("JobCancel"), Qt::LeftButton);
    });
    user.start(2);
    PickRemote({name});
    Click("Download");
    ASSERT_TRUE(Idle());
    user.stop();
    ASSERT_TRUE(clicked);
    EXPECT_EQ(States(), QList<Job::State> {Job::State::Cancelled});
    EXPECT_EQ(Message(), "Download failed: cancelled");
    EXPECT_EQ(Find<QLabel>("lasterror")->text(), "Last error: the call was cancelled");
    EXPECT_LT(QFileInfo(local.filePath(name)).size(), size);
    // The panel stopped with the transfer: no tick goes on counting.
    auto *tick = display->findChild<host::Timer *>();
    ASSERT_NE(tick, nullptr);
    EXPECT_FALSE(tick->Enabled());
    EXPECT_EQ(display->property("FileNameToGet").toString(), "/" + name);

    queue->topLevelItem(0)->setSelected(true);
    Click("JobRetry");
    ASSERT_TRUE(WaitFor([this] { return States()[0] == Job::State::Done; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(fixtures::FirstPatternMismatch(local.filePath(name), size), -1);
    EXPECT_EQ(Find<QLabel>("lasterror")->text(), "Last error: 0 ");
}

TEST_F(Workbench, TheDefaultFormIsPassiveAndTheRateFitsItsBox)
{
    EXPECT_TRUE(Find<QCheckBox>("passive")->isChecked());
    QWidget *display = nullptr;
    for (QWidget *child : w->findChildren<QWidget *>()) {
        if (child->metaObject()->className() == QByteArray("lumetra::ProgressDisplay"))
            display = child;
    }
    ASSERT_NE(display, nullptr);
    QWidget *box = formhost::RateBox(display);
    ASSERT_NE(box, nullptr);
    // The panel's rate text at its smallest, a usual and its largest rate
    // (a 32-bit count of bytes in one second), as painted.
    const QFont face = box->font();
    for (const char *text : {"0.0 KB/s", "26,738.69 KB/s", "2,147,483.65 KB/s"}) {
        static_cast<host::Label *>(box)->SetCaption(QString::fromLatin1(text));
        box->grab();
        EXPECT_LE(
            QFontMetrics(box->font()).horizontalAdvance(QString::fromLatin1(text)), box->width())
            << text;
    }
    // A text that fits keeps the panel's face.
    static_cast<host::Label *>(box)->SetCaption(QStringLiteral("0.0 KB/s"));
    box->grab();
    EXPECT_EQ(box->font(), face);
}

TEST_F(Workbench, RemembersItsSizeAndSplit)
{
    w->resize(1111, 833);
    auto *panes = Find<QSplitter>("panes");
    panes->setSizes({300, 700});
    QTest::qWait(50);
    const QList<int> sizes = panes->sizes();
    w->close();
    w.reset();
    Open();
    EXPECT_EQ(w->size(), QSize(1111, 833));
    EXPECT_EQ(Find<QSplitter>("panes")->sizes(), sizes);
}

TEST_F(Workbench, SitesAreSavedWithTheirPasswordProtectedAndStartPassiveWithTls)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    Click("SiteNew");
    // A new site: passive, explicit TLS.
    EXPECT_TRUE(Find<QCheckBox>("sitepassive")->isChecked());
    EXPECT_EQ(Find<QComboBox>("sitetls")->currentIndex(), 1);
    Type("sitename", "lab");
    Type("sitehost", server.host());
    Type("siteport", QString::number(server.port()));
    Type("siteuser", server.user());
    Type("sitepassword", server.password());
    Click("SiteSave");
    Picture(QStringLiteral("formhost-sites.png"));
    QSettings().sync();
    QFile stored(QSettings().fileName());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray text = stored.readAll();
    EXPECT_TRUE(text.contains("lab"));
    EXPECT_FALSE(text.contains(server.password().toUtf8())) << text.toStdString();

    // This server offers no TLS: the first connection stops before the
    // login, and the site goes on without TLS.
    Click("SiteUse");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Message().startsWith("The server does not offer TLS")) << Message().toStdString();
    EXPECT_EQ(formhost::LoadSites().value(0).tlsMode, 0);

    // Read back in a new window, password and all, and used.
    w->close();
    Open();
    const QList<formhost::Site> sites = formhost::LoadSites();
    ASSERT_EQ(sites.size(), 1);
    EXPECT_EQ(sites[0].password, server.password());
    EXPECT_TRUE(sites[0].passive);
    w->Sites()->ShowSite(sites[0]);
    Click("SiteUse");
    ASSERT_TRUE(WaitFor([this] { return !w->Remote()->Folder().isEmpty() && !w->Busy(); }))
        << Message().toStdString();
    EXPECT_EQ(w->Remote()->Folder(), "/");
}

// ---- Never blocking, never overwriting, resuming, reconnecting

// A relay on loopback between the workbench and a server: what a restart
// of the server looks like from the client (every connection drops), with
// the server behind it free to come back on another port.
class Relay : public QTcpServer
{
public:
    explicit Relay(quint16 target)
        : m_target(target)
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *in = nextPendingConnection()) {
                auto *out = new QTcpSocket(in);
                m_pairs.append(in);
                connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
                connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
                connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
                connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
                out->connectToHost(QHostAddress::LocalHost, m_target);
            }
        });
    }
    // Every connection through the relay closed, as a restart closes them.
    void DropAll()
    {
        for (QTcpSocket *in : std::as_const(m_pairs)) {
            if (in)
                in->abort();
        }
        m_pairs.clear();
    }

private:
    quint16 m_target;
    QList<QPointer<QTcpSocket>> m_pairs;
};

QByteArray LocalLog(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(Workbench, BrowsesWhileTwoThrottledTransfersRun)
{
    QTemporaryDir scratch;
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    // Each block of a download waits: the transfers last while the user browses.
    server.setFaults(R"({"pace_ms": 40})");
    const qint64 size = 3 * 1024 * 1024;
    FIXTURES_START_SERVER(server, {size});
    ASSERT_TRUE(server.addFile("second.bin", fixtures::PatternBytes(0, size)));
    QDir().mkpath(server.localPath("/tree"));
    ASSERT_TRUE(server.addFile("tree/inside.txt", "inside"));
    ConnectTo(server);
    const QString first = RealFtpServer::SampleName(size);
    PickRemote({first, "second.bin"});
    Click("Download");
    // Two transfer connections: both run at once.
    ASSERT_TRUE(WaitFor([this] { return States().count(Job::State::Running) == 2; }))
        << Message().toStdString();
    // Meanwhile the panes and their buttons work.
    Type("remotepath", "/tree");
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([this] { return w->Remote()->Folder() == "/tree"; }));
    EXPECT_EQ(Shown(), QStringList {"inside.txt|File|6"});
    EXPECT_TRUE(States().contains(Job::State::Running)) << "the transfers ended before the listing";
    EXPECT_TRUE(Find<QPushButton>("Download")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("JobCancel")->isEnabled());
    // The pictures of the docs, taken while both run.
    w->resize(1366, 768);
    Picture(QStringLiteral("formhost-1366.png"));
    w->resize(1920, 1080);
    Picture(QStringLiteral("formhost-1920.png"));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(States(), QList<Job::State>(2, Job::State::Done)) << Message().toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(local.filePath(first), size), -1);
    EXPECT_EQ(fixtures::FirstPatternMismatch(local.filePath("second.bin"), size), -1);
    // The log is the wire transcript of every connection, with times.
    const QString log = Find<QPlainTextEdit>("log")->toPlainText();
    EXPECT_TRUE(log.contains(QRegularExpression(R"(\d\d:\d\d:\d\d\.\d{3} T1 -> RETR )")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QRegularExpression(R"( T2 -> RETR )")));
    EXPECT_TRUE(log.contains(" B -> PASS ****")) << log.toStdString();
    EXPECT_FALSE(log.contains(server.password()));
}

// The overwrite dialog's answers on a local file that exists: the local
// bytes after each.
TEST_F(Workbench, AnExistingFileIsReplacedOnlyAsTheDialogSays)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("doc.txt", "from the server"));
    ASSERT_TRUE(server.addFile("gone.txt", "listed, then taken away"));
    ConnectTo(server);
    ASSERT_TRUE(QFile::remove(server.localPath("/gone.txt")));
    auto edited = [this](const QString &name, const QDateTime &time) {
        QFile f(local.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("edited here");
        f.flush();
        f.setFileTime(time, QFileDevice::FileModificationTime);
    };
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    const QDateTime earlier = QDateTime::currentDateTimeUtc().addDays(-30);
    const struct
    {
        formhost::OverwriteChoice choice;
        QDateTime localTime;
        QByteArray expected; // doc.txt afterwards
        Job::State state;
    } rows[] = {
        {formhost::OverwriteChoice::Skip, later, "edited here", Job::State::Skipped},
        {formhost::OverwriteChoice::OverwriteIfNewer, later, "edited here", Job::State::Skipped},
        {formhost::OverwriteChoice::OverwriteIfNewer, earlier, "from the server", Job::State::Done},
        {formhost::OverwriteChoice::Rename, later, "edited here", Job::State::Done},
        {formhost::OverwriteChoice::Overwrite, later, "from the server", Job::State::Done},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(int(row.choice));
        edited("doc.txt", row.localTime);
        QFile::remove(local.filePath("doc (2).txt"));
        QList<formhost::OverwriteQuestion> asked;
        w->SetOverwriteChooser([&](const formhost::OverwriteQuestion &q) {
            asked << q;
            return formhost::OverwriteAnswer {row.choice, false};
        });
        if (row.choice == formhost::OverwriteChoice::Rename)
            names << "doc (2).txt";
        PickRemote({"doc.txt"});
        Click("Download");
        ASSERT_TRUE(Idle());
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].target, local.filePath("doc.txt"));
        EXPECT_EQ(asked[0].targetSize, 11);
        EXPECT_FALSE(asked[0].canResume);
        EXPECT_EQ(ReadAll(local.filePath("doc.txt")), row.expected);
        EXPECT_EQ(w->Queue()->Jobs().last().state, row.state);
        if (row.choice == formhost::OverwriteChoice::Rename)
            EXPECT_EQ(ReadAll(local.filePath("doc (2).txt")), "from the server");
        EXPECT_FALSE(QFile::exists(local.filePath("doc.txt.ferrow-part")));
    }

    // A refused RETR keeps the existing file and leaves nothing beside it.
    edited("gone.txt", later);
    w->SetOverwriteChooser([](const formhost::OverwriteQuestion &) {
        return formhost::OverwriteAnswer {formhost::OverwriteChoice::Overwrite, false};
    });
    PickRemote({"gone.txt"});
    Click("Download");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(w->Queue()->Jobs().last().state, Job::State::Failed);
    EXPECT_TRUE(w->Queue()->Jobs().last().detail.startsWith("550 "))
        << w->Queue()->Jobs().last().detail.toStdString();
    EXPECT_EQ(ReadAll(local.filePath("gone.txt")), "edited here");
    EXPECT_FALSE(QFile::exists(local.filePath("gone.txt.ferrow-part")));
    // And one that never existed is not made empty.
    QFile::remove(local.filePath("gone.txt"));
    PickRemote({"gone.txt"});
    Click("Download");
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(QFile::exists(local.filePath("gone.txt")));

    // "Apply to all in this queue": asked once for two files.
    edited("doc.txt", later);
    edited("gone.txt", later);
    ASSERT_TRUE(server.addFile("gone.txt", "back"));
    int questions = 0;
    w->SetOverwriteChooser([&](const formhost::OverwriteQuestion &) {
        ++questions;
        return formhost::OverwriteAnswer {formhost::OverwriteChoice::Skip, true};
    });
    PickRemote({"doc.txt", "gone.txt"});
    Click("Download");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(ReadAll(local.filePath("doc.txt")), "edited here");
    EXPECT_EQ(ReadAll(local.filePath("gone.txt")), "edited here");
}

TEST_F(Workbench, RetryAfterACancelResumesWhereItStopped)
{
    QTemporaryDir scratch;
    const QString log = scratch.filePath("server.log");
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(QStringLiteral(R"({"pace_ms": 20, "log": "%1"})").arg(log).toUtf8());
    const qint64 size = 4 * 1024 * 1024;
    FIXTURES_START_SERVER(server, {size});
    const QString name = RealFtpServer::SampleName(size);
    ConnectTo(server);
    QTreeWidget *queue = w->Queue()->List();
    PickRemote({name});
    Click("Download");
    ASSERT_TRUE(WaitFor([this] {
        return !w->Queue()->Jobs().isEmpty() && w->Queue()->Jobs()[0].done > 512 * 1024;
    }));
    queue->clearSelection();
    queue->topLevelItem(0)->setSelected(true);
    Click("JobCancel");
    ASSERT_TRUE(Idle());
    ASSERT_EQ(States(), QList<Job::State> {Job::State::Cancelled});
    const qint64 partial = w->Queue()->Jobs()[0].partial;
    EXPECT_GT(partial, 0);
    EXPECT_EQ(QFileInfo(local.filePath(name + ".ferrow-part")).size(), partial);
    EXPECT_FALSE(QFile::exists(local.filePath(name)));

    queue->topLevelItem(0)->setSelected(true);
    Click("JobRetry");
    ASSERT_TRUE(WaitFor([this] { return States()[0] == Job::State::Done; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(fixtures::FirstPatternMismatch(local.filePath(name), size), -1);
    EXPECT_TRUE(LocalLog(log).contains("REST " + QByteArray::number(partial)))
        << LocalLog(log).toStdString();
    EXPECT_EQ(queue->topLevelItem(0)->text(3), "Done (resumed)");
    EXPECT_TRUE(w->Queue()->Jobs()[0].detail.startsWith("Resumed at"));
    EXPECT_FALSE(QFile::exists(local.filePath(name + ".ferrow-part")));
}

// A refused delete, rename, new folder or listing is a failure with the
// server's words; the relist after it does not overwrite the outcome.
TEST_P(WorkbenchOn, ARefusedActionIsShownAsAFailure)
{
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(AddTree());
    ConnectTo(server);
    ASSERT_TRUE(QFile::remove(server.localPath("/a.txt")));
    const struct
    {
        const char *what;
        std::function<void()> act;
        const char *message; // how the status line starts: a 5xx reply
    } rows[] = {
        {"delete",
            [&] {
                PickRemote({"a.txt"});
                Click("RemoteDelete");
            },
            "Delete a.txt failed: 5"},
        {"rename",
            [&] {
                // Listed, then taken away.
                ASSERT_TRUE(QFile::remove(server.localPath("/b.bin")));
                PickRemote({"b.bin"});
                names << "c.bin";
                Click("RemoteRename");
            },
            "Rename b.bin failed: 5"},
        {"new folder",
            [&] {
                names << "tree";
                Click("RemoteNewFolder");
            },
            "New folder tree failed: 5"},
        {"listing",
            [&] {
                Type("remotepath", "/missing");
                QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
            },
            "Browse /missing failed: 5"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Find<QLabel>("lasterror")->clear();
        row.act();
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(Message().startsWith(row.message)) << Message().toStdString();
        EXPECT_TRUE(Find<QLabel>("lasterror")->text().startsWith("Last error: 5"))
            << Find<QLabel>("lasterror")->text().toStdString();
    }
}

// vsftpd without utf8_filesystem names no encoding: names are read as UTF-8
// where their bytes are, and a typed name goes out as the folder's came.
TEST_F(Workbench, NamesBeyondAsciiOnVsftpdAreShownAndTypedRight)
{
    RealFtpServer server(RealFtpServer::Kind::Vsftpd);
    server.setUtf8Filesystem(false);
    FIXTURES_START_SERVER(server);
    const QString check = QString::fromUtf8("\u00dcberpr\u00fcfung.txt");
    ASSERT_TRUE(server.addFileWithRawName("/" + check.toUtf8(), "checked"));
    QDir().mkpath(server.localPath("/latin"));
    QFile::setPermissions(server.localPath("/latin"), QFileDevice::Permissions(0x7777));
    ASSERT_TRUE(server.addFileWithRawName("/latin/\xe4rger.txt", "old bytes"));
    ConnectTo(server);
    EXPECT_TRUE(Shown().contains(check + "|File|7")) << Shown().join(' ').toStdString();
    const QString folder = QString::fromUtf8("Neuer Ordner \u00e4");
    names << folder;
    Click("RemoteNewFolder");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(QFileInfo(QFile::decodeName(server.rawLocalPath("/" + folder.toUtf8()))).isDir())
        << Message().toStdString();
    EXPECT_TRUE(Shown().contains(folder + "|Folder|")) << Shown().join(' ').toStdString();
    // A folder whose names are Latin-1 bytes: shown as Latin-1, typed names
    // go in Latin-1.
    Type("remotepath", "/latin");
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Shown().contains(QString::fromUtf8("\u00e4rger.txt|File|9")))
        << Shown().join(' ').toStdString();
    names << QString::fromUtf8("\u00d6l");
    Click("RemoteNewFolder");
    ASSERT_TRUE(Idle());
    // Bytes that are not UTF-8 name no QString path: asked of the system.
    struct stat st
    {
    };
    EXPECT_EQ(::stat(server.rawLocalPath("/latin/\xd6l").constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << Message().toStdString();
    // And a download of the Latin-1 name fetches those bytes.
    PickRemote({QString::fromUtf8("\u00e4rger.txt")});
    Click("Download");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadAll(local.filePath(QString::fromUtf8("\u00e4rger.txt"))), "old bytes")
        << Message().toStdString();
}

TEST_F(Workbench, AServerRestartedUnderTheSessionIsReconnected)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("before.txt", "1"));
    Relay relay(server.port());
    ConnectTo(server.host(), relay.serverPort(), server.user(), server.password());
    EXPECT_TRUE(Shown().contains("before.txt|File|1"));

    // The server goes and comes back (as the relay shows it): every
    // connection of the session drops.
    ASSERT_TRUE(server.addFile("after.txt", "22"));
    relay.DropAll();
    QTest::keyClick(w->Remote()->List(), Qt::Key_F5);
    ASSERT_TRUE(WaitFor([this] { return Shown().contains("after.txt|File|2"); }))
        << Message().toStdString();
    ASSERT_TRUE(Idle());
    EXPECT_FALSE(Find<QLabel>("remotestate")->isVisible());
    PickRemote({"after.txt"});
    Click("Download");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadAll(local.filePath("after.txt")), "22") << Message().toStdString();

    // Gone for good: one attempt, then the pane says so.
    relay.close();
    relay.DropAll();
    QTest::keyClick(w->Remote()->List(), Qt::Key_F5);
    ASSERT_TRUE(WaitFor([this] { return Find<QLabel>("remotestate")->isVisible(); }))
        << Message().toStdString();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(Find<QLabel>("remotestate")->text(), "disconnected");
    EXPECT_TRUE(Find<QLabel>("linkstate")->text().startsWith("disconnected"));
    EXPECT_TRUE(Message().startsWith("Browse / failed")) << Message().toStdString();
}

TEST_F(Workbench, TheQueueIsKeptAcrossARestart)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("one.txt", "one"));
    ASSERT_TRUE(server.addFile("two.txt", "two"));
    ConnectTo(server);
    Click("JobPause");
    PickRemote({"one.txt", "two.txt"});
    Click("Download");
    ASSERT_TRUE(WaitFor([this] { return w->Queue()->Jobs().size() == 2; }));
    EXPECT_EQ(States(), QList<Job::State>(2, Job::State::Queued));
    w->close();
    w.reset();
    QSettings().sync();
    QFile stored(QSettings().fileName());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_FALSE(stored.readAll().contains(server.password().toUtf8()));

    Open();
    ASSERT_EQ(w->Queue()->Jobs().size(), 2);
    EXPECT_EQ(w->Queue()->Jobs()[0].remoteName, "one.txt");
    EXPECT_EQ(w->Queue()->Jobs()[1].localPath, local.filePath("two.txt"));
    EXPECT_EQ(States(), QList<Job::State>(2, Job::State::Queued));
    EXPECT_EQ(w->Queue()->List()->topLevelItem(0)->toolTip(0), "/one.txt");
    ConnectTo(server);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(States(), QList<Job::State>(2, Job::State::Done));
    EXPECT_EQ(ReadAll(local.filePath("one.txt")), "one");
    EXPECT_EQ(ReadAll(local.filePath("two.txt")), "two");
}

TEST_F(Workbench, ALongErrorKeepsTheWindowOnASmallScreen)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    w->resize(1366, 768);
    ConnectTo(server);
    const int width = w->frameGeometry().width();
    const QString missing = "/" + QString(2000, QLatin1Char('x'));
    Type("remotepath", missing);
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(Idle());
    QTest::qWait(50);
    EXPECT_TRUE(Find<QLabel>("message")->toolTip().contains(missing));
    EXPECT_LE(w->frameGeometry().width(), qMax(width, 1366));
    EXPECT_LE(w->width(), 1366);
    EXPECT_LE(w->height(), 768);
    // The file panes have most of the height.
    EXPECT_GT(Find<QSplitter>("panes")->height(), w->height() / 2);
    Picture(QStringLiteral("formhost-long-error.png"));
}

// A certificate no authority vouches for: trusted on purpose in the
// dialog, kept with the site as its fingerprint, and a changed one asked
// about again (and refused here).
TEST_F(Workbench, ASelfSignedCertificateIsTrustedOnPurposeAndAChangedOneIsRefused)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setTls({true});
    FIXTURES_START_SERVER(server);
    QList<formhost::CertificateQuestion> asked;
    bool trust = true;
    w->SetCertificateChooser([&](const formhost::CertificateQuestion &q) {
        asked << q;
        return trust;
    });
    auto connect = [&] {
        Type("qchost", server.host());
        Type("qcport", QString::number(server.port()));
        Type("qcuser", server.user());
        Type("qcpassword", server.password());
        Find<QComboBox>("qctls")->setCurrentIndex(1);
        Click("QuickConnect");
    };
    connect();
    ASSERT_TRUE(WaitFor([this] { return !w->Remote()->Folder().isEmpty() && !w->Busy(); }))
        << Message().toStdString();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].fingerprint, server.certificateFingerprint());
    EXPECT_TRUE(asked[0].previous.isEmpty());
    EXPECT_FALSE(asked[0].reason.isEmpty());
    EXPECT_FALSE(asked[0].subject.isEmpty());
    EXPECT_FALSE(asked[0].issuer.isEmpty());
    EXPECT_TRUE(asked[0].validFrom.isValid());
    EXPECT_LT(asked[0].validFrom, asked[0].validTo);
    const QList<formhost::Site> sites = formhost::LoadSites();
    ASSERT_EQ(sites.size(), 1);
    EXPECT_EQ(sites[0].fingerprint, server.certificateFingerprint());
    EXPECT_TRUE(Find<QLabel>("linkstate")->text().contains("not verified"))
        << Find<QLabel>("linkstate")->text().toStdString();
    // Nothing was sent before the certificate was trusted: the first
    // connection stopped at the handshake.
    const QString log = Find<QPlainTextEdit>("log")->toPlainText();
    EXPECT_EQ(log.count("-> USER"), 1) << log.toStdString();

    // The same server with another certificate: asked again, and refused.
    Click("QuickDisconnect");
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    ASSERT_NE(server.certificateFingerprint(), sites[0].fingerprint);
    trust = false;
    // The stored site, moved to the port the server came back on.
    formhost::Site moved = sites[0];
    moved.port = server.port();
    moved.password = server.password();
    w->Sites()->ShowSite(moved);
    Click("SiteUse");
    ASSERT_TRUE(WaitFor([&] { return asked.size() == 2 && !w->Busy(); }));
    EXPECT_EQ(asked[1].previous, sites[0].fingerprint);
    EXPECT_EQ(asked[1].fingerprint, server.certificateFingerprint());
    EXPECT_FALSE(w->LinkUp());
    EXPECT_TRUE(Message().startsWith("Connect failed")) << Message().toStdString();
    EXPECT_EQ(formhost::LoadSites().value(0).fingerprint, sites[0].fingerprint);
    EXPECT_EQ(Find<QPlainTextEdit>("log")->toPlainText().count("-> USER"), 1);
}

// An upload onto a file the server has: asked first, never appended to a
// different file; a cut upload's Retry sends the rest (APPE).
TEST_F(Workbench, AnUploadOntoAServerFileAsksAndItsRetryAppends)
{
    QTemporaryDir scratch;
    const QString log = scratch.filePath("server.log");
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    // The first upload is cut after 100,000 bytes.
    server.setFaults(
        QStringLiteral(R"({"cut_after": 100000, "cuts": 1, "log": "%1"})").arg(log).toUtf8());
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("upload/up.txt", "abc"));
    ConnectTo(server);
    auto write = [this](const QString &name, const QByteArray &bytes) {
        QFile f(local.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const QByteArray big = fixtures::PatternBytes(0, 400000);
    write("big.bin", big);
    Type("remotepath", RealFtpServer::uploadFolder());
    QTest::keyClick(Find<QLineEdit>("remotepath"), Qt::Key_Return);
    ASSERT_TRUE(Idle());
    PickLocal("big.bin");
    Click("Upload");
    ASSERT_TRUE(Idle());
    ASSERT_EQ(States(), QList<Job::State> {Job::State::Failed}) << Message().toStdString();
    const qint64 there = QFileInfo(server.localPath("/upload/big.bin")).size();
    ASSERT_GT(there, 0);
    ASSERT_LT(there, big.size());
    QTreeWidget *queue = w->Queue()->List();
    queue->topLevelItem(0)->setSelected(true);
    int asked = 0;
    w->SetOverwriteChooser([&](const formhost::OverwriteQuestion &) {
        ++asked;
        return formhost::OverwriteAnswer {formhost::OverwriteChoice::Skip, false};
    });
    Click("JobRetry");
    ASSERT_TRUE(WaitFor([this] { return States()[0] != Job::State::Queued; }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(States()[0], Job::State::Done) << w->Queue()->Jobs()[0].detail.toStdString();
    EXPECT_EQ(asked, 0); // this queue's own partial file: continued, not asked about
    EXPECT_EQ(ReadAll(server.localPath("/upload/big.bin")), big);
    EXPECT_TRUE(LocalLog(log).contains("APPE " + QByteArray::number(there)))
        << LocalLog(log).toStdString();

    // A different local file onto the server's 3 bytes: asked, no resume.
    const QByteArray mine = "sixteen bytes!!\n";
    write("up.txt", mine);
    QList<formhost::OverwriteQuestion> questions;
    formhost::OverwriteChoice answer = formhost::OverwriteChoice::Resume;
    w->SetOverwriteChooser([&](const formhost::OverwriteQuestion &q) {
        questions << q;
        return formhost::OverwriteAnswer {answer, false};
    });
    for (const formhost::OverwriteChoice choice : {formhost::OverwriteChoice::Resume,
             formhost::OverwriteChoice::Skip, formhost::OverwriteChoice::Overwrite}) {
        answer = choice;
        PickLocal("up.txt");
        Click("Upload");
        ASSERT_TRUE(Idle());
        ASSERT_FALSE(questions.isEmpty());
        EXPECT_TRUE(questions.last().upload);
        EXPECT_EQ(questions.last().targetSize, 3);
        EXPECT_FALSE(questions.last().canResume);
        EXPECT_EQ(ReadAll(server.localPath("/upload/up.txt")),
            choice == formhost::OverwriteChoice::Overwrite ? mine : QByteArray("abc"))
            << int(choice);
    }
    EXPECT_EQ(questions.size(), 3);
}

// The mouse wheel over a choice changes it only once it has the focus.
TEST_F(Workbench, TheWheelChangesAChoiceOnlyWithFocus)
{
    for (const char *name : {"qctls", "sitetls", "sitenames", "siteonexists", "tls"}) {
        auto *combo = Find<QComboBox>(name);
        ASSERT_NE(combo, nullptr);
        Reveal(combo);
        w->Local()->View()->setFocus();
        const int before = combo->currentIndex();
        const QPoint at = combo->rect().center();
        QWheelEvent turn(
            at, combo->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &turn);
        EXPECT_EQ(combo->currentIndex(), before) << name;
        combo->setFocus();
        QWheelEvent again(
            at, combo->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &again);
        EXPECT_NE(combo->currentIndex(), before) << name;
    }
}

// Closing with a transfer running asks first; the job comes back after the
// restart as cancelled, and its Retry resumes what was written.
TEST_F(Workbench, ClosingDuringATransferAsksAndTheRetryAfterARestartResumes)
{
    QTemporaryDir scratch;
    const QString log = scratch.filePath("server.log");
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    server.setFaults(QStringLiteral(R"({"pace_ms": 20, "log": "%1"})").arg(log).toUtf8());
    const qint64 size = 4 * 1024 * 1024;
    FIXTURES_START_SERVER(server, {size});
    const QString name = RealFtpServer::SampleName(size);
    ConnectTo(server);
    PickRemote({name});
    Click("Download");
    ASSERT_TRUE(WaitFor([this] {
        return !w->Queue()->Jobs().isEmpty() && w->Queue()->Jobs()[0].done > 512 * 1024;
    }));
    confirmations << false;
    w->close();
    EXPECT_TRUE(w->isVisible()); // "No": it stays, the transfer goes on
    EXPECT_TRUE(questions.last().startsWith("Transfers are running"))
        << questions.last().toStdString();
    EXPECT_EQ(States(), QList<Job::State> {Job::State::Running});
    w->close();
    EXPECT_FALSE(w->isVisible());
    w.reset();
    WaitFor([] { return false; }, 200); // the aborted transfer's last block lands

    Open();
    ASSERT_EQ(States(), QList<Job::State> {Job::State::Cancelled});
    const qint64 partial = w->Queue()->Jobs()[0].partial;
    EXPECT_GT(partial, 0);
    ConnectTo(server);
    w->Queue()->List()->topLevelItem(0)->setSelected(true);
    Click("JobRetry");
    ASSERT_TRUE(WaitFor([this] { return States()[0] == Job::State::Done; }))
        << w->Queue()->Jobs()[0].detail.toStdString();
    ASSERT_TRUE(Idle());
    EXPECT_EQ(fixtures::FirstPatternMismatch(local.filePath(name), size), -1);
    EXPECT_TRUE(LocalLog(log).contains("REST ")) << LocalLog(log).toStdString();
    EXPECT_TRUE(w->Queue()->Jobs()[0].resumed);
}

// The local pane's own commands, its natural order with folders first, its
// filter, and its sizes after a download.
TEST_F(Workbench, TheLocalPaneMakesRenamesDeletesSortsAndFilters)
{
    RealFtpServer server(RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    ASSERT_TRUE(server.addFile("grow.txt", QByteArray(5000, 'g')));
    for (const char *name : {"file10.txt", "file2.txt", "grow.txt"}) {
        QFile f(local.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("1");
    }
    ASSERT_TRUE(server.addFile("file10.txt", "10"));
    ASSERT_TRUE(server.addFile("file2.txt", "2"));
    ConnectTo(server);
    // The server pane: folders first in either order, names in natural order.
    QStringList order;
    for (const QString &row : Shown())
        order << row.section('|', 0, 0);
    EXPECT_EQ(order, (QStringList {"upload", "file2.txt", "file10.txt", "grow.txt"}));
    w->Remote()->List()->sortByColumn(0, Qt::DescendingOrder);
    order.clear();
    for (const QString &row : Shown())
        order << row.section('|', 0, 0);
    EXPECT_EQ(order, (QStringList {"upload", "grow.txt", "file10.txt", "file2.txt"}));
    w->Remote()->List()->sortByColumn(0, Qt::AscendingOrder);

    names << "zeta";
    Click("LocalNewFolder");
    EXPECT_TRUE(QFileInfo(local.filePath("zeta")).isDir()) << Message().toStdString();
    EXPECT_EQ(Find<QLabel>("lasterror")->text(), "Last error: 0 ");
    QTreeView *view = w->Local()->View();
    auto rows = [&] {
        QStringList shown;
        const QModelIndex root = view->rootIndex();
        for (int r = 0; r < view->model()->rowCount(root); ++r)
            shown << view->model()->index(r, 0, root).data().toString();
        return shown;
    };
    ASSERT_TRUE(WaitFor([&] { return rows().size() == 4; }, 10000))
        << rows().join(' ').toStdString();
    EXPECT_EQ(rows(), (QStringList {"zeta", "file2.txt", "file10.txt", "grow.txt"}));
    Type("localfilter", "file");
    ASSERT_TRUE(WaitFor([&] { return rows().size() == 2; }, 10000))
        << rows().join(' ').toStdString();
    Type("localfilter", "");
    ASSERT_TRUE(WaitFor([&] { return rows().size() == 4; }, 10000));

    PickLocal("file2.txt");
    names << "file3.txt";
    Click("LocalRename");
    EXPECT_TRUE(QFile::exists(local.filePath("file3.txt"))) << Message().toStdString();
    PickLocal("file3.txt");
    Click("LocalDelete");
    EXPECT_FALSE(QFile::exists(local.filePath("file3.txt")));
    EXPECT_EQ(Message(), "Deleted file3.txt");

    // After a download the pane shows the new size.
    w->SetOverwriteChooser([](const formhost::OverwriteQuestion &) {
        return formhost::OverwriteAnswer {formhost::OverwriteChoice::Overwrite, false};
    });
    PickRemote({"grow.txt"});
    Click("Download");
    ASSERT_TRUE(Idle());
    QFileSystemModel *model = w->Local()->Model();
    EXPECT_TRUE(WaitFor(
        [&] { return model->size(model->index(local.filePath("grow.txt"))) == 5000; }, 10000));
}

// The window's own dialogs, answered by a click once they are up.
TEST_F(Workbench, TheOverwriteAndCertificateDialogsAnswerAsClicked)
{
    formhost::OverwriteQuestion q;
    q.source = "/doc.txt";
    q.target = local.filePath("doc.txt");
    q.sourceSize = 15;
    q.targetSize = 11;
    bool resumeEnabled = true;
    auto click = [&](const char *button, bool all) {
        QTimer::singleShot(0, [&, button, all] {
            QWidget *dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            resumeEnabled = dialog->findChild<QPushButton *>("overwrite2")->isEnabled();
            if (all)
                dialog->findChild<QCheckBox *>("applytoall")->setChecked(true);
            QTest::mouseClick(dialog->findChild<QPushButton *>(button), Qt::LeftButton);
        });
    };
    click("overwrite3", true);
    formhost::OverwriteAnswer answer = formhost::AskOverwrite(w.get(), q);
    EXPECT_EQ(answer.choice, formhost::OverwriteChoice::Rename);
    EXPECT_TRUE(answer.applyToAll);
    EXPECT_FALSE(resumeEnabled); // not this queue's partial file
    q.canResume = true;
    click("overwrite2", false);
    answer = formhost::AskOverwrite(w.get(), q);
    EXPECT_EQ(answer.choice, formhost::OverwriteChoice::Resume);
    EXPECT_FALSE(answer.applyToAll);
    EXPECT_TRUE(resumeEnabled);

    formhost::CertificateQuestion c;
    c.host = "127.0.0.1";
    c.subject = "CN=localhost";
    c.fingerprint = "AB:CD";
    c.reason = "self-signed";
    for (const bool trust : {true, false}) {
        QTimer::singleShot(0, [trust] {
            QWidget *dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
                if (b->text().contains("Trust") == trust) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            }
        });
        EXPECT_EQ(formhost::AskCertificate(w.get(), c), trust);
    }
}

} // namespace
