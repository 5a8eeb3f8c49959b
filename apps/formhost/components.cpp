// SPDX-License-Identifier: Apache-2.0
#include "components.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace formhost {

namespace {

using RegisterFn = int (*)();
using GetClassObjectFn = int (*)(const char *, QObject **);

// Finds the component libraries on disk, has them register their classes, and then answers
// questions about those classes and creates instances of them. Load must succeed first: it walks
// these folders in order, so one named in FERROW_COMPONENT_PATH wins over the program's own, and
// copies what each library recorded in the class registry. The queries read only those copies,
// while Create calls into the library that holds the class.
QStringList searchFolders()
{
    QStringList folders;
    const QString fromEnvironment = qEnvironmentVariable("FERROW_COMPONENT_PATH");
    for (const QString &folder : fromEnvironment.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders.append(folder);
    const QString bin = QCoreApplication::applicationDirPath();
    folders.append(QDir::cleanPath(bin + QStringLiteral("/../lib")));
    folders.append(bin);
    return folders;
}

} // namespace

// One loaded library with its resolved exports. The function pointers point into the mapped file,
// so they hold only while it stays loaded.
struct ComponentLibraries::Library
{
    QString baseName; // file name without prefix and suffix: "ferrow"
    QString typeLibraryName; // "Ferrow"
    QLibrary file;
    RegisterFn registerServer = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    RegisterFn canUnloadNow = nullptr;
    // A copy of the registry's record, taken once in Load; later changes to the registry do not
    // show here.
    host::TypeLibraryInfo recorded;
};

// Defined here and not in the header because the vector's unique_ptr needs the complete Library
// type to destroy its elements.
ComponentLibraries::ComponentLibraries() = default;

// The libraries stay mapped: instances, their meta-objects and their
// registry factories may be referred to until the process ends.
ComponentLibraries::~ComponentLibraries() = default;

bool ComponentLibraries::Load(QString *error)
{
    const struct
    {
        const char *baseName;
        const char *typeLibrary;
    } wanted[] = {{"ferrow", "Ferrow"}, {"lumetra", "Lumetra"}};

    const QStringList folders = searchFolders();
    for (const auto &w : wanted) {
        auto lib = std::make_unique<Library>();
        lib->baseName = QString::fromLatin1(w.baseName);
        lib->typeLibraryName = QString::fromLatin1(w.typeLibrary);
        QStringList tried;
        bool loaded = false;
        for (const QString &folder : folders) {
            // QLibrary adds the platform's prefix and suffix itself, so for /opt/x it is given
            // /opt/x/ferrow, while the check below looks for /opt/x/libferrow.so.
            const QString candidate = folder + QLatin1Char('/') + lib->baseName;
            if (!QFileInfo::exists(
                    folder + QStringLiteral("/lib") + lib->baseName + QStringLiteral(".so"))) {
                tried.append(folder + QStringLiteral(": not there"));
                continue;
            }
            lib->file.setFileName(candidate);
            if (lib->file.load()) {
                loaded = true;
                break;
            }
            // A file that is there but does not load does not end the search: its error is kept
            // for the message and the next folder is tried.
            tried.append(lib->file.errorString());
        }
        if (!loaded) {
            *error = QStringLiteral("Cannot load the component library %1 (looked in: %2)")
                         .arg(lib->baseName, tried.join(QStringLiteral("; ")));
            return false;
        }
        lib->registerServer = reinterpret_cast<RegisterFn>(lib->file.resolve("DllRegisterServer"));
        lib->getClassObject
            = reinterpret_cast<GetClassObjectFn>(lib->file.resolve("DllGetClassObject"));
        lib->canUnloadNow = reinterpret_cast<RegisterFn>(lib->file.resolve("DllCanUnloadNow"));
        // All three exports are required before any is called, so a library that lacks one has
        // registered nothing by then.
        if (!lib->registerServer || !lib->getClassObject || !lib->canUnloadNow) {
            *error = QStringLiteral("%1 is not a component library: its registration exports "
                                    "are missing")
                         .arg(lib->file.fileName());
            return false;
        }
        if (lib->registerServer() != 0) {
            *error = QStringLiteral("%1 could not register its classes").arg(lib->file.fileName());
            return false;
        }
        // Can only be asked after registerServer, which is what puts the type library in the
        // registry.
        const auto recorded = host::ClassRegistry::instance().RecordedLibrary(lib->typeLibraryName);
        if (!recorded) {
            *error = QStringLiteral("%1 registered no type library named %2")
                         .arg(lib->file.fileName(), lib->typeLibraryName);
            return false;
        }
        lib->recorded = *recorded;
        // Added only once every check has passed. When the second library fails, the first stays
        // in the list and registered although Load returns false.
        m_libraries.push_back(std::move(lib));
    }
    return true;
}

// The first library with an exact, case-sensitive match wins; null when there is none. The pointer
// stays owned by m_libraries.
const ComponentLibraries::Library *ComponentLibraries::libraryOf(const QString &className) const
{
    for (const auto &lib : m_libraries) {
        for (const host::ClassInfo &cls : lib->recorded.classes) {
            if (cls.name == className)
                return lib.get();
        }
    }
    return nullptr;
}

QStringList ComponentLibraries::Classes() const
{
    QStringList names;
    for (const auto &lib : m_libraries) {
        for (const host::ClassInfo &cls : lib->recorded.classes)
            names.append(cls.name);
    }
    return names;
}

QString ComponentLibraries::KindOf(const QString &className) const
{
    if (const Library *lib = libraryOf(className)) {
        for (const host::ClassInfo &cls : lib->recorded.classes) {
            if (cls.name == className)
                return cls.kind;
        }
    }
    return QString();
}

QString ComponentLibraries::PageOf(const QString &className) const
{
    // The page the control's class names, not whichever page the library has.
    const Library *lib = libraryOf(className);
    // A property page class is itself of another kind, so asking for its page gives an empty name.
    if (!lib || KindOf(className) != QLatin1String("control"))
        return QString();
    for (const host::ClassInfo &cls : lib->recorded.classes) {
        // Only the first page a control names is used; value(0) gives an empty string when it
        // names none.
        if (cls.name == className)
            return cls.propertyPages.value(0);
    }
    return QString();
}

QStringList ComponentLibraries::PropertiesOf(const QString &className) const
{
    QStringList names;
    if (const Library *lib = libraryOf(className)) {
        for (const host::ClassInfo &cls : lib->recorded.classes) {
            if (cls.name != className)
                continue;
            for (const host::MemberInfo &m : cls.members) {
                // Members of other kinds are left out. An unknown class gives an empty list, the
                // same as a class without properties.
                if (m.kind == QLatin1String("property"))
                    names.append(m.name);
            }
        }
    }
    return names;
}

QStringList ComponentLibraries::Paths() const
{
    QStringList paths;
    for (const auto &lib : m_libraries)
        paths.append(lib->file.fileName());
    return paths;
}

QObject *ComponentLibraries::Create(const QString &className, QString *error) const
{
    const Library *lib = libraryOf(className);
    if (!lib) {
        *error = QStringLiteral("No loaded library holds the class %1").arg(className);
        return nullptr;
    }
    QObject *object = nullptr;
    // The UTF-8 bytes are a temporary that lives until the call returns. A zero result alone is
    // not enough: the object must have been set as well.
    if (lib->getClassObject(className.toUtf8().constData(), &object) != 0 || !object) {
        *error = QStringLiteral("%1 could not create a %2").arg(lib->file.fileName(), className);
        return nullptr;
    }
    return object;
}

} // namespace formhost
