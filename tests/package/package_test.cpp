// The installed package as an application developer meets it: the tree that
// `cmake --install` makes (public headers that include nothing left out,
// versioned SONAMEs, pkg-config files), and the programs of examples/ built
// against it with find_package(Ferrow) and run against a real server.
#include "fixtures/qtprinters.h"
#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Outcome of one child process. The status stays -1 unless the program ended by itself, so a check
// for 0, 1 or 2 also fails for a program that did not start, crashed, or was killed for running
// too long.
struct Ran
{
    int status = -1;
    QString output; // stdout and stderr together
};

// Blocks until the program ends. It is started directly, not through a shell, so a path with
// spaces in args needs no quoting. The given env replaces the child's whole environment, which is
// why callers that add a variable begin with a copy of systemEnvironment() and so keep PATH.
Ran RunProgram(const QString &program, const QStringList &args,
    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    // Has to be set before start(). With one channel, errors appear among the normal output where
    // they happened, and a single readAll() collects both.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Ran ran;
    // A program that cannot be found ends here, with status -1 and the reason from QProcess as its
    // output.
    if (!p.waitForStarted(30000)) {
        ran.output = program + QStringLiteral(": ") + p.errorString();
        return ran;
    }
    // Eight minutes, since a call may be a whole cmake build. The result is not used:
    // waitForFinished() also returns false for a process that has already ended, so the state
    // tested below decides.
    p.waitForFinished(480000);
    // Read before the kill, so that what a hanging program had printed still reaches the failure
    // message.
    ran.output = QString::fromLocal8Bit(p.readAll());
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        // Waits for the killed child to be gone, as QProcess must not be destroyed while its
        // process runs.
        p.waitForFinished();
        ran.output += QStringLiteral("\n(killed: it did not end)");
        return ran;
    }
    // exitCode() means something only after a normal exit; a crash becomes -1.
    ran.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return ran;
}

// The install and the example builds are made once for all tests of the
// process (ctest runs this executable as one test).
class Installed : public testing::Test
{
protected:
    // Googletest calls this once, before the first test of the suite. Failures are stored here and
    // reported later: a failed install stops each test in SetUp(), while a failed example fails
    // just the tests that ask Example() for it.
    static void SetUpTestSuite()
    {
        work = std::make_unique<QTemporaryDir>();
        prefix = work->filePath(QStringLiteral("prefix"));
        // --prefix overrides the prefix the build was configured with, so the tree lands in the
        // temporary directory.
        const Ran install = RunProgram(QStringLiteral("cmake"),
            {"--install", QStringLiteral(FERROW_BUILD_DIR), "--prefix", prefix});
        if (install.status != 0) {
            setupFailure = QStringLiteral("cmake --install failed:\n") + install.output;
            return;
        }
        // Each name serves three times: as the folder under examples/, as the end of the build
        // folder's name, and as the key in exampleFailures. Example() relies on the same name to
        // find the program again.
        for (const char *example : {"console", "window", "mirror"}) {
            const QString build = work->filePath(QStringLiteral("build-") + example);
            // CMAKE_PREFIX_PATH is what leads find_package to the fresh install. The compiler is
            // named explicitly, because cmake would otherwise choose its own default for this
            // separate project.
            QStringList configure
                = {"-S", QStringLiteral(FERROW_SOURCE_DIR "/examples/") + QLatin1String(example),
                    "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
                    QStringLiteral("-DCMAKE_CXX_COMPILER=" FERROW_CXX_COMPILER),
                    QStringLiteral("-DCMAKE_BUILD_TYPE=RelWithDebInfo")};
            // The extra flags go to the compiler and the linker alike, since options such as
            // -fsanitize=address are needed in both steps. When the macro is empty neither
            // argument is added.
            if (!QStringLiteral(FERROW_EXAMPLE_FLAGS).isEmpty())
                configure << QStringLiteral("-DCMAKE_CXX_FLAGS=" FERROW_EXAMPLE_FLAGS)
                          << QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=" FERROW_EXAMPLE_FLAGS);
            Ran step = RunProgram(QStringLiteral("cmake"), configure);
            // The build runs only after a successful configure. As step is overwritten, it holds
            // the last command that ran, and so the output of the one that failed.
            if (step.status == 0)
                step = RunProgram(QStringLiteral("cmake"), {"--build", build, "--parallel", "2"});
            if (step.status != 0) {
                // Recorded without leaving the loop, so the other examples still get built and
                // tested.
                exampleFailures[QLatin1String(example)] = QStringLiteral("example ")
                    + QLatin1String(example)
                    + QStringLiteral(" did not build against the installed package:\n")
                    + step.output;
            }
        }
    }
    // Destroying the QTemporaryDir deletes the install, the example builds and the downloads, so
    // no path made from work may be used after this.
    static void TearDownTestSuite() { work.reset(); }

