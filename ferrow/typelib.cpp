// SPDX-License-Identifier: Apache-2.0
#include "ferrow/typelib.h"

#include "ferrow/engine.h"
#include "ferrow/properties/ferrowproperties.h"

namespace ferrow {

host::TypeLibraryInfo FerrowTypeLibrary()
{
    host::ClassInfo engineClass;
    engineClass.members = host::NumberedMembers({
        {"Connect", "method",
            "Connect to the ftp server. Username, Password, Port must have been previously set. "
            "Returns true if successful, False otherwise."},
        {"Disconnect", "method", "Disconnects from the remote file."},
        {"RemoteHost", "property", "Returns/Sets the name used to identify the remote computer"},
        {"RemotePort", "property",
            "Returns/Sets the port to be connected to on the remote computer"},
        {"GetFile", "method",
            "Downloads the remote file. Returns True if sucessful, False otherwise."},
        {"PutFile", "method", "Sends a file. Returns true if sucessful, false otherwise."},
        {"LastErrorCode", "property", "Returns the last error code that occured."},
        {"LastErrorDesc", "property", "Returns the last string error description that occured."},
        {"UserName", "property", ""},
        {"Password", "property", ""},
        {"GetLastErrorCode", "method", ""},
        {"GetLastErrorString", "method", ""},
        {"KillFile", "method", "Deletes the File Specified by RemoteFileName"},
        {"TimeOut", "property",
            "Time out period (in seconds) for the control to time out. Default is 60 seconds."},
        {"Execute", "method", ""},
        {"GetRemoteFileSize", "method", ""},
        {"Cancel", "method", ""},
        {"DirListing", "method", ""},
        {"Rename", "method", ""},
        {"Utf8Names", "property",
            "How names travel: 0 one byte per character (default), 1 UTF-8 always, 2 UTF-8 when "
            "the server lists UTF8 in FEAT."},
        {"PassiveMode", "property",
            "True: the control connects to the server for each data connection (EPSV, or PASV). "
            "False (default): the server connects back (PORT, or EPRT over IPv6)."},
        {"ReuseTransferType", "property",
            "True: TYPE is sent only when the transfer type differs from the one the server last "
            "accepted on this connection. False (default): TYPE before every transfer."},
        {"ResumeTransfers", "property",
            "True: GetFile and PutFile continue a partial file (REST, APPE) instead of writing it "
            "anew. Default False."},
        {"TlsMode", "property",
            "FTP over TLS: 0 none (default), 1 explicit (AUTH TLS after the greeting), 2 implicit "
            "(TLS from the first byte, usually port 990). Data connections are encrypted too."},
        {"TrustedCertificates", "property",
            "A PEM file of certificates trusted in addition to the system's roots."},
        {"IgnoreCertificateErrors", "property",
            "True: accept a server certificate that fails verification. Default is False."},
        {"GetTlsDetails", "method",
            "The protocol, cipher and server certificate of the TLS connection; empty without "
            "TLS."},
        {"GetLastErrorKind", "method",
            "The kind of the last failure: 0 none, 1 local file, 2 network, 3 timed out, 4 TLS, "
            "5 login refused, 6 protocol, 7 refused by the server, 8 cancelled, 9 invalid "
            "argument, 10 unreachable."},
        {"GetLastErrorCommand", "method",
            "The FTP command whose reply or wait the last failure was; empty when none."},
        {"MakeDirectory", "method",
            "Makes the remote folder (MKD) of the path given, relative to the login folder or "
            "absolute. Returns True if successful, False otherwise."},
        {"RemoveDirectory", "method",
            "Removes the empty remote folder (RMD) of the path given. Returns True if successful, "
            "False otherwise."},
        {"MachineListing", "method",
            "Saves the machine listing (MLSD) of a remote folder into a local file, one entry a "
            "line."},
        {"MachineEntry", "method",
            "The facts of one remote entry (MLST): type, size, modification time and more."},
        {"Features", "method",
            "The server's features (FEAT), one a line; asked once per connection. Empty when the "
            "server refuses FEAT."},
        {"GetModificationTime", "method",
            "The modification time of a remote file (MDTM), in UTC, as YYYYMMDDHHMMSS."},
        {"SetModificationTime", "method",
            "Sets the modification time of a remote file (MFMT, UTC YYYYMMDDHHMMSS) when the "
            "server lists MFMT in FEAT."},
        {"RateLimit", "property",
            "The most bytes per second one transfer moves, downloads and uploads alike; 0 "
            "(default) sets no limit."},
        {"GetFileRange", "method",
            "Downloads Length bytes of the remote file from Offset into the local file at the same "
            "offset (REST, RETR, then the data connection closed). Returns True if successful."},
    });
    engineClass.events = host::NumberedMembers(
        {{"Error", "event", ""}, {"ReceiveProgress", "event", ""}, {"SendProgress", "event", ""},
            {"ServerResponse", "event", ""}, {"CommandSentToServer", "event", ""},
            {"WireLine", "event",
                "A line sent (Sent True, the password as PASS ****) or a reply received, in wire "
                "order."}});
    engineClass.name = QStringLiteral("engine");
    engineClass.kind = QStringLiteral("control");
    engineClass.classId = QStringLiteral("Ferrow.engine.12");
    engineClass.defaultInterface = QStringLiteral("_engine");
    engineClass.eventInterface = QStringLiteral("__engine");
    engineClass.propertyPages = QStringList {QStringLiteral("Ferrow_Properties")};
    engineClass.create = []() -> QObject * { return new engine; };

    host::TypeLibraryInfo library;
    library.name = QStringLiteral("Ferrow");
    library.help = QStringLiteral("An ActiveX FTP control w/ progressing");
    library.majorVersion = 12;
    library.minorVersion = 0;
    library.classes.append(engineClass);

    // The engine's design-time page; its interface has no members.
    host::ClassInfo pageClass;
    pageClass.name = QStringLiteral("Ferrow_Properties");
    pageClass.kind = QStringLiteral("propertypage");
    pageClass.classId = QStringLiteral("Ferrow.Ferrow_Properties.12");
    pageClass.defaultInterface = QStringLiteral("_Ferrow_Properties");
    pageClass.create = []() -> QObject * { return new Ferrow_Properties; };
    library.classes.append(pageClass);
    return library;
}

} // namespace ferrow
