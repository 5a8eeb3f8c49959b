// SPDX-License-Identifier: Apache-2.0
// formhost as people run it: the real program, under the offscreen platform,
// loading its component libraries from ../lib, driven by a script of clicks
// and fields, against a real FTP server.
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Drives the formhost program as a child process and judges it by its exit code, its printed lines
// and the files it leaves behind. A test builds a list of script commands, one string per line,
// and hands it to the fixture's run(), which writes the script, starts the program and returns an
// Outcome to query. Tests that need a server start it first, because its port and login go into
// the script. A scripted server answers from this process, so run() must keep events moving while
// it waits. Failures inside the form are expected as printed lines, and the program still exits
// with 0.
struct Outcome
{
    // Also the value run() gives a process that crashed or was killed, so the usual check for 0
    // fails for those too.
    int exitCode = -1;
    QString out;
    QString err;
    // Compares whole lines, blanks included: "percent: 100%" does not match "percent: 100% done".
    // Use hasPrefix() where the tail of a line may vary.
    bool has(const QString &line) const { return out.split('\n').contains(line); }
    // For lines whose end is not fixed: "log: <- 226" accepts any text the server puts after the
    // code. Only the start of a line counts, so text in its middle needs out.contains().
    bool hasPrefix(const QString &prefix) const
    {
        for (const QString &line : out.split('\n')) {
            if (line.startsWith(prefix))
                return true;
        }
        return false;
    }
};

// Where screenshots go: the build's artifact folder, or a temporary one.
QString artifactPath(const QString &name)
{
    // Unset and set-but-empty both read as empty here, so either leads to the fallback. That
    // folder lies outside the test's own temporary one, so the pictures outlive the test.
    QString folder = qEnvironmentVariable("FERROW_TEST_ARTIFACTS");
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/ferrow-artifacts");
    // Creates missing parents as well, and succeeds when the folder is already there.
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name;
}

// googletest builds a new fixture object for each test, so the folder and the run counter below
// start afresh and tests share no files through them.
class Formhost : public ::testing::Test
{
protected:
    // Holds the scripts, the transferred files and the saved forms, and is the child's working
    // directory. It is removed with the fixture, after the test body has ended.
    QTemporaryDir dir;

    // Runs formhost once to its end and collects what it printed. May be called several times in a
    // test: files left in dir by one run are there for the next, which is how a saved form gets
    // reopened.
    Outcome run(const QStringList &args, const QStringList &script)
    {
        // Numbered so that a second run in the same test gets script2.txt and the first script
        // stays for inspection until the fixture goes.
        const QString scriptPath = dir.filePath(QStringLiteral("script%1.txt").arg(++m_runs));
        QFile f(scriptPath);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // One list element becomes one script line, so an element must not contain a newline.
        // UTF-8 lets file names outside ASCII through.
        f.write(script.join('\n').toUtf8());
        // Flushes the script to disk before the child starts reading it.
        f.close();

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt's offscreen platform needs no display, so the tests also run on a machine without
        // one.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The settings and key folders of this test process.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), qEnvironmentVariable("XDG_CONFIG_HOME"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), qEnvironmentVariable("XDG_DATA_HOME"));
        // A value inherited from the caller's shell must not reach the program, which is meant to
        // find its libraries in ../lib here.
        env.remove(QStringLiteral("FERROW_COMPONENT_PATH"));
        p.setProcessEnvironment(env);
        // Relative names in a script, such as "field localfile x", resolve inside the temporary
        // folder instead of wherever the tests were started.
        p.setWorkingDirectory(dir.path());
        // The caller's arguments come first: {"--design", form} becomes --design, the form's path,
        // --script, the script's path.
        p.start(QStringLiteral(FORMHOST_PATH), args + QStringList {"--script", scriptPath});
        Outcome r;
        // Pumping, so that a scripted server in this process answers meanwhile.
        fixtures::PumpUntil([&] { return p.state() == QProcess::NotRunning; }, 120000);
        // The pump also ends when its limit runs out, so the state is asked again to tell a
        // finished child from a hung one.
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            // Waits for the killed child to be gone, so that its exit status is settled before it
            // is read below.
            p.waitForFinished();
            // Records the failure without leaving the function, so the output gathered up to the
            // kill still reaches the caller's messages.
            ADD_FAILURE() << "formhost did not finish";
        }
        // QProcess gives a meaningful exit code only after a normal exit; a crash or the kill
        // above becomes -1.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        // The two streams stay apart: has() and hasPrefix() search standard output only, and err
        // is there for failure messages.
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // Gives the four commands that fill in the login, without the click on Connect, so that a test
    // can add more fields, such as the TLS ones, before connecting. Call it once the server is
    // started, as the tests here do, since it reads the port.
    static QStringList loginFields(const fixtures::RealFtpServer &server)
    {
        return {QStringLiteral("field host ") + server.host(),
            QStringLiteral("field port %1").arg(server.port()),
            QStringLiteral("field user ") + server.user(),
            QStringLiteral("field password ") + server.password()};
    }

private:
    // Raised before use, so the first script is number 1.
    int m_runs = 0;
};

