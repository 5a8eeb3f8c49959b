// SPDX-License-Identifier: Apache-2.0
#include "host/registry.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <dlfcn.h>
#include <memory>

namespace host {

// Records component libraries and their classes in two places: an INI store that outlasts the
// process, and a table of factory functions in memory. Register fills both and Unregister clears
// both; Create uses the table alone, while RegisteredClasses, RecordedLibrary and LibraryPathOf
// read the store alone. A class name belongs to one library at a time, the last that registered
// it, and readers of the store check that owner. NumberedMembers prepares member lists, giving ids
// from 1 in row order, so inserting or moving a row changes the ids after it.
QList<MemberInfo> NumberedMembers(std::initializer_list<MemberRow> rows)
{
    QList<MemberInfo> out;
    int dispId = 1;
    for (const MemberRow &row : rows) {
        MemberInfo info;
        info.name = QString::fromLatin1(row.name);
        info.kind = QString::fromLatin1(row.kind);
        info.dispId = dispId++;
        info.help = QString::fromLatin1(row.help ? row.help : "");
        out.append(info);
    }
    return out;
}

namespace {

// The store is looked up on every call, so that a process (or a test) that
// moves its configuration folder is followed.
std::unique_ptr<QSettings> store()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    auto settings = std::make_unique<QSettings>(
        folder + QStringLiteral("/Ferrow/registry.ini"), QSettings::IniFormat);
    return settings;
}

// Names become keys of the store; anything but an identifier could reach
// into another library's record.
bool isIdentifier(const QString &name)
{
    // QSettings reads a slash as a step into a group, so a name like "A/B" would land inside the
    // record of A.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return form.match(name).hasMatch();
}

// The key is relative to the group that is open, so callers use it, and classGroup, with no group
// open.
QString libraryGroup(const QString &name)
{
    return QStringLiteral("libraries/") + name;
}

QString classGroup(const QString &name)
{
    return QStringLiteral("classes/") + name;
}

void writeMembers(QSettings &s, const QString &array, const QList<MemberInfo> &members)
{
    // Giving the size writes it even for an empty list, so readMembers then finds a count of 0.
    // The array goes into the group the caller has open, here that of a class.
    s.beginWriteArray(array, int(members.size()));
    for (int i = 0; i < members.size(); ++i) {
        s.setArrayIndex(i);
        s.setValue(QStringLiteral("name"), members[i].name);
        s.setValue(QStringLiteral("kind"), members[i].kind);
        s.setValue(QStringLiteral("dispId"), members[i].dispId);
        s.setValue(QStringLiteral("help"), members[i].help);
    }
    s.endArray();
}

// Needs the same group open as writeMembers had. An array that was not written counts as 0 rows
// and gives an empty list.
QList<MemberInfo> readMembers(QSettings &s, const QString &array)
{
    QList<MemberInfo> members;
    const int n = s.beginReadArray(array);
    for (int i = 0; i < n; ++i) {
        s.setArrayIndex(i);
        MemberInfo m;
        m.name = s.value(QStringLiteral("name")).toString();
        m.kind = s.value(QStringLiteral("kind")).toString();
        m.dispId = s.value(QStringLiteral("dispId")).toInt();
        m.help = s.value(QStringLiteral("help")).toString();
        members.append(m);
    }
    s.endArray();
    return members;
}

void removeLibraryRecord(QSettings &s, const QString &libraryName)
{
    // The class list is read first because it lies in the library's own group, which is removed
    // last. For an unknown library the list is empty and nothing is lost.
    const QStringList classes
        = s.value(libraryGroup(libraryName) + QStringLiteral("/classes")).toStringList();
    for (const QString &cls : classes) {
        // Only the classes this library still owns; another may have taken a name over.
        if (s.value(classGroup(cls) + QStringLiteral("/library")).toString() == libraryName)
            s.remove(classGroup(cls));
    }
    s.remove(libraryGroup(libraryName));
}

} // namespace

// Kept apart from the store: factories holds what this process registered, and a class recorded by
// another process has no entry here.
struct ClassRegistry::Impl
{
    struct Factory
    {
        QString library;
        std::function<QObject *()> create;
    };
    QHash<QString, Factory> factories; // by class name
    QHash<QString, int> live; // by library name
};

