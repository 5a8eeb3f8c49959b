// SPDX-License-Identifier: Apache-2.0
// The installed package as an application developer meets it: the tree that
// `cmake --install` makes (public headers that include nothing left out,
// versioned SONAMEs, pkg-config files, a core that loads no GUI), the
// programs of examples/ built against it with find_package(Ferrow) and run
// against a real server, and the source tree built without its tests.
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

#include <algorithm>
#include <memory>
#include <utility>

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
    static void SetUpTestSuite()
    {
        work = std::make_unique<QTemporaryDir>();
        prefix = work->filePath(QStringLiteral("prefix"));
        const Ran install = RunProgram(QStringLiteral("cmake"),
            {"--install", QStringLiteral(FERROW_BUILD_DIR), "--prefix", prefix});
        if (install.status != 0) {
            setupFailure = QStringLiteral("cmake --install failed:\n") + install.output;
            return;
        }
        for (const char *example : {"console", "window", "mirror", "jobs", "worker"}) {
            const QString build = work->filePath(QStringLiteral("build-") + example);
            QStringList configure
                = {"-S", QStringLiteral(FERROW_SOURCE_DIR "/examples/") + QLatin1String(example),
                    "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix,
                    QStringLiteral("-DCMAKE_CXX_COMPILER=" FERROW_CXX_COMPILER),
                    QStringLiteral("-DCMAKE_BUILD_TYPE=RelWithDebInfo")};
            if (!QStringLiteral(FERROW_EXAMPLE_FLAGS).isEmpty())
                configure << QStringLiteral("-DCMAKE_CXX_FLAGS=" FERROW_EXAMPLE_FLAGS)
                          << QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=" FERROW_EXAMPLE_FLAGS);
            Ran step = RunProgram(QStringLiteral("cmake"), configure);
            if (step.status == 0)
                step = RunProgram(QStringLiteral("cmake"), {"--build", build, "--parallel", "2"});
            if (step.status != 0) {
                exampleFailures[QLatin1String(example)] = QStringLiteral("example ")
                    + QLatin1String(example)
                    + QStringLiteral(" did not build against the installed package:\n")
                    + step.output;
            }
        }
    }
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
    const QRegularExpression projectInclude(
        QStringLiteral("^#include [\"<]((?:host|forms|ferrow|lumetra|trees)/[^\">]+)[\">]"),
        QRegularExpression::MultilineOption);
    QStringList headers;
    QDirIterator it(
        include.path(), {QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        headers << include.relativeFilePath(it.next());
    ASSERT_TRUE(headers.contains(QStringLiteral("ferrow/engine.h")))
        << headers.join(' ').toStdString();
    ASSERT_TRUE(headers.contains(QStringLiteral("lumetra/progressdisplay.h")));
    for (const char *header :
        {"ferrow/core/session.h", "ferrow/core/job.h", "ferrow/core/failurekind.h",
            "ferrow/core/listingformats.h", "forms/control.h", "host/tasks.h", "trees/trees.h"})
        EXPECT_TRUE(headers.contains(QLatin1String(header))) << header;
    for (const QString &header : std::as_const(headers)) {
        EXPECT_FALSE(header.endsWith(QLatin1String("_p.h"))) << qPrintable(header);
        for (const char *privateName : {"tlsstream.h", "tlscloser.h", "replyassembler.h",
                 "dataconnection.h", "activedataconnection.h", "passivedataconnection.h",
                 "listingparse.h", "dataarguments.h", "ferrow/typelib.h", "sessioncore.h"})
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
    for (const Library &lib : {Library {"libferrow.so", "libferrow.so.12"},
             Library {"liblumetra.so", "liblumetra.so.2"}, Library {"libhost.so", "libhost.so.12"},
             Library {"libferrowcore.so", "libferrowcore.so.12"},
             Library {"libforms.so", "libforms.so.12"}}) {
        const QString path = prefix + QStringLiteral("/lib/") + QLatin1String(lib.file);
        const Ran elf = RunProgram(QStringLiteral("readelf"), {"-d", path});
        ASSERT_EQ(elf.status, 0) << qPrintable(elf.output);
        EXPECT_TRUE(elf.output.contains(QStringLiteral("Library soname: [") + lib.soname + ']'))
            << lib.file << ":\n"
            << qPrintable(elf.output);
        EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/lib/") + QLatin1String(lib.soname)));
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

// The DT_NEEDED entries of an ELF file: the libraries it names itself.
QStringList NeededLibraries(const QString &path, QString *output)
{
    const Ran elf = RunProgram(QStringLiteral("readelf"), {"-d", path});
    *output = elf.output;
    QStringList needed;
    const QRegularExpression entry(
        QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]"));
    auto matches = entry.globalMatch(elf.output);
    while (matches.hasNext())
        needed << matches.next().captured(1);
    return needed;
}

bool NamesAGuiLibrary(const QString &text)
{
    return text.contains(QLatin1String("libQt6Gui"))
        || text.contains(QLatin1String("libQt6Widgets"))
        || text.contains(QLatin1String("libforms.so"))
        || text.contains(QLatin1String("libferrow.so"));
}

// The core is for programs without a display: libferrowcore.so (and the
// libhost.so beneath it) names no Qt Gui or Widgets, nor the widget half of
// the platform layer, and neither do the programs of examples/ that link the
// core alone, nor anything the loader brings in for them. The widget
// libraries do name Qt Widgets, so the check can see it.
TEST_F(Installed, TheCoreLoadsNoGui)
{
    for (const char *library : {"libferrowcore.so", "libhost.so"}) {
        QString output;
        const QStringList needed
            = NeededLibraries(prefix + QStringLiteral("/lib/") + QLatin1String(library), &output);
        ASSERT_TRUE(needed.contains(QStringLiteral("libQt6Core.so.6"))) << library << ":\n"
                                                                        << qPrintable(output);
        for (const QString &name : needed)
            EXPECT_FALSE(NamesAGuiLibrary(name)) << library << " needs " << qPrintable(name);
    }
    QString formsOutput;
    EXPECT_TRUE(NeededLibraries(prefix + QStringLiteral("/lib/libforms.so"), &formsOutput)
                    .contains(QStringLiteral("libQt6Widgets.so.6")))
        << qPrintable(formsOutput);

    for (const auto &[folder, program] :
        {std::pair {"jobs", "ferrow-jobs"}, {"worker", "ferrow-worker"}}) {
        const QString binary = Example(folder, program);
        QString output;
        const QStringList needed = NeededLibraries(binary, &output);
        ASSERT_TRUE(needed.contains(QStringLiteral("libferrowcore.so.12"))) << qPrintable(output);
        for (const QString &name : needed)
            EXPECT_FALSE(NamesAGuiLibrary(name)) << program << " needs " << qPrintable(name);
        // Everything the loader maps for it, libraries of libraries included.
        const Ran loaded = RunProgram(QStringLiteral("ldd"), {binary});
        ASSERT_EQ(loaded.status, 0) << qPrintable(loaded.output);
        ASSERT_TRUE(loaded.output.contains(prefix + QStringLiteral("/lib/libferrowcore.so.12")))
            << qPrintable(loaded.output);
        EXPECT_FALSE(loaded.output.contains(QLatin1String("not found")))
            << qPrintable(loaded.output);
        EXPECT_FALSE(NamesAGuiLibrary(loaded.output)) << program << " loads:\n"
                                                      << qPrintable(loaded.output);
    }
}

// A program of the core built with the flags of ferrowcore.pc alone, which
// name no GUI library either.
TEST_F(Installed, PkgConfigOfTheCoreBuildsAProgram)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PKG_CONFIG_PATH"), prefix + QStringLiteral("/lib/pkgconfig"));
    const Ran flags
        = RunProgram(QStringLiteral("pkg-config"), {"--cflags", "--libs", "ferrowcore"}, env);
    ASSERT_EQ(flags.status, 0) << qPrintable(flags.output);
    EXPECT_TRUE(flags.output.contains(QStringLiteral("-lferrowcore"))) << qPrintable(flags.output);
    EXPECT_FALSE(flags.output.contains(QLatin1String("Gui"))) << qPrintable(flags.output);
    EXPECT_FALSE(flags.output.contains(QLatin1String("Widgets"))) << qPrintable(flags.output);

    const QString program = work->filePath(QStringLiteral("jobs-pkgconfig"));
    QStringList compile = {QStringLiteral(FERROW_SOURCE_DIR "/examples/jobs/main.cpp"),
        "-std=c++20", "-fPIC", "-o", program};
    compile += flags.output.simplified().split(' ');
    if (!QStringLiteral(FERROW_EXAMPLE_FLAGS).isEmpty())
        compile += QStringLiteral(FERROW_EXAMPLE_FLAGS).split(' ');
    const Ran built = RunProgram(QStringLiteral(FERROW_CXX_COMPILER), compile);
    ASSERT_EQ(built.status, 0) << qPrintable(built.output);
    QString output;
    for (const QString &name : NeededLibraries(program, &output))
        EXPECT_FALSE(NamesAGuiLibrary(name)) << "needs " << qPrintable(name);
    QProcessEnvironment run = QProcessEnvironment::systemEnvironment();
    run.insert(QStringLiteral("LD_LIBRARY_PATH"), prefix + QStringLiteral("/lib"));
    run.remove(QStringLiteral("DISPLAY"));
    run.remove(QStringLiteral("QT_QPA_PLATFORM"));
    const Ran usage = RunProgram(program, {}, run);
    EXPECT_EQ(usage.status, 2) << qPrintable(usage.output);
    EXPECT_TRUE(usage.output.contains(QStringLiteral("usage: ferrow-jobs")))
        << qPrintable(usage.output);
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

// Example 3: a remote tree mirrored over three sessions at once, byte-exact,
// a folder and a file whose names are not ASCII among them; a second run
// finds everything up to date (the files got the server's times) and
// downloads nothing.
TEST_F(Installed, MirrorExampleCopiesATreeAndThenNothing)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    const QString accented = QString::fromUtf8("d\u00e9j\u00e0");
    ASSERT_TRUE(QDir().mkpath(server.localPath(QStringLiteral("/tree/sub/deeper"))));
    ASSERT_TRUE(QDir().mkpath(server.localPath(QStringLiteral("/tree/") + accented)));
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 9; ++i) {
        const QString folder = i % 3 == 0 ? QString() : i % 3 == 1 ? "sub/" : "sub/deeper/";
        files.insert(
            folder + QStringLiteral("f%1.bin").arg(i), fixtures::PatternBytes(i, 40000 * i + 1));
    }
    files.insert(
        accented + QString::fromUtf8("/\u00e9t\u00e9.bin"), fixtures::PatternBytes(9, 5555));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        ASSERT_TRUE(server.addFile(QStringLiteral("tree/") + it.key(), it.value()));
    const QString local = work->filePath(QStringLiteral("mirror"));
    const QStringList args
        = {server.host(), QString::number(server.port()), server.user(), "/tree", local, "3"};

    const Ran first
        = RunProgram(Example("mirror", "ferrow-mirror"), args, ExampleEnvironment(server));
    ASSERT_EQ(first.status, 0) << qPrintable(first.output);
    EXPECT_TRUE(first.output.contains(QStringLiteral("mkdir sub\n"))) << qPrintable(first.output);
    EXPECT_TRUE(first.output.contains(QStringLiteral("mkdir ") + accented + '\n'))
        << qPrintable(first.output);
    EXPECT_TRUE(first.output.contains(QStringLiteral("mirrored 10 files")))
        << qPrintable(first.output);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile copy(local + QLatin1Char('/') + it.key());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << qPrintable(it.key());
        EXPECT_TRUE(copy.readAll() == it.value()) << qPrintable(it.key());
        EXPECT_EQ(
            first.output.count(QStringLiteral(" got /tree/") + it.key() + QStringLiteral(" (")), 1)
            << qPrintable(first.output);
    }

    const Ran second
        = RunProgram(Example("mirror", "ferrow-mirror"), args, ExampleEnvironment(server));
    ASSERT_EQ(second.status, 0) << qPrintable(second.output);
    EXPECT_TRUE(second.output.contains(QStringLiteral("mirrored 0 files")))
        << qPrintable(second.output);
    EXPECT_EQ(second.output.count(QStringLiteral("up to date ")), 10) << qPrintable(second.output);
}

// The files of the jobs example's folder: a few sizes (none, one block, many
// blocks), a blank and a name that is not ASCII; a subfolder beside them,
// which is not a plain file and stays on the server.
QMap<QString, QByteArray> JobsFolder(fixtures::RealFtpServer &server)
{
    QMap<QString, QByteArray> files;
    files.insert(QStringLiteral("big.bin"), fixtures::PatternBytes(1, 3 * 1024 * 1024 + 5));
    files.insert(QStringLiteral("two words.txt"), QByteArray("line one\nline two\r\nthree"));
    files.insert(QStringLiteral("empty.bin"), QByteArray());
    files.insert(QString::fromUtf8("\u00fcber.bin"), fixtures::PatternBytes(2, 70001));
    if (!QDir().mkpath(server.localPath(QStringLiteral("/files/sub")))
        || !server.addFile(QStringLiteral("files/sub/inner.bin"), QByteArray("not fetched")))
        return {};
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!server.addFile(QStringLiteral("files/") + it.key(), it.value()))
            return {};
    }
    return files;
}