// The whole path in one go: connect, fetch, show progress, log. No form file is passed, so the
// program shows its own run form.
TEST_F(Formhost, DownloadThroughTheRunFormEndsWithThePanelAtHundredPercent)
{
    const qint64 size = 300000;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {size});
    const QString local = dir.filePath(QStringLiteral("got.bin"));

    QStringList script = loginFields(server);
    // + binds tighter than <<, so "field localfile " + local is a single script line, while each
    // << starts a new one.
    script << "print classes"
           << "click Connect"
           << "field remotedir /"
           << "field remotefile " + fixtures::RealFtpServer::SampleName(size)
           << "field localfile " + local << "click Get"
           << "wait-percent 100%"
           << "print lasterror"
           << "print log"
           << "screenshot " + artifactPath(QStringLiteral("formhost-run.png")) << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.has("class engine control")) << r.out.toStdString();
    EXPECT_TRUE(r.has("class Ferrow_Properties propertypage"));
    EXPECT_TRUE(r.has("class ProgressDisplay control"));
    EXPECT_TRUE(r.hasPrefix("message: Connected to 127.0.0.1")) << r.out.toStdString();
    EXPECT_TRUE(r.has(
        "message: Downloaded " + fixtures::RealFtpServer::SampleName(size) + " into " + local))
        << r.out.toStdString();
    EXPECT_TRUE(r.has("percent: 100%")) << r.out.toStdString();
    // Nothing follows the 0 but a blank, and has() compares the whole line, so that trailing blank
    // is needed.
    EXPECT_TRUE(r.has("Last error: 0 ")) << r.out.toStdString();
    // -1 stands for no differing position: the file has the expected content over its full size.
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, size), -1);

    // The conversation is logged, the password is not.
    EXPECT_TRUE(r.has("log: -> USER " + server.user())) << r.out.toStdString();
    EXPECT_TRUE(r.hasPrefix("log: <- 226")) << r.out.toStdString();
    // Searches everything printed, not just the log lines, so a password echoed by any other
    // command would fail here too.
    EXPECT_FALSE(r.out.contains(server.password()));
}

// The run form's TLS choice, trusted certificates and ignore box reach the
// engine; the log shows what TLS the connection uses.
TEST_F(Formhost, DownloadOverExplicitTlsShowsTheTlsDetails)
{
    const qint64 size = 100000;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    fixtures::RealFtpServer::TlsOptions tls;
    tls.enabled = true;
    // Set before the server is started; the certificate file and the fingerprint are asked for
    // afterwards.
    server.setTls(tls);
    FIXTURES_START_SERVER(server, {size});
    const QString local = dir.filePath(QStringLiteral("got.bin"));

    QStringList script = loginFields(server);
    // The ignore box is ticked only after the download is complete, and no further Connect
    // follows. The second "print log" therefore has the warning to show without a new connection.
    script << "field tls Explicit (AUTH TLS)"
           << "field trustedcertificates " + server.caFile() << "field passive true"
           << "click Connect"
           << "field remotedir /"
           << "field remotefile " + fixtures::RealFtpServer::SampleName(size)
           << "field localfile " + local << "click Get"
           << "wait-percent 100%"
           << "print log"
           << "field ignorecertificates true"
           << "print log"
           << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.hasPrefix("message: Connected to 127.0.0.1")) << r.out.toStdString();
    // The prefix stops before the cipher's name, which depends on what both sides negotiate; the
    // protocol version is pinned.
    EXPECT_TRUE(r.hasPrefix("log: == TLS control connection: TLSv1.3, cipher "))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(server.certificateFingerprint())) << r.out.toStdString();
    // AUTH TLS is the command that upgrades a plain control connection, so its presence shows the
    // explicit mode was used.
    EXPECT_TRUE(r.hasPrefix("log: -> AUTH TLS")) << r.out.toStdString();
    EXPECT_TRUE(r.has("log: == Warning: server certificates are not verified"))
        << r.out.toStdString();
    EXPECT_EQ(fixtures::FirstPatternMismatch(local, size), -1);
}

