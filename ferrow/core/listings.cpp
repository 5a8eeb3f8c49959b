// SPDX-License-Identifier: Apache-2.0
// Remote sizes and listings: the size query, the listing fetch over a data
// connection (LIST, and MLSD for the machine listing), and reading a size
// back from a fetched listing.
#include "ferrow/core/listingparse.h"
#include "ferrow/core/sessioncore_p.h"

#include "host/filetable.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <optional>

namespace ferrow {

namespace {

// A new, empty file of our own for one listing: created exclusively (an
// existing file or link of that name is never opened), readable by its owner
// only, in the user's temporary folder ($TMPDIR, else /tmp). Never beside the
// program: that folder may be shared, or a system one for a client run as root.
QString CreateListingFile()
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/dirxca-XXXXXX.dat"));
    file.setAutoRemove(false);
    if (!file.open())
        throw host::RuntimeError(
            host::ErrPathNotFound, QStringLiteral("No folder to hold the temporary listing file"));
    const QString path = file.fileName();
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.remove();
        throw host::RuntimeError(host::ErrPathFileAccess,
            QStringLiteral("The temporary listing file could not be made private"));
    }
    file.close();
    return path;
}

// The largest size taken as told. A count the data path carries exactly (the
// data socket's tag holds it as a double) and past any file stored today (8
// PiB); a larger one says nothing a download could check its bytes against.
constexpr qint64 LargestUsableSize = qint64(1) << 53;

// The size of a 213 reply to SIZE: digits only (RFC 3659), after the code and
// blanks, up to a blank or the end of the line. Empty when the reply holds no
// such number, or one beyond LargestUsableSize: a sign, "0x10", letters,
// nothing, 20 digits.
std::optional<qint64> SizeFromReply(const QString &reply)
{
    qsizetype p = 3;
    while (p < reply.size() && reply[p] == QChar(' '))
        ++p;
    qint64 size = 0;
    qsizetype digits = 0;
    for (; p < reply.size() && reply[p] >= QChar('0') && reply[p] <= QChar('9'); ++p, ++digits) {
        size = size * 10 + (reply[p].unicode() - '0');
        if (size > LargestUsableSize)
            return std::nullopt;
    }
    const bool ended = p == reply.size() || reply[p] == QChar(' ') || reply[p] == QChar('\r')
        || reply[p] == QChar('\n');
    if (digits == 0 || !ended)
        return std::nullopt;
    return size;
}

// Removes the temporary listing file on every way out.
struct RemoveOnExit
{
    QString path;
    ~RemoveOnExit() { QFile::remove(path); }
};

} // namespace

SessionCore::SizeAnswer SessionCore::QuerySize(const QString &RemoteFileName, qint64 &Size)
{
    // A refused TYPE is passed over (SIZE may work all the same); a server
    // that closed the connection on it has recorded the failure.
    if (!SendTypeCommand(QStringLiteral("TYPE"), QStringLiteral("I"), QChar('I'))
        && !ControlConnectionUp())
        return SizeAnswer::Failed;
    if (RefuseLineBreak(QStringLiteral("SIZE"), RemoteFileName))
        return SizeAnswer::Failed;
    ReplyText.clear();
    ArmTimeout();
    const quint32 serial = ReplySerial;
    SendLine(QStringLiteral("SIZE ") + RemoteFileName);
    if (!AwaitFinalReply(QStringLiteral("SIZE"), serial))
        return SizeAnswer::Failed;
    const QString reply = ReplyText;
    if (reply.startsWith(QStringLiteral("550")))
        return SizeAnswer::Missing;
    if (reply.startsWith(QStringLiteral("213"))) {
        d->sizeAnswers = true;
        const std::optional<qint64> told = SizeFromReply(reply);
        if (!told)
            return SizeAnswer::Unreadable;
        Size = *told;
        return SizeAnswer::Found;
    }
    return SizeAnswer::Unknown;
}