// Every file of `files` is in `local`, byte for byte, and nothing else is.
void ExpectCopies(const QString &local, const QMap<QString, QByteArray> &files)
{
    QStringList names = QDir(local).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.sort();
    QStringList expected = files.keys();
    expected.sort();
    EXPECT_EQ(names, expected);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile copy(local + QLatin1Char('/') + it.key());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << qPrintable(it.key());
        EXPECT_TRUE(copy.readAll() == it.value()) << qPrintable(it.key());
    }
}

// Example 4: a session without widgets, event-driven: the folder listed with
// MLSD (and with LIST when asked), every plain file downloaded byte-exact
// with its progress and its result printed.
TEST_F(Installed, JobsExampleDownloadsAFolder)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    const QMap<QString, QByteArray> files = JobsFolder(server);
    ASSERT_FALSE(files.isEmpty()) << "the server's files could not be made";
    qint64 total = 0;
    for (const QByteArray &bytes : files)
        total += bytes.size();

    for (const bool withList : {false, true}) {
        SCOPED_TRACE(withList ? "LIST" : "MLSD");
        const QString local
            = work->filePath(withList ? QStringLiteral("jobs-list") : QStringLiteral("jobs-mlsd"));
        QStringList args
            = {server.host(), QString::number(server.port()), server.user(), "/files", local};
        if (withList)
            args << QStringLiteral("--list");
        const Ran ran
            = RunProgram(Example("jobs", "ferrow-jobs"), args, ExampleEnvironment(server));
        ASSERT_EQ(ran.status, 0) << qPrintable(ran.output);
        const QStringList lines = ran.output.split('\n', Qt::SkipEmptyParts);
        EXPECT_TRUE(lines.contains(QStringLiteral("listed 5 entries with ")
            + (withList ? QStringLiteral("LIST") : QStringLiteral("MLSD"))))
            << qPrintable(ran.output);
        EXPECT_TRUE(lines.contains(QStringLiteral("skipped sub (not a plain file)")))
            << qPrintable(ran.output);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            EXPECT_EQ(lines.count(
                          QStringLiteral("got %1 (%2 bytes)").arg(it.key()).arg(it.value().size())),
                1)
                << qPrintable(it.key()) << "\n"
                << qPrintable(ran.output);
        EXPECT_TRUE(lines.contains(QStringLiteral("downloaded 4 of 4 files, %1 bytes").arg(total)))
            << qPrintable(ran.output);
        // The big file's progress climbs to its size, against its size.
        QList<qint64> counts;
        const QRegularExpression progress(
            QStringLiteral("^progress big\\.bin (\\d+) of (-?\\d+)$"));
        for (const QString &line : lines) {
            const QRegularExpressionMatch m = progress.match(line);
            if (m.hasMatch()) {
                EXPECT_EQ(m.captured(2).toLongLong(), files.value("big.bin").size());
                counts << m.captured(1).toLongLong();
            }
        }
        ASSERT_GE(counts.size(), 2) << qPrintable(ran.output);
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_EQ(counts.last(), files.value("big.bin").size());
        ExpectCopies(local, files);
    }
}