// The run form asks for UTF-8 names: a name typed there reaches the server
// as UTF-8 and comes back that way.
TEST_F(Formhost, NamesTypedInTheRunFormTravelAsUtf8)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    // Accented letters together with two Japanese characters: Latin-1 cannot hold this name, so
    // only a Unicode encoding carries it whole.
    const QString name = QString::fromUtf8("\u00e9t\u00e9 r\u00e9sum\u00e9 \u65e5\u672c.txt");
    // The server's file is named with the exact UTF-8 bytes. A request in another encoding would
    // name a file that does not exist, and the Get would fail.
    ASSERT_TRUE(server.addFileWithRawName(name.toUtf8(), "summer"));
    const QString local = dir.filePath(QStringLiteral("got.txt"));
    QStringList script = loginFields(server);
    script << "click Connect"
           << "field remotedir /"
           << "field remotefile " + name << "field localfile " + local << "click Get"
           << "wait-percent 100%"
           << "print log"
           << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    QFile got(local);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly)) << r.out.toStdString();
    EXPECT_EQ(got.readAll(), QByteArray("summer"));
}

// The cancel is armed before the click on Get, since it has to strike while that call is running.
// The click on Size afterwards shows that the form still works and the connection still answers.
TEST_F(Formhost, CancelEndsADownloadAndOnlyCancelIsLiveMeanwhile)
{
    // 64 MiB, 67108864 bytes: large enough for progress to be reported well before the end. The
    // Size reply is checked against this same number.
    const qint64 size = 64 * 1024 * 1024;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {size});
    const QString local = dir.filePath(QStringLiteral("partial.bin"));

    QStringList script = loginFields(server);
    script << "click Connect"
           << "field remotefile " + fixtures::RealFtpServer::SampleName(size)
           << "field localfile " + local << "cancel-on-progress"
           << "click Get"
           << "click Size"
           << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // Lists the enabled buttons during the transfer. As the whole line must match, one more live
    // button would make this fail.
    EXPECT_TRUE(r.has("busy: enabled buttons:  Cancel")) << r.out.toStdString();
    EXPECT_TRUE(r.hasPrefix("failure: Get failed")) << r.out.toStdString();
    // QFileInfo reports 0 for a file that does not exist, so this holds whether the partial file
    // is kept or removed.
    EXPECT_LT(QFileInfo(local).size(), size);
    // The window is usable again afterwards.
    EXPECT_TRUE(r.has(QStringLiteral("message: %1 has %2 bytes")
                          .arg(fixtures::RealFtpServer::SampleName(size))
                          .arg(size)))
        << r.out.toStdString();
}

// The status and last-error lines describe the last call: a cancel after
// a refused folder says it was cancelled, and a later success clears both.
TEST_F(Formhost, StatusAndLastErrorDescribeTheLastCall)
{
    const qint64 big = 64 * 1024 * 1024;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {big, 1000});
    QStringList script = loginFields(server);
    // Three Gets in a row, each followed by "print lasterror": one refused for its folder, one
    // cancelled, one that succeeds. The order matters, as each result must replace the one before.
    script << "click Connect"
           << "field remotedir /nonexistent"
           << "field remotefile " + fixtures::RealFtpServer::SampleName(big)
           << "field localfile " + dir.filePath("big.bin") << "click Get"
           << "print lasterror"
           << "field remotedir /"
           << "cancel-on-progress"
           << "click Get"
           << "print lasterror"
           << "field remotefile " + fixtures::RealFtpServer::SampleName(1000)
           << "field localfile " + dir.filePath("small.bin") << "click Get"
           << "print lasterror"
           << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    QStringList lines = r.out.split('\n');
    // Busy lines turn up between the others during a transfer and would shift the fixed offsets
    // used below.
    lines.removeIf([](const QString &line) { return line.startsWith("busy: "); });
    // QStringList matches the pattern against the whole string, hence the .* at its end. From this
    // line on, the output must read: refusal, its last error, cancellation, its last error,
    // download, last error 0, at offsets 0 to 5.
    const int refused = lines.indexOf(QRegularExpression("^failure: Get failed: .*550.*"));
    // Stops here when the refusal is not found; with -1 the offsets below would point at unrelated
    // lines.
    ASSERT_GE(refused, 0) << r.out.toStdString();
    // value() gives an empty string past the end of the list, so output that is too short fails
    // the check instead of reading out of range.
    EXPECT_TRUE(lines.value(refused + 1).startsWith("Last error: 550")) << r.out.toStdString();
    EXPECT_EQ(lines.value(refused + 2), "failure: Get failed: cancelled") << r.out.toStdString();
    EXPECT_EQ(lines.value(refused + 3), "Last error: the call was cancelled");
    EXPECT_TRUE(lines.value(refused + 4).startsWith("message: Downloaded"));
    EXPECT_EQ(lines.value(refused + 5), "Last error: 0 ") << r.out.toStdString();
}