    // A fatal failure in SetUp() makes googletest skip the test's body, so no test runs against a
    // missing or partial tree.
    void SetUp() override { ASSERT_TRUE(setupFailure.isEmpty()) << qPrintable(setupFailure); }

    // The example's program; fails the test when it did not build.
    static QString Example(const char *folder, const char *program)
    {
        // value() gives an empty string for a folder without an entry, which is how a successful
        // build looks.
        const QString failure = exampleFailures.value(QLatin1String(folder));
        // ASSERT_TRUE cannot stand here, as it needs a function that returns void. The caller
        // therefore goes on with the path even after a failure; if there is no program at it,
        // RunProgram returns -1.
        EXPECT_TRUE(failure.isEmpty()) << qPrintable(failure);
        return work->filePath(QStringLiteral("build-") + folder + QLatin1Char('/') + program);
    }

    // Owns everything the tests write; null before SetUpTestSuite and after TearDownTestSuite.
    static std::unique_ptr<QTemporaryDir> work;
    static QString prefix;
    // Empty as long as the install succeeded.
    static QString setupFailure;
    // Holds failed examples only, by folder name, with the text to show.
    static QHash<QString, QString> exampleFailures;
};

std::unique_ptr<QTemporaryDir> Installed::work;
QString Installed::prefix;
QString Installed::setupFailure;
QHash<QString, QString> Installed::exampleFailures;