// A file that cannot be written fails alone (the other jobs still run, and
// the status says something failed); a folder that is not there stops the
// program before anything is listed.
TEST_F(Installed, JobsExampleReportsWhatFailed)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    const QMap<QString, QByteArray> files = JobsFolder(server);
    ASSERT_FALSE(files.isEmpty()) << "the server's files could not be made";
    const QString local = work->filePath(QStringLiteral("jobs-blocked"));
    // A folder where big.bin would go: the download cannot create the file.
    ASSERT_TRUE(QDir().mkpath(local + QStringLiteral("/big.bin")));
    const Ran blocked = RunProgram(Example("jobs", "ferrow-jobs"),
        {server.host(), QString::number(server.port()), server.user(), "/files", local},
        ExampleEnvironment(server));
    EXPECT_EQ(blocked.status, 1) << qPrintable(blocked.output);
    EXPECT_TRUE(blocked.output.contains(QRegularExpression(
        QStringLiteral("\nfailed big\\.bin: \\d+ .+ \\(kind 1, command none\\)\n"))))
        << qPrintable(blocked.output);
    EXPECT_TRUE(blocked.output.contains(QStringLiteral("downloaded 3 of 4 files")))
        << qPrintable(blocked.output);
    QMap<QString, QByteArray> others = files;
    others.remove(QStringLiteral("big.bin"));
    for (auto it = others.cbegin(); it != others.cend(); ++it) {
        QFile copy(local + QLatin1Char('/') + it.key());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << qPrintable(it.key());
        EXPECT_TRUE(copy.readAll() == it.value()) << qPrintable(it.key());
    }

    const Ran missing = RunProgram(Example("jobs", "ferrow-jobs"),
        {server.host(), QString::number(server.port()), server.user(), "/nowhere",
            work->filePath(QStringLiteral("jobs-missing"))},
        ExampleEnvironment(server));
    EXPECT_EQ(missing.status, 1) << qPrintable(missing.output);
    EXPECT_TRUE(missing.output.contains(QStringLiteral("cd failed: 550 ")))
        << qPrintable(missing.output);
    EXPECT_FALSE(missing.output.contains(QStringLiteral("listed "))) << qPrintable(missing.output);
}

