// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <optional>

namespace host {

struct HOST_EXPORT MemberInfo
{
    QString name;
    QString kind; // "method", "property" or "event"
    int dispId = 0;
    QString help;
};

struct HOST_EXPORT ClassInfo
{
    QString name; // "engine"
    QString kind; // "control" or "propertypage"
    QString classId; // any stable identifier text
    QString defaultInterface; // "_engine"
    QString eventInterface; // "__engine"
    QStringList propertyPages; // the pages a control names, e.g. "Ferrow_Properties"
    QList<MemberInfo> members; // in declaration order
    QList<MemberInfo> events; // in declaration order
    std::function<QObject *()> create;
};

// One member of a type library as a library declares it in a table.
struct MemberRow
{
    const char *name;
    const char *kind; // "method", "property" or "event"
    const char *help;
};

// The rows as members with dispatch ids counted from 1 in declaration order.
HOST_EXPORT QList<MemberInfo> NumberedMembers(std::initializer_list<MemberRow> rows);

struct HOST_EXPORT TypeLibraryInfo
{
    QString name; // "Ferrow"
    QString help; // help text of the type library
    int majorVersion = 1;
    int minorVersion = 0;
    QList<ClassInfo> classes;
};

// Per-user registry of component classes. Register records a library's
// classes with their type information in the user's settings and makes them
// creatable by class name in this process.
class HOST_EXPORT ClassRegistry
{
public:
    static ClassRegistry &instance();

    // 0 on success (as the registration exports return), non-zero on failure.
    int Register(const TypeLibraryInfo &library, const QString &libraryPath);
    int Unregister(const QString &libraryName);

    // Classes recorded for this user (also by other processes), by name.
    QStringList RegisteredClasses() const;
    // The recorded type information of a library, read back from the store.
    std::optional<TypeLibraryInfo> RecordedLibrary(const QString &libraryName) const;
    // Path of the library file that registered className, from the store.
    QString LibraryPathOf(const QString &className) const;

    // A new instance of className (registered in this process), or nullptr.
    // Each instance counts as live until it is destroyed.
    QObject *Create(const QString &className);
    int LiveInstances(const QString &libraryName) const;
    bool CanUnloadNow(const QString &libraryName) const { return LiveInstances(libraryName) == 0; }

private:
    ClassRegistry() = default;
    struct Impl;
    Impl *d();
    const Impl *d() const;
};

} // namespace host

// The four registration exports of a component library. TYPELIB_FN names a
// function `host::TypeLibraryInfo fn()` of the library. DllGetClassObject
// creates an instance of the named class (0 on success, 1 when unknown).
#define HOST_COMPONENT_LIBRARY_EXPORTS(TYPELIB_FN)                                                 \
    extern "C" Q_DECL_EXPORT int DllRegisterServer()                                               \
    {                                                                                              \
        return host::ClassRegistry::instance().Register(                                           \
            TYPELIB_FN(), host::detail::LibraryPathOf(reinterpret_cast<void *>(&TYPELIB_FN)));     \
    }                                                                                              \
    extern "C" Q_DECL_EXPORT int DllUnregisterServer()                                             \
    {                                                                                              \
        return host::ClassRegistry::instance().Unregister(TYPELIB_FN().name);                      \
    }                                                                                              \
    extern "C" Q_DECL_EXPORT int DllGetClassObject(const char *className, QObject **out)           \
    {                                                                                              \
        if (!out)                                                                                  \
            return 1;                                                                              \
        *out = host::ClassRegistry::instance().Create(QString::fromUtf8(className));               \
        return *out ? 0 : 1;                                                                       \
    }                                                                                              \
    extern "C" Q_DECL_EXPORT int DllCanUnloadNow()                                                 \
    {                                                                                              \
        return host::ClassRegistry::instance().CanUnloadNow(TYPELIB_FN().name) ? 0 : 1;            \
    }

namespace host::detail {
// Path of the shared object that holds address (dladdr).
HOST_EXPORT QString LibraryPathOf(void *address);
} // namespace host::detail