// A relative remote directory is taken in the login folder every time,
// not in the folder the previous call left the server in.
TEST_F(Formhost, ARelativeRemoteDirectoryIsNotTakenFromTheLastCall)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Vsftpd);
    FIXTURES_START_SERVER(server);
    // Sent as out.txt, stored as put.txt and fetched into back.txt: with three different names,
    // the final comparison cannot read the original file by mistake.
    const QString out = dir.filePath("out.txt");
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("round trip");
    f.close();
    QStringList script = loginFields(server);
    // The remote directory is set once and used by two calls. Were the Get to start from the
    // folder the Put ended in, it would look in upload/upload and find nothing.
    script << "click Connect"
           << "field remotedir upload"
           << "field remotefile put.txt"
           << "field localfile " + out << "click Put"
           << "field localfile " + dir.filePath("back.txt") << "click Get"
           << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.hasPrefix("message: Uploaded " + out)) << r.out.toStdString();
    EXPECT_TRUE(r.hasPrefix("message: Downloaded put.txt into ")) << r.out.toStdString();
    QFile back(dir.filePath("back.txt"));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("round trip"));
}

// A refusal on the way of a call that succeeded (pyftpdlib's 501 to OPTS
// UTF8 ON at connect) is marked harmless in the log.
TEST_F(Formhost, ARefusalOfAnOptionalStepIsShownAsHarmless)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    QStringList script = loginFields(server);
    script << "click Connect"
           << "print log"
           << "quit";
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.has("log: <- 501 Invalid argument.")) << r.out.toStdString();
    // The two literals join into one line, which quotes the server's reply word for word; a change
    // to that wording has to be made in both checks.
    EXPECT_TRUE(r.has("log: == Note: \"501 Invalid argument.\" refused an optional step; the call "
                      "succeeded, so it is harmless"))
        << r.out.toStdString();
}

// Needs no server: the port is one nobody listens on, so Connect fails and Get then reports that
// there is no connection. Each failure is a printed line, and the script runs on to its quit.
TEST_F(Formhost, FailuresReachTheWindowAsMessages)
{
    QStringList script = {"field host 127.0.0.1",
        QStringLiteral("field port %1").arg(fixtures::UnusedLoopbackPort()), "field port 21x",
        "click Connect", "field remotefile missing.bin", "field localfile x", "click Get",
        "setprop LastErrorCode 5", "setprop LastErrorDesc changed", "check engine1.LastErrorCode 0",
        "check engine1.LastErrorDesc none", "quit"};
    const Outcome r = run({}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.hasPrefix("failure: Cannot use \"21x\" as RemotePort: run-time error 13"))
        << r.out.toStdString();
    EXPECT_TRUE(r.has("failure: Get failed: Could not GET file. Not Connected. (code 500)"))
        << r.out.toStdString();
    // Design-time values are refused while the form runs.
    EXPECT_TRUE(r.hasPrefix("failure: Cannot set LastErrorCode: run-time error 382"))
        << r.out.toStdString();
    EXPECT_TRUE(r.hasPrefix("failure: Cannot set LastErrorDesc: run-time error 382"));
    // The checks run after the refused assignments and after a Get that failed with code 500, and
    // still expect the starting values. So neither the refused values nor the failure's code may
    // show up in these properties.
    EXPECT_TRUE(r.has("check engine1.LastErrorCode ok"));
    EXPECT_TRUE(r.has("check engine1.LastErrorDesc ok"));
}