// Every installed header includes only headers that are installed too, and
// no private header (the state of a class, the TLS driver, the reply
// assembler, the data-connection strategies) is in the tree.
TEST_F(Installed, HeadersAreThePublicOnesAndComplete)
{
    const QDir include(prefix + QStringLiteral("/include"));
    // Captures the path of an include from one of the four project folders: "ferrow/engine.h" is
    // captured, <QString> does not match and is passed over. MultilineOption lets ^ match at the
    // start of each line instead of only at the start of the file.
    const QRegularExpression projectInclude(
        QStringLiteral("^#include [\"<]((?:host|ferrow|lumetra|trees)/[^\">]+)[\">]"),
        QRegularExpression::MultilineOption);
    // Paths are kept relative to include/, the same form in which an #include names them, so the
    // captured text can be looked up directly.
    QStringList headers;
    QDirIterator it(
        include.path(), {QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        headers << include.relativeFilePath(it.next());
    // These two are fatal because with an empty list the loop below would check nothing and pass.
    ASSERT_TRUE(headers.contains(QStringLiteral("ferrow/engine.h")))
        << headers.join(' ').toStdString();
    ASSERT_TRUE(headers.contains(QStringLiteral("lumetra/progressdisplay.h")));
    for (const QString &header : std::as_const(headers)) {
        EXPECT_FALSE(header.endsWith(QLatin1String("_p.h"))) << qPrintable(header);
        // The ends of the paths are compared, so a bare name is refused in whatever folder it
        // lies, while typelib.h is refused only under ferrow/.
        for (const char *privateName : {"tlsstream.h", "tlscloser.h", "replyassembler.h",
                 "dataconnection.h", "activedataconnection.h", "passivedataconnection.h",
                 "listingparse.h", "dataarguments.h", "ferrow/typelib.h"})
            EXPECT_FALSE(header.endsWith(QLatin1String(privateName))) << qPrintable(header);
        QFile file(include.filePath(header));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        auto matches = projectInclude.globalMatch(text);
        while (matches.hasNext()) {
            const QString needed = matches.next().captured(1);
            EXPECT_TRUE(headers.contains(needed))
                << qPrintable(header) << " includes " << qPrintable(needed)
                << ", which is not installed";
        }
    }
}

// Each library is versioned: the SONAME names its major version, the file it
// points to is there, and the run path is relative, so the tree may move.
TEST_F(Installed, LibrariesCarryTheirSonames)
{
    struct Library
    {
        const char *file;
        const char *soname;
    };
    // The unversioned name is what the linker opens for -lferrow; the soname is what gets written
    // into programs and what the loader looks for when they start.
    for (const Library &lib :
        {Library {"libferrow.so", "libferrow.so.12"}, Library {"liblumetra.so", "liblumetra.so.2"},
            Library {"libhost.so", "libhost.so.12"}}) {
        const QString path = prefix + QStringLiteral("/lib/") + QLatin1String(lib.file);
        // readelf -d prints the dynamic section, which holds both the soname and the run path.
        const Ran elf = RunProgram(QStringLiteral("readelf"), {"-d", path});
        ASSERT_EQ(elf.status, 0) << qPrintable(elf.output);
        // The brackets make the match whole: [libferrow.so.12] is not found in [libferrow.so.120].
        EXPECT_TRUE(elf.output.contains(QStringLiteral("Library soname: [") + lib.soname + ']'))
            << lib.file << ":\n"
            << qPrintable(elf.output);
        // QFile::exists() follows symbolic links, so a link to a missing file counts as missing.
        EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/lib/") + QLatin1String(lib.soname)));
        // The loader replaces $ORIGIN by the folder of the library itself. The open bracket
        // requires the run path to begin with it.
        EXPECT_TRUE(elf.output.contains(QStringLiteral("[$ORIGIN"))) << qPrintable(elf.output);
    }
}

TEST_F(Installed, PkgConfigNamesTheInstalledTree)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Directories named here are searched ahead of pkg-config's own, so a copy installed on the
    // system cannot answer instead.
    env.insert(QStringLiteral("PKG_CONFIG_PATH"), prefix + QStringLiteral("/lib/pkgconfig"));
    const Ran flags = RunProgram(
        QStringLiteral("pkg-config"), {"--cflags", "--libs", "ferrow", "lumetra"}, env);
    ASSERT_EQ(flags.status, 0) << qPrintable(flags.output);
    EXPECT_TRUE(flags.output.contains(QStringLiteral("-lferrow"))) << qPrintable(flags.output);
    EXPECT_TRUE(flags.output.contains(QStringLiteral("-llumetra"))) << qPrintable(flags.output);
    // Takes the text between the first and the second -I, up to the first space: "-I/tmp/p/include
    // -L/tmp/p/lib" gives /tmp/p/include. The package's own folder must therefore come first among
    // the include flags.
    EXPECT_TRUE(QDir(flags.output.section(QStringLiteral("-I"), 1, 1).section(' ', 0, 0))
                    .exists(QStringLiteral("ferrow/engine.h")))
        << qPrintable(flags.output);

    // A build without CMake: the console example from those flags alone.
    QStringList compile = {QStringLiteral(FERROW_SOURCE_DIR "/examples/console/main.cpp"),
        "-std=c++20", "-fPIC", "-o", work->filePath(QStringLiteral("console-pkgconfig"))};
    // simplified() removes the final newline and doubled spaces, which would otherwise turn into
    // empty or broken arguments. The flags follow main.cpp because a linker may drop a library
    // named before the object that needs it.
    compile += flags.output.simplified().split(' ');
    if (!QStringLiteral(FERROW_EXAMPLE_FLAGS).isEmpty())
        compile += QStringLiteral(FERROW_EXAMPLE_FLAGS).split(' ');
    const Ran built = RunProgram(QStringLiteral(FERROW_CXX_COMPILER), compile);
    EXPECT_EQ(built.status, 0) << qPrintable(built.output);
    // pkg-config names no run path: the program finds the libraries as such
    // builds do, through the loader's path.
    QProcessEnvironment run = QProcessEnvironment::systemEnvironment();
    run.insert(QStringLiteral("LD_LIBRARY_PATH"), prefix + QStringLiteral("/lib"));
    const Ran usage = RunProgram(work->filePath(QStringLiteral("console-pkgconfig")), {}, run);
    // Started without arguments, the program is expected to exit with 2. Reaching that at all
    // shows that the loader found the libraries, as a failed load ends with another status.
    EXPECT_EQ(usage.status, 2) << qPrintable(usage.output);
}

// The password travels in the environment and not among the arguments. The offscreen platform lets
// a Qt window run without a display.
QProcessEnvironment ExampleEnvironment(const fixtures::RealFtpServer &server)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FERROW_PASSWORD"), server.password());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Example 1: connect, list, download with progress from the signals.
TEST_F(Installed, ConsoleExampleListsAndDownloads)
{
    // 3145745 bytes. The 17 extra keep the size from being a multiple of a usual buffer size, so a
    // lost last block would show.
    constexpr qint64 size = 3 * 1024 * 1024 + 17;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {size});
    const QString name = fixtures::RealFtpServer::SampleName(size);
    const QString local = work->filePath(QStringLiteral("console.bin"));
    const Ran ran = RunProgram(Example("console", "ferrow-console"),
        {server.host(), QString::number(server.port()), server.user(), "/", name, local},
        ExampleEnvironment(server));
    ASSERT_EQ(ran.status, 0) << qPrintable(ran.output);
    const QStringList lines = ran.output.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains(QStringLiteral("connected to ") + server.host()))
        << qPrintable(ran.output);
    // The listing names the file, with its size, as the server lists it.
    EXPECT_TRUE(ran.output.contains(QRegularExpression(
        QStringLiteral("listed: .* %1 .*%2").arg(size).arg(QRegularExpression::escape(name)))))
        << qPrintable(ran.output);
    // Progress climbs to the whole size, and the file is the server's.
    QList<qint64> counts;
    // A line such as "progress 1048576 of 3145745" adds 1048576 to counts, and its total has to be
    // right each time.
    for (const QString &line : lines) {
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("^progress (\\d+) of (\\d+)$")).match(line);
        if (m.hasMatch()) {
            EXPECT_EQ(m.captured(2).toLongLong(), size);
            counts << m.captured(1).toLongLong();
        }
    }
    // One report at the very end would not be progress, so at least two are required. Being fatal,
    // this also protects counts.last() below from an empty list.
    ASSERT_GE(counts.size(), 2) << qPrintable(ran.output);
    // Equal neighbours pass; only a count that falls back fails.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.last(), size);
    EXPECT_EQ(lines.last(), QStringLiteral("downloaded %1 bytes into %2").arg(size).arg(local));
    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of content on a mismatch.
    EXPECT_TRUE(file.readAll() == fixtures::PatternBytes(0, size));
}

