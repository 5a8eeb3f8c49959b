// SPDX-License-Identifier: Apache-2.0
#include "lumetra/typelib.h"

#include "lumetra/progressdisplay.h"

namespace lumetra {

// Describes the library to the host as plain data: one control class with its member list,
// interface names, version and factory. Nothing is registered here; each call builds a new
// description and returns it by value.
host::TypeLibraryInfo LumetraTypeLibrary()
{
    host::ClassInfo display;
    // Member order is part of the description, since NumberedMembers receives the names as an
    // ordered list. Inserting or moving an entry can change the numbers of those after it.
    display.members = host::NumberedMembers({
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
        {"Upload", "property",
            "True shows the transfer as an upload (Sending File, Bytes to Put, Bytes Sent); False "
            "as a download."},
    });
    display.name = QStringLiteral("ProgressDisplay");
    display.kind = QStringLiteral("control");
    display.classId = QStringLiteral("Lumetra.ProgressDisplay.2");
    display.defaultInterface = QStringLiteral("_ProgressDisplay");
    display.eventInterface = QStringLiteral("__ProgressDisplay");
    // Creates the control without a parent, so whoever calls the factory has to take ownership.
    display.create = [] { return static_cast<QObject *>(new ProgressDisplay); };

    host::TypeLibraryInfo library;
    library.name = QStringLiteral("Lumetra");
    library.help = QStringLiteral("Displays and calculates file transfer progress");
    library.majorVersion = 2;
    library.minorVersion = 0;
    // Appended once its fields are filled; the list holds a copy, so later changes to display
    // would not reach it.
    library.classes.append(display);
    return library;
}

} // namespace lumetra
