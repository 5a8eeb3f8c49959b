// Deleting and renaming remote files: control-connection commands only.
#include "ferrow/engine.h"

namespace ferrow {

// A non-empty folder is entered first and DELE then gets the bare file name; with an empty folder
// the name is taken relative to the server's current directory. A refused CWD ends the call before
// DELE, so a file of the same name elsewhere is not deleted. The working directory is not restored
// afterwards.
bool engine::KillFile(QString &RemoteDirectory, QString &RemoteFileName)
{
    BeginOperation();
    if (!RequireConnection(QStringLiteral("KILL")))
        return false;
    if (RefuseLineBreaks(QStringLiteral("DELE"), {&RemoteDirectory, &RemoteFileName}))
        return false;
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return false;
    return SendCommand(QStringLiteral("DELE"), RemoteFileName, 250);
}

bool engine::Rename(QString &RemoteDirectory, QString &OldFileName, QString &NewFileName)
{
    BeginOperation();
    // Checked before RNFR, so that a bad new name never leaves a rename half done.
    if (RefuseLineBreaks(QStringLiteral("Rename"), {&RemoteDirectory, &OldFileName, &NewFileName}))
        return false;
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return false;
    // 350 means the server holds the old name and waits for RNTO, which must be the next command.
    if (!SendCommand(QStringLiteral("RNFR"), OldFileName, 350))
        return false;
    return SendCommand(QStringLiteral("RNTO"), NewFileName, 250);
}

} // namespace ferrow