// A reply that would retitle the terminal, clear it and print in red reaches
// the message line, the last-error line and the script's output escaped.
TEST_F(Formhost, ServerTextIsShownEscaped)
{
    fixtures::ScriptedFtpServer server;
    // The conversation the server plays, in order: the login, FEAT, then NOOP. The user and
    // password must be the ones the script types into the form.
    server.login(QStringLiteral("u"), QStringLiteral("p"))
        .expectPrefix(QStringLiteral("FEAT"))
        .reply("211 no features")
        .expect(QStringLiteral("NOOP"))
        .reply(QByteArray("550 \x1b]0;owned\x07\x1b[2J\x1b[31mdone\x9b"));
    // "field command" with "click Execute" sends a raw command, which puts the server's reply text
    // straight into the failure message.
    const Outcome r = run({},
        {"field host 127.0.0.1", QStringLiteral("field port %1").arg(server.port()), "field user u",
            "field password p", "click Connect", "field command NOOP", "click Execute", "quit"});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // Each control character appears as four visible ones, a backslash, x and two hex digits. The
    // last byte, 0x9B, is not valid UTF-8 on its own and must still come out as its own value.
    EXPECT_TRUE(r.out.contains(QStringLiteral("550 \\x1B]0;owned\\x07\\x1B[2J\\x1B[31mdone\\x9B")))
        << r.out.toStdString();
    for (const QChar c : r.out) {
        const ushort u = c.unicode();
        // Rejects the C0 controls except the newline that ends lines, DEL, and the C1 range up to
        // 0x9F. So 0x1B fails while é, 0xE9, passes; a tab or carriage return would fail as well.
        // The assertion ends the test at the first hit rather than reporting each one.
        ASSERT_FALSE((u < 0x20 && u != '\n') || (u >= 0x7f && u <= 0x9f))
            << "control character " << u << " in: " << r.out.toStdString();
    }
}

// Three runs share one form file: the first designs and saves it, the second reopens it in design
// mode, the third loads it in run mode. Nothing but that file carries the values from one to the
// next.
TEST_F(Formhost, DesignSessionSavesEveryValueAndReopensIt)
{
    const QString form = dir.filePath(QStringLiteral("designed.json"));
    const QString secret = QStringLiteral("Tr0ub4dor-xyzzy");
    // Placed controls are numbered by class, so two clicks on Placeengine give engine1 and
    // engine2. Page fields take effect with PageApply, while setprop acts on the control selected
    // just before it.
    const QStringList design = {"print controls", "click Placeengine", "click PlaceProgressDisplay",
        "click Placeengine", "select engine1 engine2", "click Properties",
        "page txtRemoteHost ftp.designed.example", "page txtRemotePort 2121",
        "page txtUserName designer", "page txtPassword " + secret, "page txtTimeOut 90",
        "screenshot-page " + artifactPath(QStringLiteral("formhost-page.png")), "click PageApply",
        "select engine1", "setprop LastErrorCode 77", "setprop LastErrorDesc designed here",
        "select ProgressDisplay1", "setprop FileNameToGet remote.bin", "setprop BytesToGet 123456",
        "screenshot " + artifactPath(QStringLiteral("formhost-design.png")), "saveas " + form,
        "quit"};
    const Outcome placed = run({"--design"}, design);
    ASSERT_EQ(placed.exitCode, 0) << placed.out.toStdString() << placed.err.toStdString();
    EXPECT_TRUE(placed.has("message: Applied the property page")) << placed.out.toStdString();
    EXPECT_TRUE(placed.has("message: LastErrorCode set to \"77\"")) << placed.out.toStdString();
    EXPECT_TRUE(placed.has("message: Saved " + form)) << placed.out.toStdString();

    QFile file(form);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // The password must not stand in the file as plain text, though the second run has to get it
    // back from there.
    EXPECT_FALSE(stored.contains(secret.toUtf8())) << stored.toStdString();
    EXPECT_TRUE(stored.contains("ftp.designed.example"));

    const QStringList reopen = {"print controls", "check engine1.RemoteHost ftp.designed.example",
        "check engine1.RemotePort 2121", "check engine1.UserName designer",
        "check engine1.Password " + secret, "check engine1.TimeOut 90",
        "check engine1.LastErrorCode 77", "check engine1.LastErrorDesc designed here",
        // Only the engine being edited took the page's values.
        "check engine2.RemotePort 21", "check engine2.UserName anonymous",
        "check ProgressDisplay1.FileNameToGet remote.bin",
        "check ProgressDisplay1.BytesToGet 123456", "print props", "quit"};
    const Outcome reopened = run({"--design", form}, reopen);
    ASSERT_EQ(reopened.exitCode, 0) << reopened.out.toStdString() << reopened.err.toStdString();
    EXPECT_TRUE(reopened.has("control engine engine1")) << reopened.out.toStdString();
    EXPECT_TRUE(reopened.has("control ProgressDisplay ProgressDisplay1"));
    EXPECT_TRUE(reopened.has("control engine engine2"));
    for (const QString &line : reopened.out.split('\n')) {
        if (line.startsWith("check "))
            EXPECT_TRUE(line.endsWith(" ok")) << line.toStdString();
    }
    // The loop above would also pass if no check line were printed at all. The count closes that
    // gap: seven checks on engine1, two on engine2 and two on ProgressDisplay1 make 11. Adjust it
    // when a check is added.
    EXPECT_EQ(reopened.out.count(" ok\n"), 11) << reopened.out.toStdString();
    // Eight stars for a password of 15 characters: the mask does not give away the length.
    EXPECT_TRUE(reopened.has("prop engine1.Password=********"));
    // The script itself holds the password in a check command, so the program must not echo the
    // expected value when it prints that check's result.
    EXPECT_FALSE(reopened.out.contains(secret));

    // The run mode reads the same form.
    const Outcome running = run({form},
        {"check engine1.LastErrorCode 77", "check engine1.RemoteHost ftp.designed.example",
            "quit"});
    EXPECT_TRUE(running.has("check engine1.LastErrorCode ok")) << running.out.toStdString();
    EXPECT_TRUE(running.has("check engine1.RemoteHost ok"));
}

