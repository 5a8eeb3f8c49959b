// SPDX-License-Identifier: Apache-2.0
// A tiny component library for the class registry tests: one control class
// and one page class, exported through the registration entry points.
#include "host/registry.h"

#include <QObject>

namespace {

// MEMBER binds the property straight to the field, so a new object answers "gadget" for Caption,
// which the registry test reads to see that creation worked.
class Gadget : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString Caption MEMBER caption)
public:
    QString caption = QStringLiteral("gadget");
};

class Gadget_Page : public QObject
{
    Q_OBJECT
};

// The registry tests compare much of this description, including the order of the members, so
// changes here have to be made there as well.
host::TypeLibraryInfo GadgetLibrary()
{
    host::TypeLibraryInfo lib;
    lib.name = QStringLiteral("GadgetLib");
    lib.help = QStringLiteral("A gadget for tests");
    lib.majorVersion = 3;
    lib.minorVersion = 1;

    host::ClassInfo gadget;
    gadget.name = QStringLiteral("Gadget");
    gadget.kind = QStringLiteral("control");
    gadget.classId = QStringLiteral("gadget-0001");
    gadget.defaultInterface = QStringLiteral("_Gadget");
    gadget.eventInterface = QStringLiteral("__Gadget");
    gadget.members = {
        {QStringLiteral("Caption"), QStringLiteral("property"), 0x68030000,
            QStringLiteral("The caption.")},
        {QStringLiteral("Spin"), QStringLiteral("method"), 0x60030001,
            QStringLiteral("Spins once.")},
        {QStringLiteral("Reset"), QStringLiteral("method"), 0x60030002, QString()},
    };
    gadget.events = {{QStringLiteral("Spun"), QStringLiteral("event"), 1, QString()}};
    // Hands over a plain new object; the caller deletes it, and the registry counts it until then.
    gadget.create = [] { return new Gadget; };

    // Members, events and event interface stay empty for this class.
    host::ClassInfo page;
    page.name = QStringLiteral("Gadget_Page");
    page.kind = QStringLiteral("propertypage");
    page.classId = QStringLiteral("gadget-page-0001");
    page.defaultInterface = QStringLiteral("_Gadget_Page");
    page.create = [] { return new Gadget_Page; };

    lib.classes = {gadget, page};
    return lib;
}

} // namespace

// The library test resolves entry points such as DllRegisterServer and DllGetClassObject by name.
HOST_COMPONENT_LIBRARY_EXPORTS(GadgetLibrary)

#include "testcomponent.moc"