// A failure reaches the program as its code, text and kind.
TEST_F(Installed, ConsoleExampleReportsAMissingFile)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    const Ran ran = RunProgram(Example("console", "ferrow-console"),
        {server.host(), QString::number(server.port()), server.user(), "/", "missing.bin",
            work->filePath(QStringLiteral("missing.bin"))},
        ExampleEnvironment(server));
    // Status 1 stands for a failed transfer, apart from the 2 that the program gives when run
    // without arguments.
    EXPECT_EQ(ran.status, 1) << qPrintable(ran.output);
    // Code, text, kind and command are matched as one string, so a change in the example's wording
    // or in the numbering of the kinds fails here.
    EXPECT_TRUE(ran.output.contains(
        QStringLiteral("download failed: 500 No Such File! (kind 7, command SIZE)")))
        << qPrintable(ran.output);
}

// Example 2, offscreen: the window downloads and feeds its panel, and its
// Cancel button, clicked while GetFile waits, ends the download.
TEST_F(Installed, WindowExampleDownloadsAndCancels)
{
    constexpr qint64 size = 8 * 1024 * 1024;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {size});
    const QString remote = QStringLiteral("/") + fixtures::RealFtpServer::SampleName(size);
    const QString local = work->filePath(QStringLiteral("window.bin"));
    // Shared by both runs, which differ only in their switches.
    const QStringList fields
        = {server.host(), QString::number(server.port()), server.user(), remote, local};

    const Ran whole = RunProgram(Example("window", "ferrow-window"),
        fields + QStringList {"--start", "--quit"}, ExampleEnvironment(server));
    ASSERT_EQ(whole.status, 0) << qPrintable(whole.output);
    // arg() replaces every %1 at once, so a single size fills all three places: the program's own
    // count and both numbers of the panel.
    EXPECT_TRUE(whole.output.contains(
        QStringLiteral("download finished: %1 bytes\npanel: %1 of %1 bytes").arg(size)))
        << qPrintable(whole.output);

    // Without this, the complete file of the first run would still lie at the target when the
    // second run starts.
    QFile::remove(local);
    const Ran cancelled = RunProgram(Example("window", "ferrow-window"),
        fields + QStringList {"--start", "--cancel-on-progress", "--quit"},
        ExampleEnvironment(server));
    // Cancelling is a normal end for the program, so only the output tells it apart from a
    // finished download.
    ASSERT_EQ(cancelled.status, 0) << qPrintable(cancelled.output);
    EXPECT_TRUE(cancelled.output.contains(QStringLiteral("download cancelled\n")))
        << qPrintable(cancelled.output);
    const QRegularExpressionMatch panel
        = QRegularExpression(QStringLiteral("panel: (\\d+) of (\\d+) bytes"))
              .match(cancelled.output);
    ASSERT_TRUE(panel.hasMatch()) << qPrintable(cancelled.output);
    EXPECT_EQ(panel.captured(2).toLongLong(), size);
    // The count must lie strictly between 0 and 8388608: 0 would mean that the cancel came before
    // any data, the full size that it came too late to stop anything.
    EXPECT_GT(panel.captured(1).toLongLong(), 0);
    EXPECT_LT(panel.captured(1).toLongLong(), size);
}

