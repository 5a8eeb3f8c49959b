// SPDX-License-Identifier: Apache-2.0
// The per-user class registry, driven through a component library loaded by
// path, as a host loads one.
#include "host/registry.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using host::ClassRegistry;

namespace {

using RegisterFn = int (*)();
using GetClassObjectFn = int (*)(const char *, QObject **);

// Each test keeps its registry in a folder of its own.
class Registry : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the registry is not touched
    // unless the folder exists. The old value is saved before it is replaced and put back in
    // TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved); }
    // Where the registry is expected to keep its store below the configuration folder.
    QString storePath() const { return home.filePath("Ferrow/registry.ini"); }

    // Deleted with its contents when the fixture is destroyed, which happens after each test.
    QTemporaryDir home;
    QByteArray saved;
};

} // namespace

TEST_F(Registry, LoadedLibraryRegistersCreatesCountsAndUnregisters)
{
    QLibrary library(QStringLiteral(TEST_COMPONENT_PATH));
    ASSERT_TRUE(library.load()) << library.errorString().toStdString();
    // The three entry points without arguments share one signature; it must match the exported
    // functions, since the cast checks nothing.
    auto doRegister = reinterpret_cast<RegisterFn>(library.resolve("DllRegisterServer"));
    auto doUnregister = reinterpret_cast<RegisterFn>(library.resolve("DllUnregisterServer"));
    auto canUnload = reinterpret_cast<RegisterFn>(library.resolve("DllCanUnloadNow"));
    auto getObject = reinterpret_cast<GetClassObjectFn>(library.resolve("DllGetClassObject"));
    // A symbol that is not found resolves to null, and calling it would crash the test run.
    ASSERT_TRUE(doRegister && doUnregister && canUnload && getObject);

    ASSERT_EQ(doRegister(), 0);
    auto &registry = ClassRegistry::instance();
    EXPECT_EQ(registry.RegisteredClasses(), (QStringList {"Gadget", "Gadget_Page"}));
    // The registry records the path with symbolic links resolved, so the build's path is brought
    // to the same form.
    const QString path = QFileInfo(QStringLiteral(TEST_COMPONENT_PATH)).canonicalFilePath();
    EXPECT_EQ(registry.LibraryPathOf("Gadget"), path);

    const auto recorded = registry.RecordedLibrary("GadgetLib");
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->help, "A gadget for tests");
    EXPECT_EQ(recorded->majorVersion, 3);
    EXPECT_EQ(recorded->minorVersion, 1);
    ASSERT_EQ(recorded->classes.size(), 2);
    const host::ClassInfo &gadget = recorded->classes[0];
    EXPECT_EQ(gadget.name, "Gadget");
    EXPECT_EQ(gadget.kind, "control");
    EXPECT_EQ(gadget.classId, "gadget-0001");
    EXPECT_EQ(gadget.defaultInterface, "_Gadget");
    EXPECT_EQ(gadget.eventInterface, "__Gadget");
    ASSERT_EQ(gadget.members.size(), 3);
    // Members have to come back from the store in the order the component declared them, with
    // their ids unchanged.
    const char *order[] = {"Caption", "Spin", "Reset"};
    const int ids[] = {0x68030000, 0x60030001, 0x60030002};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gadget.members[i].name, order[i]);
        EXPECT_EQ(gadget.members[i].dispId, ids[i]);
    }
    EXPECT_EQ(gadget.members[0].kind, "property");
    EXPECT_EQ(gadget.members[0].help, "The caption.");
    EXPECT_EQ(gadget.members[2].help, "");
    ASSERT_EQ(gadget.events.size(), 1);
    EXPECT_EQ(gadget.events[0].name, "Spun");
    EXPECT_EQ(recorded->classes[1].kind, "propertypage");

    // Another process of the same user reads the same record.
    QProcess other;
    // Error output joins standard output, so that readAll below can show both if the probe fails.
    other.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path());
    // Without this variable the probe skips itself, which would also end with exit code 0.
    env.insert("FERROW_REGISTRY_PROBE", "1");
    other.setProcessEnvironment(env);
    // Runs this same test program again, limited to the one probe test.
    other.start(QCoreApplication::applicationFilePath(),
        {"--gtest_filter=RegistryProbe.SeesTheRecordOfAnotherProcess"});
    ASSERT_TRUE(other.waitForFinished(60000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAll().toStdString();

    // Instances by class name, counted while they live.
    EXPECT_EQ(canUnload(), 0);
    QObject *made = nullptr;
    ASSERT_EQ(getObject("Gadget", &made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->property("Caption").toString(), "gadget");
    EXPECT_EQ(canUnload(), 1);
    // Created through the registry this time, yet counted together with the object from the entry
    // point.
    QObject *page = registry.Create("Gadget_Page");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(registry.LiveInstances("GadgetLib"), 2);
    // A plain delete is enough to lower the count. One of two objects is left, so the answer stays
    // 1 until the page is gone as well.
    delete made;
    EXPECT_EQ(canUnload(), 1);
    delete page;
    EXPECT_EQ(canUnload(), 0);
    EXPECT_TRUE(registry.CanUnloadNow("GadgetLib"));

    // A marker that is never dereferenced: it shows that a failed request sets the pointer to null
    // and does not merely leave it alone.
    QObject *none = reinterpret_cast<QObject *>(1);
    EXPECT_EQ(getObject("NoSuchClass", &none), 1);
    EXPECT_EQ(none, nullptr);
    // A null place for the result is refused with the same code.
    EXPECT_EQ(getObject("Gadget", nullptr), 1);

    ASSERT_EQ(doUnregister(), 0);
    EXPECT_TRUE(registry.RegisteredClasses().isEmpty());
    EXPECT_FALSE(registry.RecordedLibrary("GadgetLib").has_value());
    EXPECT_EQ(registry.Create("Gadget"), nullptr);
    EXPECT_EQ(registry.LibraryPathOf("Gadget"), "");
    // Comes last, since the function pointers and the factories point into the library's code.
    EXPECT_TRUE(library.unload());
}

TEST(RegistryProbe, SeesTheRecordOfAnotherProcess)
{
    // In a normal run there is no record to see, so the test does nothing unless the registry test
    // started it.
    if (qEnvironmentVariableIsEmpty("FERROW_REGISTRY_PROBE"))
        GTEST_SKIP() << "run by the registry test in a second process";
    auto &registry = ClassRegistry::instance();
    EXPECT_TRUE(registry.RegisteredClasses().contains("Gadget"));
    const auto recorded = registry.RecordedLibrary("GadgetLib");
    ASSERT_TRUE(recorded.has_value());
    // value(0) yields an empty description when the list is empty, so a missing class fails the
    // comparison instead of reading out of range.
    EXPECT_EQ(recorded->classes.value(0).members.size(), 3);
    // Recorded, but the factory lives only in the process that loaded the library.
    EXPECT_EQ(registry.Create("Gadget"), nullptr);
}

TEST_F(Registry, NamesThatAreNotIdentifiersAreRefused)
{
    auto &registry = ClassRegistry::instance();
    // Each is tried as a library name and then as a class name inside a library with a good name.
    // They cover empty text, both slashes, parent folder, blank and a leading digit.
    const char *names[] = {"", "a/b", "..", "x y", "a\\b", "9lives"};
    for (const char *name : names) {
        host::TypeLibraryInfo lib;
        lib.name = QString::fromLatin1(name);
        EXPECT_NE(registry.Register(lib, "/nowhere"), 0) << name;
        host::TypeLibraryInfo bad;
        bad.name = "Fine";
        host::ClassInfo cls;
        cls.name = QString::fromLatin1(name);
        bad.classes = {cls};
        EXPECT_NE(registry.Register(bad, "/nowhere"), 0) << name;
    }
    EXPECT_NE(registry.Unregister("../x"), 0);
    // The refused attempts must not have left anything behind.
    EXPECT_TRUE(registry.RegisteredClasses().isEmpty());
}

TEST_F(Registry, RegisteringAgainReplacesTheOldRecord)
{
    auto &registry = ClassRegistry::instance();
    host::TypeLibraryInfo lib;
    lib.name = "Lib";
    host::ClassInfo a, b;
    a.name = "Alpha";
    a.members = {{"One", "method", 1, "first"}, {"Two", "method", 2, ""}};
    a.create = [] { return new QObject; };
    b.name = "Beta";
    lib.classes = {a, b};
    ASSERT_EQ(registry.Register(lib, "/x/lib.so"), 0);
    // lib.classes holds copies, so the changed description has to be assigned to it again.
    a.members = {{"Three", "property", 3, ""}};
    lib.classes = {a};
    lib.minorVersion = 7;
    ASSERT_EQ(registry.Register(lib, "/x/lib2.so"), 0);
    // Beta is missing from the second description and must vanish; merging the two records would
    // keep it.
    EXPECT_EQ(registry.RegisteredClasses(), QStringList {"Alpha"});
    const auto recorded = registry.RecordedLibrary("Lib");
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->minorVersion, 7);
    ASSERT_EQ(recorded->classes.size(), 1);
    ASSERT_EQ(recorded->classes[0].members.size(), 1);
    EXPECT_EQ(recorded->classes[0].members[0].name, "Three");
    EXPECT_EQ(registry.LibraryPathOf("Alpha"), "/x/lib2.so");
    EXPECT_EQ(registry.Create("Beta"), nullptr);
    // The factory set on the first description is still part of the second one, so Alpha can be
    // created without loading the recorded path.
    QObject *alpha = registry.Create("Alpha");
    EXPECT_NE(alpha, nullptr);
    delete alpha;
    EXPECT_TRUE(QFileInfo::exists(storePath()));
}