bool SessionCore::FetchListingOnce(
    const QString &Path, const QString &Command, const QString &Argument)
{
    ChooseDataConnection();
    if (!SendTypeCommand(QStringLiteral("TYPE"), QStringLiteral("A"), QChar('A'))
        && !ControlConnectionUp())
        return false;
    // Taken with nothing pumped before the open: file numbers are shared by
    // every engine of the thread.
    const int FileNumber = host::FreeFileNumber();
    try {
        if (d->listingBuffer) {
            // A second attempt starts the listing again from nothing, as an
            // emptied file does.
            d->listingBuffer->buffer().clear();
            d->listingBuffer->seek(0);
            host::OpenDevice(FileNumber, d->listingBuffer);
        } else {
            host::OpenForOutput(FileNumber, Path);
        }
    } catch (...) {
        NoteFailure(FailureKind::LocalFile);
        throw;
    }
    bool fileOpen = true;
    auto closeFile = [&] {
        if (fileOpen) {
            fileOpen = false;
            host::CloseFile(FileNumber);
        }
    };
    auto fail = [&] {
        closeFile();
        ReleaseDataSocket();
        return false;
    };
    try {
        if (!OpenDataConnection({DataRole::Lister, qint16(FileNumber), 0}))
            return fail();
        d->dataFailed = false;
        d->listingCommand = Command;
        d->listingOf = Argument;
        d->listingBytes = 0;
        if (!SendTransferCommand(Command, Argument, true))
            return fail();

        const DataWait end = AwaitIncomingData(Command, false);
        closeFile();
        ReleaseDataSocket();
        switch (end) {
        case DataWait::Ended:
            break;
        case DataWait::Stalled:
            SetLastError(FailureKind::TimedOut, 500,
                Command + QStringLiteral(" stalled: no data for ") + TimeOutText() + QChar('.'),
                Command);
            AbandonClosingReply();
            return false;
        case DataWait::Aborted:
        case DataWait::NoConnection:
            AbandonClosingReply();
            return false;
        case DataWait::Refused:
            return false;
        }
        if (d->dataFailed) {
            AbandonClosingReply();
            return false;
        }
        return AwaitClosingReply(Command);
    } catch (...) {
        fail();
        throw;
    }
}

bool SessionCore::FetchListing(const QString &Path, const QString &Command, const QString &Argument)
{
    // One failure of the file system or the socket gets a second attempt;
    // a second failure reaches the caller.
    try {
        return FetchListingOnce(Path, Command, Argument);
    } catch (const host::RuntimeError &) {
        ReleaseDataSocket();
    }
    return FetchListingOnce(Path, Command, Argument);
}

qint64 SessionCore::ListedSize(const QString &Name, bool NinthField)
{
    const RemoveOnExit listing {CreateListingFile()};
    if (!FetchListingOnce(listing.path))
        return SizeQueryFailed;

    const int FileNumber = host::FreeFileNumber();
    host::OpenForInput(FileNumber, listing.path);
    // The listing is read one byte per character: the name as the server has it.
    const QString wireName = WireForm(Name);
    qint64 result = NoSizeFound;
    try {
        while (!host::AtEndOfFile(FileNumber)) {
            const QString record = host::ReadField(FileNumber);
            const auto entry
                = NinthField ? ParseListingNinthField(record) : ParseListingLastWord(record);
            // The last record of that name wins.
            if (entry && entry->name == wireName)
                result = entry->size;
        }
    } catch (...) {
        host::CloseFile(FileNumber);
        throw;
    }
    host::CloseFile(FileNumber);
    return result;
}

qint64 SessionCore::LookupRemoteFileSize(const QString &RemoteFileName, QString &AskedWith)
{
    AskedWith = QStringLiteral("SIZE");
    qint64 size = 0;
    switch (QuerySize(RemoteFileName, size)) {
    case SizeAnswer::Missing:
        return NoSizeFound;
    case SizeAnswer::Found:
        return size;
    case SizeAnswer::Unreadable:
        return SizeUnknown;
    case SizeAnswer::Failed:
        return SizeQueryFailed;
    case SizeAnswer::Unknown:
        break;
    }
    // A record that gives no size (0, or none readable) names nothing to
    // download; one beyond any file tells nothing.
    AskedWith = QStringLiteral("LIST");
    const qint64 listed = ListedSize(RemoteFileName, false);
    if (listed > LargestUsableSize)
        return SizeUnknown;
    return listed == 0 ? NoSizeFound : listed;
}