// Example 3: a remote tree mirrored over three connections, byte-exact;
// a second run finds everything up to date (the files got the server's
// times) and downloads nothing.
TEST_F(Installed, MirrorExampleCopiesATreeAndThenNothing)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    // mkpath() also makes the parents, so tree/ and tree/sub/ exist afterwards too.
    ASSERT_TRUE(QDir().mkpath(server.localPath(QStringLiteral("/tree/sub/deeper"))));
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 9; ++i) {
        // Three files for each depth: f0, f3 and f6 at the top, f1, f4 and f7 in sub/, f2, f5 and
        // f8 in sub/deeper/.
        const QString folder = i % 3 == 0 ? QString() : i % 3 == 1 ? "sub/" : "sub/deeper/";
        // Sizes run from 1 byte for f0 to 320001 for f8. No two are equal, so content that ended
        // up under another file's name cannot compare equal.
        files.insert(
            folder + QStringLiteral("f%1.bin").arg(i), fixtures::PatternBytes(i, 40000 * i + 1));
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        ASSERT_TRUE(server.addFile(QStringLiteral("tree/") + it.key(), it.value()));
    const QString local = work->filePath(QStringLiteral("mirror"));
    const QStringList args
        = {server.host(), QString::number(server.port()), server.user(), "/tree", local, "3"};

    const Ran first
        = RunProgram(Example("mirror", "ferrow-mirror"), args, ExampleEnvironment(server));
    ASSERT_EQ(first.status, 0) << qPrintable(first.output);
    // The newline matters: without it "mkdir sub/deeper" would match as well.
    EXPECT_TRUE(first.output.contains(QStringLiteral("mkdir sub\n"))) << qPrintable(first.output);
    EXPECT_TRUE(first.output.contains(QStringLiteral("mirrored 9 files")))
        << qPrintable(first.output);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile copy(local + QLatin1Char('/') + it.key());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << qPrintable(it.key());
        EXPECT_TRUE(copy.readAll() == it.value()) << qPrintable(it.key());
        // Exactly one, because connections that share the work could otherwise fetch the same file
        // twice without changing the result on disk.
        EXPECT_EQ(
            first.output.count(QStringLiteral(" got /tree/") + it.key() + QStringLiteral(" (")), 1)
            << qPrintable(first.output);
    }

    // Same arguments and same local folder; the copies left by the first run are what this one is
    // about.
    const Ran second
        = RunProgram(Example("mirror", "ferrow-mirror"), args, ExampleEnvironment(server));
    ASSERT_EQ(second.status, 0) << qPrintable(second.output);
    EXPECT_TRUE(second.output.contains(QStringLiteral("mirrored 0 files")))
        << qPrintable(second.output);
    EXPECT_EQ(second.output.count(QStringLiteral("up to date ")), 9) << qPrintable(second.output);
}

} // namespace