// Example 5: the session runs in a worker thread and the main thread hears
// of it through queued signals; the file is the server's.
TEST_F(Installed, WorkerExampleDownloadsInAThread)
{
    constexpr qint64 size = 5 * 1024 * 1024 + 3;
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server, {size});
    const QString remote = QStringLiteral("/") + fixtures::RealFtpServer::SampleName(size);
    const QString local = work->filePath(QStringLiteral("worker.bin"));
    const Ran ran = RunProgram(Example("worker", "ferrow-worker"),
        {server.host(), QString::number(server.port()), server.user(), remote, local},
        ExampleEnvironment(server));
    ASSERT_EQ(ran.status, 0) << qPrintable(ran.output);
    const QStringList lines = ran.output.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QStringLiteral("session made in thread ferrow-worker"));
    EXPECT_TRUE(lines.contains(QStringLiteral("reported in thread main")))
        << qPrintable(ran.output);
    EXPECT_EQ(lines.last(), QStringLiteral("downloaded %1 bytes into %2").arg(size).arg(local));
    QList<qint64> counts;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("^progress (\\d+) of (\\d+)$")).match(line);
        if (m.hasMatch()) {
            EXPECT_EQ(m.captured(2).toLongLong(), size);
            counts << m.captured(1).toLongLong();
        }
    }
    ASSERT_GE(counts.size(), 2) << qPrintable(ran.output);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.last(), size);
    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == fixtures::PatternBytes(0, size));
}

