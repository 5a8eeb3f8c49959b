// SPDX-License-Identifier: Apache-2.0
// Deleting and renaming remote files, making and removing folders, one
// entry's facts and modification times: control-connection commands only.
#include "ferrow/core/listingformats.h"
#include "ferrow/core/sessioncore.h"

namespace ferrow {

// Sends the control-connection commands for deletion, renaming, folders, facts and times, and
// reports through a bool, with the failure details recorded on the session. The folder commands
// and the two queries go through PathCommand, which checks the path and the session before
// sending; deletion, renaming and setting a time run their own sequences. Names are checked for
// line breaks before they are put into a command. The steps are chained so that the first failure
// ends the operation, and text results are cleared first, so a failed query leaves them empty.
bool SessionCore::KillFile(QString &RemoteDirectory, QString &RemoteFileName)
{
    BeginOperation();
    if (!RequireConnection(QStringLiteral("KILL")))
        return false;
    if (RefuseLineBreaks(QStringLiteral("DELE"), {&RemoteDirectory, &RemoteFileName}))
        return false;
    // A failed CWD must stop here: DELE would otherwise act on a file of the same name in whatever
    // folder is current. An empty directory means the current one.
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return false;
    return SendCommand(QStringLiteral("DELE"), RemoteFileName, 250);
}

bool SessionCore::Rename(QString &RemoteDirectory, QString &OldFileName, QString &NewFileName)
{
    BeginOperation();
    // Checked before RNFR, so that a bad new name never leaves a rename half done.
    if (RefuseLineBreaks(QStringLiteral("Rename"), {&RemoteDirectory, &OldFileName, &NewFileName}))
        return false;
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return false;
    // 350 means the server holds the old name and waits for RNTO, which therefore has to be the
    // very next command.
    if (!SendCommand(QStringLiteral("RNFR"), OldFileName, 350))
        return false;
    return SendCommand(QStringLiteral("RNTO"), NewFileName, 250);
}

bool SessionCore::PathCommand(
    const QString &Command, QString &Path, qint16 ExpectedCode, bool FolderRequired)
{
    BeginOperation();
    if (RefuseLineBreaks(Command, {&Path}))
        return false;
    // MKD and RMD stop here on an empty path, while MLST and MDTM pass false and let it through.
    if (FolderRequired && Path.isEmpty()) {
        SetLastError(FailureKind::InvalidArgument, 500,
            Command + QStringLiteral(" refused: no folder named."), Command);
        return false;
    }
    return RequireSession(Command) && SendCommand(Command, Path, ExpectedCode);
}

bool SessionCore::MakeDirectory(QString &RemoteFolder)
{
    return PathCommand(QStringLiteral("MKD"), RemoteFolder, 257, true) && Succeed();
}

bool SessionCore::RemoveDirectory(QString &RemoteFolder)
{
    return PathCommand(QStringLiteral("RMD"), RemoteFolder, 250, true) && Succeed();
}

bool SessionCore::MachineEntry(QString &RemotePath, QString &Entry)
{
    Entry.clear();
    if (!PathCommand(QStringLiteral("MLST"), RemotePath, 250, false))
        return false;
    // "250-Listing path", the entry line (one blank, then the facts), "250 End".
    const QStringList lines = ReplyText.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // Starts at 1 and stops before the last line, so neither status line can be taken for the
    // entry; a one-line reply has no candidates and ends in the Protocol failure below.
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i].startsWith(QChar(' '))) {
            Entry = lines[i].mid(1);
            return Succeed();
        }
    }
    SetLastError(FailureKind::Protocol, 500, QStringLiteral("MLST answered without an entry line."),
        QStringLiteral("MLST"));
    return false;
}

bool SessionCore::GetModificationTime(QString &RemotePath, QString &ModifiedTime)
{
    ModifiedTime.clear();
    if (!PathCommand(QStringLiteral("MDTM"), RemotePath, 213, false))
        return false;
    // First line without its code and blank: "213 20240102030405" gives "20240102030405".
    const QString told = ReplyText.section(QStringLiteral("\r\n"), 0, 0).mid(4).trimmed();
    const QDateTime time = ParseMachineTime(told.toLatin1());
    if (!time.isValid()) {
        SetLastError(FailureKind::Protocol, 500,
            QStringLiteral("MDTM answered without a usable time."), QStringLiteral("MDTM"));
        return false;
    }
    // Written anew from the parsed time, so the caller gets this program's format and not the
    // server's text.
    ModifiedTime = QString::fromLatin1(MachineTimeText(time));
    return Succeed();
}

bool SessionCore::SetModificationTime(QString &RemotePath, QString &ModifiedTime)
{
    BeginOperation();
    const QString command = QStringLiteral("MFMT");
    if (RefuseLineBreaks(command, {&RemotePath, &ModifiedTime}))
        return false;
    const QDateTime time = ParseMachineTime(ModifiedTime.toLatin1());
    // The length is tested beside the parse, so a longer text is refused even if it parses.
    if (ModifiedTime.size() != 14 || !time.isValid()) {
        SetLastError(FailureKind::InvalidArgument, 500,
            QStringLiteral("MFMT refused: the time \"") + ModifiedTime
                + QStringLiteral("\" is not of the form YYYYMMDDHHMMSS."),
            command);
        return false;
    }
    if (!RequireSession(command) || !AskFeatures())
        return false;
    // Meaningful only after AskFeatures has succeeded above.
    if (!HasFeature(command)) {
        SetLastError(FailureKind::ServerRefusal, 502,
            QStringLiteral("MFMT not sent: the server does not list it in FEAT."), command);
        return false;
    }
    // The time goes first, as in "MFMT 20240102030405 a.txt", so blanks in the path stay part of
    // the path.
    return SendCommand(command, ModifiedTime + QChar(' ') + RemotePath, 213) && Succeed();
}

} // namespace ferrow
