#include "lumetra/typelib.h"

#include "lumetra/progressdisplay.h"

namespace lumetra {

host::TypeLibraryInfo LumetraTypeLibrary()
{
    struct Row
    {
        const char *name;
        const char *kind;
        const char *help;
    };
    // Dispatch ids count from 1 in declaration order.
    static const Row members[] = {
        {"FileNameToGet", "property", "Sets the display of the Filename to Get."},
        {"SavingAs", "property", "Sets the display of the saving as filename."},
        {"BytesToGet", "property", "Set the amount of bytes to get (max)."},
        {"BytesReceived", "property",
            "Sets the bytes currently received. All calculations are based upon this. (Value)"},
        {"Initialize", "method", "Initializes all calculations to zero."},
        {"BeginCalcs", "method", "Tells the control to begin all calculations."},
        {"StopCalcs", "method", "Tells the control to stop calculating."},
        {"PercentDone", "property",
            "Returns/sets the text displayed in an object's title bar or below an object's icon."},
    };

    host::ClassInfo display;
    display.name = QStringLiteral("ProgressDisplay");
    display.kind = QStringLiteral("control");
    display.classId = QStringLiteral("Lumetra.ProgressDisplay.2");
    display.defaultInterface = QStringLiteral("_ProgressDisplay");
    display.eventInterface = QStringLiteral("__ProgressDisplay");
    int dispId = 1;
    for (const Row &row : members) {
        host::MemberInfo info;
        info.name = QString::fromLatin1(row.name);
        info.kind = QString::fromLatin1(row.kind);
        info.dispId = dispId++;
        info.help = QString::fromLatin1(row.help);
        display.members.append(info);
    }
    display.create = [] { return static_cast<QObject *>(new ProgressDisplay); };

    host::TypeLibraryInfo library;
    library.name = QStringLiteral("Lumetra");
    library.help = QStringLiteral("Displays and calculates file transfer progress");
    library.majorVersion = 2;
    library.minorVersion = 0;
    library.classes.append(display);
    return library;
}

} // namespace lumetra