// Properties are applied in the page's own order, not the order the script fills them in: the user
// name is stored, the port "port" is refused, and the host, though typed first, is never reached.
// Nothing is rolled back, so the user name keeps its new value while port and host keep their
// defaults.
TEST_F(Formhost, PageApplyThatFailsIsReportedAndStopsAtThatProperty)
{
    const QStringList script = {"click Placeengine", "select engine1", "click Properties",
        "page txtRemoteHost other.example", "page txtUserName someone", "page txtRemotePort port",
        "click PageApply", "check engine1.UserName someone", "check engine1.RemotePort 21",
        "check engine1.RemoteHost localhost", "quit"};
    const Outcome r = run({"--design"}, script);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.has("failure: Property page: run-time error 13: Type mismatch"))
        << r.out.toStdString();
    EXPECT_TRUE(r.has("check engine1.UserName ok")) << r.out.toStdString();
    EXPECT_TRUE(r.has("check engine1.RemotePort ok"));
    EXPECT_TRUE(r.has("check engine1.RemoteHost ok"));
}

// Does not use run(), because it starts a copy of the program from another folder with an
// environment of its own.
TEST_F(Formhost, MissingLibrariesGiveAClearMessage)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The platform layer it links comes from the build; the component
    // libraries it loads by path from beside itself are what is missing.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"),
        QFileInfo(QStringLiteral(FORMHOST_PATH)).dir().filePath(QStringLiteral("../lib")));
    p.setProcessEnvironment(env);
    // A copy of the program in a folder with no libraries beside it.
    const QString copy = dir.filePath(QStringLiteral("bin/formhost"));
    // QFile::copy does not create folders, so the target's must exist first.
    QDir().mkpath(dir.filePath(QStringLiteral("bin")));
    // The copy takes over the permissions of the original, so it can be executed.
    ASSERT_TRUE(QFile::copy(QStringLiteral(FORMHOST_PATH), copy));
    // The script file is never created; the program is expected to give up over its libraries
    // before a script matters.
    p.start(copy, {"--script", dir.filePath("none.txt")});
    // A blocking wait is enough here, as no server in this process has to answer meanwhile.
    ASSERT_TRUE(p.waitForFinished(60000));
    // Exactly 2, so that a crash or some other error exit is not taken for the clear message.
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError())
                    .contains("formhost: Cannot load the component library ferrow"));
}

} // namespace