ClassRegistry &ClassRegistry::instance()
{
    static ClassRegistry registry;
    return registry;
}

ClassRegistry::Impl *ClassRegistry::d()
{
    // Never destroyed: instances may still go (and tell us) after static
    // destructors have started.
    static Impl *impl = new Impl;
    return impl;
}

const ClassRegistry::Impl *ClassRegistry::d() const
{
    // The other d() touches no member of the registry, so the cast merely lets both share one
    // static Impl.
    return const_cast<ClassRegistry *>(this)->d();
}

// Returns 0 on success and 1 on failure. The names are checked before the store is opened, so a
// bad or repeated class name leaves both records as they were.
int ClassRegistry::Register(const TypeLibraryInfo &library, const QString &libraryPath)
{
    if (!isIdentifier(library.name))
        return 1;
    QStringList classNames;
    for (const ClassInfo &cls : library.classes) {
        if (!isIdentifier(cls.name) || classNames.contains(cls.name))
            return 1;
        classNames.append(cls.name);
    }

    auto s = store();
    // Drops classes the library no longer has: if it had X and Y and now brings X, the record of Y
    // goes. A class that another library has taken over stays.
    removeLibraryRecord(*s, library.name);
    s->beginGroup(libraryGroup(library.name));
    s->setValue(QStringLiteral("help"), library.help);
    s->setValue(QStringLiteral("majorVersion"), library.majorVersion);
    s->setValue(QStringLiteral("minorVersion"), library.minorVersion);
    s->setValue(QStringLiteral("path"), libraryPath);
    s->setValue(QStringLiteral("classes"), classNames);
    s->endGroup();
    for (const ClassInfo &cls : library.classes) {
        s->beginGroup(classGroup(cls.name));
        s->remove(QString()); // a class of that name recorded before, by anyone
        // Makes this library the owner. If A had X and B now registers X, A's class list still
        // names X, but removal and RecordedLibrary for A pass over it.
        s->setValue(QStringLiteral("library"), library.name);
        s->setValue(QStringLiteral("kind"), cls.kind);
        s->setValue(QStringLiteral("classId"), cls.classId);
        s->setValue(QStringLiteral("defaultInterface"), cls.defaultInterface);
        s->setValue(QStringLiteral("eventInterface"), cls.eventInterface);
        s->setValue(QStringLiteral("propertyPages"), cls.propertyPages);
        writeMembers(*s, QStringLiteral("members"), cls.members);
        writeMembers(*s, QStringLiteral("events"), cls.events);
        s->endGroup();
    }
    // QSettings writes late, so status tells of a failed write only after sync. On failure the
    // factories stay as they were.
    s->sync();
    if (s->status() != QSettings::NoError)
        return 1;

    Impl *impl = d();
    // erase gives the next iterator, so the step forward is taken only when nothing was erased.
    // Old factories go first, so that classes dropped from the library can no longer be created.
    for (auto it = impl->factories.begin(); it != impl->factories.end();) {
        if (it->library == library.name)
            it = impl->factories.erase(it);
        else
            ++it;
    }
    // insert replaces an entry of the same class name from another library, in step with the owner
    // written to the store.
    for (const ClassInfo &cls : library.classes)
        impl->factories.insert(cls.name, {library.name, cls.create});
    return 0;
}

// An unknown library is no error: nothing is removed and the result is 0. The factories are
// dropped even when the store cannot be written, so a result of 1 speaks of the store. Live
// instances and their count are untouched.
int ClassRegistry::Unregister(const QString &libraryName)
{
    if (!isIdentifier(libraryName))
        return 1;
    auto s = store();
    removeLibraryRecord(*s, libraryName);
    s->sync();
    Impl *impl = d();
    for (auto it = impl->factories.begin(); it != impl->factories.end();) {
        if (it->library == libraryName)
            it = impl->factories.erase(it);
        else
            ++it;
    }
    return s->status() == QSettings::NoError ? 0 : 1;
}