// Failures come back as values too: a missing file with its code, text and
// kind; a refused login, after which the queued download never starts.
TEST_F(Installed, WorkerExampleReportsFailures)
{
    fixtures::RealFtpServer server(fixtures::RealFtpServer::Kind::Pyftpdlib);
    FIXTURES_START_SERVER(server);
    const QString local = work->filePath(QStringLiteral("worker-missing.bin"));
    const QStringList args
        = {server.host(), QString::number(server.port()), server.user(), "/missing.bin", local};
    const Ran missing
        = RunProgram(Example("worker", "ferrow-worker"), args, ExampleEnvironment(server));
    EXPECT_EQ(missing.status, 1) << qPrintable(missing.output);
    EXPECT_TRUE(missing.output.contains(
        QStringLiteral("download failed: 500 No Such File! (kind 7, command SIZE)\n")))
        << qPrintable(missing.output);

    QProcessEnvironment wrong = ExampleEnvironment(server);
    wrong.insert(QStringLiteral("FERROW_PASSWORD"), server.password() + QStringLiteral("-not"));
    const Ran refused = RunProgram(Example("worker", "ferrow-worker"), args, wrong);
    EXPECT_EQ(refused.status, 1) << qPrintable(refused.output);
    EXPECT_TRUE(refused.output.contains(
        QRegularExpression(QStringLiteral("download failed: 530 .*\\(kind 5, command PASS\\)\n"))))
        << qPrintable(refused.output);
    EXPECT_FALSE(refused.output.contains(QStringLiteral("progress"))) << qPrintable(refused.output);
    EXPECT_FALSE(QFile::exists(local));
}

