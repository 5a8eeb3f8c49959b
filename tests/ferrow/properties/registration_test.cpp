// SPDX-License-Identifier: Apache-2.0
#include "ferrow/engine.h"
#include "ferrow/properties/ferrowproperties.h"
#include "ferrow/typelib.h"

#include "forms/elements.h"
#include "host/registry.h"

#include <QObject>
#include <gtest/gtest.h>

// The library's registration entry points.
extern "C" int DllRegisterServer();
extern "C" int DllUnregisterServer();
// Returns 0 and hands the new object to the caller, who deletes it. On an unknown or unregistered
// name it returns 1 and sets *out to null.
extern "C" int DllGetClassObject(const char *className, QObject **out);
// Returns 0 when the library may go and 1 while an object created from it still lives.
extern "C" int DllCanUnloadNow();

namespace {

TEST(FerrowRegistration, RecordsBothClassesWithTheLibraryText)
{
    ASSERT_EQ(DllRegisterServer(), 0);
    host::ClassRegistry &registry = host::ClassRegistry::instance();
    EXPECT_TRUE(registry.RegisteredClasses().contains(QStringLiteral("engine")));
    EXPECT_TRUE(registry.RegisteredClasses().contains(QStringLiteral("Ferrow_Properties")));

    const auto recorded = registry.RecordedLibrary(QStringLiteral("Ferrow"));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->help, QStringLiteral("An ActiveX FTP control w/ progressing"));
    EXPECT_EQ(recorded->majorVersion, 12);
    EXPECT_EQ(recorded->minorVersion, 0);
    // Has to stop the test on failure, because the elements are indexed below.
    ASSERT_EQ(recorded->classes.size(), 2);
    EXPECT_EQ(recorded->classes[0].name, QStringLiteral("engine"));
    EXPECT_EQ(recorded->classes[0].defaultInterface, QStringLiteral("_engine"));
    // The engine names its own page, read back from the store.
    EXPECT_EQ(
        recorded->classes[0].propertyPages, QStringList {QStringLiteral("Ferrow_Properties")});
    // Every member of the type library, the appended ones included.
    EXPECT_EQ(
        recorded->classes[0].members.size(), ferrow::FerrowTypeLibrary().classes[0].members.size());
    // The comparison above would also pass if both lists had shrunk, so a lower bound is kept as
    // well.
    EXPECT_GE(recorded->classes[0].members.size(), 19);
    EXPECT_EQ(recorded->classes[1].name, QStringLiteral("Ferrow_Properties"));
    EXPECT_EQ(recorded->classes[1].kind, QStringLiteral("propertypage"));
    EXPECT_EQ(recorded->classes[1].defaultInterface, QStringLiteral("_Ferrow_Properties"));
    EXPECT_TRUE(recorded->classes[1].members.isEmpty());
    EXPECT_TRUE(
        registry.LibraryPathOf(QStringLiteral("engine")).contains(QStringLiteral("ferrow")));

    ASSERT_EQ(DllUnregisterServer(), 0);
    EXPECT_FALSE(registry.RegisteredClasses().contains(QStringLiteral("engine")));
    EXPECT_FALSE(registry.RecordedLibrary(QStringLiteral("Ferrow")).has_value());
    QObject *none = nullptr;
    EXPECT_EQ(DllGetClassObject("engine", &none), 1);
    EXPECT_EQ(none, nullptr);
}

TEST(FerrowRegistration, CreatesByNameAndUnloadsOnlyWhenNothingLives)
{
    ASSERT_EQ(DllRegisterServer(), 0);
    EXPECT_EQ(DllCanUnloadNow(), 0);

    QObject *control = nullptr;
    ASSERT_EQ(DllGetClassObject("engine", &control), 0);
    ASSERT_NE(qobject_cast<ferrow::engine *>(control), nullptr);
    QObject *page = nullptr;
    ASSERT_EQ(DllGetClassObject("Ferrow_Properties", &page), 0);
    auto *typedPage = qobject_cast<ferrow::Ferrow_Properties *>(page);
    ASSERT_NE(typedPage, nullptr);
    EXPECT_NE(qobject_cast<host::PropertyPage *>(page), nullptr);
    EXPECT_EQ(DllCanUnloadNow(), 1);

    // The page created by name edits the control created by name.
    typedPage->SetSelectedControls({control});
    EXPECT_EQ(typedPage->txtRemotePort->Text(), QStringLiteral("0")); // never initialised

    // A junk pointer that is never dereferenced: it shows that the call itself writes the null.
    QObject *unknown = reinterpret_cast<QObject *>(1);
    EXPECT_EQ(DllGetClassObject("ProgressDisplay", &unknown), 1);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(DllGetClassObject("engine", nullptr), 1);

    // The control goes while the page still has it selected. The page alone must then keep the
    // answer at 1.
    delete control;
    EXPECT_EQ(DllCanUnloadNow(), 1);
    delete page;
    EXPECT_EQ(DllCanUnloadNow(), 0);
    EXPECT_EQ(DllUnregisterServer(), 0);
}

} // namespace