// Reads the store, so the list can hold classes that Create returns null for in this process.
QStringList ClassRegistry::RegisteredClasses() const
{
    auto s = store();
    s->beginGroup(QStringLiteral("classes"));
    QStringList names = s->childGroups();
    s->endGroup();
    names.sort();
    return names;
}

std::optional<TypeLibraryInfo> ClassRegistry::RecordedLibrary(const QString &libraryName) const
{
    if (!isIdentifier(libraryName))
        return std::nullopt;
    auto s = store();
    if (!s->childGroups().contains(QStringLiteral("libraries")))
        return std::nullopt;
    s->beginGroup(QStringLiteral("libraries"));
    // Asks for the group itself, so an unknown library gives nullopt and not an info full of empty
    // values.
    const bool known = s->childGroups().contains(libraryName);
    s->endGroup();
    if (!known)
        return std::nullopt;

    TypeLibraryInfo info;
    info.name = libraryName;
    s->beginGroup(libraryGroup(libraryName));
    info.help = s->value(QStringLiteral("help")).toString();
    info.majorVersion = s->value(QStringLiteral("majorVersion")).toInt();
    info.minorVersion = s->value(QStringLiteral("minorVersion")).toInt();
    const QStringList classNames = s->value(QStringLiteral("classes")).toStringList();
    s->endGroup();
    for (const QString &name : classNames) {
        s->beginGroup(classGroup(name));
        // Skips a class that another library has since registered. The factory function is not in
        // the store, so create is not filled in here.
        if (s->value(QStringLiteral("library")).toString() == libraryName) {
            ClassInfo cls;
            cls.name = name;
            cls.kind = s->value(QStringLiteral("kind")).toString();
            cls.classId = s->value(QStringLiteral("classId")).toString();
            cls.defaultInterface = s->value(QStringLiteral("defaultInterface")).toString();
            cls.eventInterface = s->value(QStringLiteral("eventInterface")).toString();
            cls.propertyPages = s->value(QStringLiteral("propertyPages")).toStringList();
            cls.members = readMembers(*s, QStringLiteral("members"));
            cls.events = readMembers(*s, QStringLiteral("events"));
            info.classes.append(cls);
        }
        s->endGroup();
    }
    return info;
}

// Goes in two steps, from the class to its present owner and from the owner to its path. A class
// without a recorded owner gives an empty string.
QString ClassRegistry::LibraryPathOf(const QString &className) const
{
    if (!isIdentifier(className))
        return QString();
    auto s = store();
    const QString library = s->value(classGroup(className) + QStringLiteral("/library")).toString();
    if (library.isEmpty())
        return QString();
    return s->value(libraryGroup(library) + QStringLiteral("/path")).toString();
}

QObject *ClassRegistry::Create(const QString &className)
{
    Impl *impl = d();
    const auto it = impl->factories.constFind(className);
    if (it == impl->factories.constEnd() || !it->create)
        return nullptr;
    // A copy of its own, because the handler below keeps the name for as long as the object lives,
    // while Register or Unregister may erase the entry.
    const QString library = it->library;
    QObject *object = it->create();
    if (!object)
        return nullptr;
    // Counted after the null check, so a factory that fails leaves no count behind.
    ++impl->live[library];
    // Runs when the object is destroyed, whoever deletes it. With two objects the count goes from
    // 2 to 1, then to 0, where the entry is erased. The captured impl stays valid because it is
    // never deleted.
    QObject::connect(object, &QObject::destroyed, [impl, library] {
        auto count = impl->live.find(library);
        if (count != impl->live.end() && --*count <= 0)
            impl->live.erase(count);
    });
    return object;
}

int ClassRegistry::LiveInstances(const QString &libraryName) const
{
    // value() with a default adds no entry for a library that has no instances.
    return d()->live.value(libraryName, 0);
}

namespace detail {

// Finds the file of the loaded module that contains the address; an address in no loaded module
// gives an empty string.
QString LibraryPathOf(void *address)
{
    Dl_info info {};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fname)
        return QString();
    const QString path = QFile::decodeName(info.dli_fname);
    // Resolves symbolic links, so one library reached by two names gives one path. The result is
    // empty when the file no longer exists, and then the absolute path is used.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
}

} // namespace detail

} // namespace host