// The source tree configures and builds its libraries without its tests (no
// GoogleTest, no fixtures), as a packager builds them. Two compile jobs: the
// other tests keep their share of the machine.
TEST(SourceTree, BuildsWithoutItsTests)
{
    QTemporaryDir build;
    ASSERT_TRUE(build.isValid());
    const Ran configure = RunProgram(QStringLiteral("cmake"),
        {"-S", QStringLiteral(FERROW_SOURCE_DIR), "-B", build.path(), "-G", "Ninja",
            "-DBUILD_TESTING=OFF", QStringLiteral("-DCMAKE_CXX_COMPILER=" FERROW_CXX_COMPILER)});
    ASSERT_EQ(configure.status, 0) << qPrintable(configure.output);
    EXPECT_FALSE(QFile::exists(build.filePath(QStringLiteral("tests")))) << "tests configured";
    // The libraries only: the programs are built by every other run.
    const Ran built = RunProgram(QStringLiteral("cmake"),
        {"--build", build.path(), "--parallel", "2", "--target", "ferrowcore", "host", "forms",
            "ferrow", "lumetra", "ferrowtrees"});
    ASSERT_EQ(built.status, 0) << qPrintable(built.output.right(20000));
    for (const char *library :
        {"lib/libferrowcore.so.12", "lib/libhost.so.12", "lib/libforms.so.12",
            "lib/libferrow.so.12", "lib/liblumetra.so.2", "trees/libferrowtrees.a"})
        EXPECT_TRUE(QFile::exists(build.filePath(QLatin1String(library)))) << library;
    const QStringList tests
        = QDir(build.filePath(QStringLiteral("bin"))).entryList({QStringLiteral("*_tests")});
    EXPECT_TRUE(tests.isEmpty()) << qPrintable(tests.join(' '));
}

} // namespace
