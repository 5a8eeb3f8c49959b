// SPDX-License-Identifier: Apache-2.0
// Both component libraries, loaded by path as a host loads them, register
// their classes, create instances by class name and say when they may go.
#include "forms/control.h"
#include "host/registry.h"

#include <QFileInfo>
#include <QLibrary>
#include <gtest/gtest.h>

namespace {

using RegisterFn = int (*)();
using GetClassObjectFn = int (*)(const char *, QObject **);

// Going out of scope does not unload the component: QLibrary unloads only on an explicit unload(),
// so the resolved pointers stay callable.
struct Exports
{
    QLibrary file;
    RegisterFn registerServer = nullptr;
    RegisterFn unregisterServer = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    RegisterFn canUnloadNow = nullptr;

    explicit Exports(const char *path)
        : file(QString::fromUtf8(path))
    {
        // A failed load leaves all four pointers null, and file keeps the error text that the test
        // prints.
        if (!file.load())
            return;
        // resolve() gives null for a symbol the file does not export, which complete() then
        // catches before any call is made.
        registerServer = reinterpret_cast<RegisterFn>(file.resolve("DllRegisterServer"));
        unregisterServer = reinterpret_cast<RegisterFn>(file.resolve("DllUnregisterServer"));
        getClassObject = reinterpret_cast<GetClassObjectFn>(file.resolve("DllGetClassObject"));
        canUnloadNow = reinterpret_cast<RegisterFn>(file.resolve("DllCanUnloadNow"));
    }
    bool complete() const
    {
        return registerServer && unregisterServer && getClassObject && canUnloadNow;
    }
};

struct LibraryCase
{
    const char *label;
    const char *path;
    const char *typeLibrary;
    const char *help;
    int major;
    // The order matters: the test compares by index and expects the first entry to be the control.
    QList<const char *> classes; // in declaration order
};

class ComponentLibrary : public ::testing::TestWithParam<LibraryCase>
{
};

TEST_P(ComponentLibrary, RegistersCreatesByNameAndUnloadsWhenNothingLives)
{
    const LibraryCase &c = GetParam();
    Exports lib(c.path);
    ASSERT_TRUE(lib.file.isLoaded()) << lib.file.errorString().toStdString();
    ASSERT_TRUE(lib.complete());

    ASSERT_EQ(lib.registerServer(), 0);
    host::ClassRegistry &registry = host::ClassRegistry::instance();
    const auto recorded = registry.RecordedLibrary(QString::fromLatin1(c.typeLibrary));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->help, QString::fromLatin1(c.help));
    EXPECT_EQ(recorded->majorVersion, c.major);
    EXPECT_EQ(recorded->minorVersion, 0);
    // Fatal on purpose: the loop below indexes both lists by the same i, so unequal sizes must
    // stop the test here.
    ASSERT_EQ(recorded->classes.size(), c.classes.size());
    for (int i = 0; i < c.classes.size(); ++i) {
        EXPECT_EQ(recorded->classes[i].name, QString::fromLatin1(c.classes[i]));
        EXPECT_TRUE(registry.RegisteredClasses().contains(QString::fromLatin1(c.classes[i])));
        EXPECT_EQ(registry.LibraryPathOf(QString::fromLatin1(c.classes[i])),
            QFileInfo(QString::fromUtf8(c.path)).canonicalFilePath());
    }
    // 0 means the library may go, 1 that it must stay. Registration alone does not hold it.
    EXPECT_EQ(lib.canUnloadNow(), 0);

    QList<QObject *> made;
    for (const char *cls : c.classes) {
        QObject *object = nullptr;
        ASSERT_EQ(lib.getClassObject(cls, &object), 0) << cls;
        ASSERT_NE(object, nullptr);
        // className() carries the namespace, so "lumetra::ProgressDisplay" is cut after its last
        // "::" to "ProgressDisplay".
        EXPECT_EQ(QString::fromLatin1(object->metaObject()->className()).section("::", -1),
            QString::fromLatin1(cls));
        made.append(object);
    }
    // The first class is the control, a host::Control a container can hold.
    EXPECT_NE(qobject_cast<host::Control *>(made.first()), nullptr);
    // A non-null start value, never dereferenced, shows that a failed call itself writes null.
    QObject *none = reinterpret_cast<QObject *>(1);
    EXPECT_EQ(lib.getClassObject("NoSuchClass", &none), 1);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(lib.canUnloadNow(), 1);
    // Asked before each delete, so one remaining object must still hold the library. With Ferrow's
    // two classes the second pass checks this with one left.
    for (QObject *object : made) {
        EXPECT_EQ(lib.canUnloadNow(), 1);
        delete object;
    }
    EXPECT_EQ(lib.canUnloadNow(), 0);

    ASSERT_EQ(lib.unregisterServer(), 0);
    EXPECT_FALSE(registry.RecordedLibrary(QString::fromLatin1(c.typeLibrary)).has_value());
    QObject *gone = nullptr;
    // The same name worked above, and the library is still loaded: it is unregistering that makes
    // creation fail.
    EXPECT_EQ(lib.getClassObject(c.classes.first(), &gone), 1);
}

// The label becomes the test name's suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Libraries, ComponentLibrary,
    ::testing::Values(
        LibraryCase {"Ferrow", FERROW_LIBRARY_PATH, "Ferrow",
            "An ActiveX FTP control w/ progressing", 12, {"engine", "Ferrow_Properties"}},
        LibraryCase {"Lumetra", LUMETRA_LIBRARY_PATH, "Lumetra",
            "Displays and calculates file transfer progress", 2, {"ProgressDisplay"}}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