qint32 SessionCore::GetRemoteFileSize(QString &RemoteDirectory, QString &RemoteFileName)
{
    const qint64 size = RemoteFileSize(RemoteDirectory, RemoteFileName);
    return size < 0 ? 0 : SaturateToInt32(size);
}

qint64 SessionCore::RemoteFileSize(QString &RemoteDirectory, QString &RemoteFileName)
{
    BeginOperation();
    if (RefuseLineBreaks(QStringLiteral("SIZE"), {&RemoteDirectory, &RemoteFileName}))
        return -1;
    // A refused CWD ends the call with its failure: the size asked next
    // would be of a file of that name in the folder the connection is in.
    if (!RemoteDirectory.isEmpty() && !SendCommand(QStringLiteral("CWD"), RemoteDirectory, 250))
        return -1;
    qint64 size = 0;
    switch (QuerySize(RemoteFileName, size)) {
    case SizeAnswer::Found:
        Succeed();
        return size;
    case SizeAnswer::Missing:
        NoteFailure(FailureKind::ServerRefusal, QStringLiteral("SIZE"));
        return -1;
    case SizeAnswer::Unreadable:
        SetLastError(FailureKind::Protocol, 500,
            QStringLiteral("SIZE answered without a usable size."), QStringLiteral("SIZE"));
        return -1;
    case SizeAnswer::Failed:
        return -1;
    case SizeAnswer::Unknown:
        break;
    }
    const qint64 listed = ListedSize(RemoteFileName, true);
    if (!RemoteDirectory.isEmpty() && ControlConnectionUp())
        SendCommand(QStringLiteral("CDUP"), QString(), 250);
    if (listed > 0) {
        Succeed();
        return listed;
    }
    // No record of that name, or one without a size: missing, as 0 says.
    if (listed != SizeQueryFailed)
        NoteFailure(FailureKind::ServerRefusal, QStringLiteral("LIST"));
    return -1;
}

bool SessionCore::DirListing(QString &DirFileName)
{
    BeginOperation();
    if (RefuseLineBreaks(QStringLiteral("LIST"), {&DirFileName}))
        return false;
    return FetchListing(DirFileName) && Succeed();
}

bool SessionCore::MachineListing(QString &RemoteFolder, QString &DirFileName)
{
    BeginOperation();
    if (RefuseLineBreaks(QStringLiteral("MLSD"), {&RemoteFolder, &DirFileName}))
        return false;
    return FetchListing(DirFileName, QStringLiteral("MLSD"), RemoteFolder) && Succeed();
}

void SessionCore::ListingBranch(qint32)
{
    if (DataSocketCount < 1 || !Winsock.IsLoaded(1))
        return;
    host::SocketElement &data = Winsock[1];
    const QByteArray bytes = data.GetData();
    ReceiveFileNumber = d->dataRole.file;
    if (d->dataFailed || bytes.isEmpty())
        return;
    TickCount = 0; // data moves: the stall count starts again
    // A server may list without end: past the bound the listing is given up
    // (the data connection closed) rather than held in memory or on disk.
    d->listingBytes += bytes.size();
    if (d->listingLimit > 0 && d->listingBytes > d->listingLimit) {
        SetLastError(FailureKind::Protocol, 500,
            d->listingCommand + QStringLiteral(" stopped: the listing of ")
                + (d->listingOf.isEmpty() ? QStringLiteral("the current folder") : d->listingOf)
                + QStringLiteral(" is over ") + QString::number(d->listingLimit)
                + QStringLiteral(" bytes, the bound set for one listing; none of it is used."),
            d->listingCommand);
        d->dataFailed = true;
        ReleaseDataSocket();
        return;
    }
    try {
        host::WriteText(ReceiveFileNumber, bytes);
    } catch (const host::RuntimeError &error) {
        SetLastError(FailureKind::LocalFile, 500,
            d->listingCommand + QStringLiteral(" stopped: the listing file could not be written (")
                + error.description() + QStringLiteral(")."),
            d->listingCommand);
        d->dataFailed = true;
    }
}

} // namespace ferrow
