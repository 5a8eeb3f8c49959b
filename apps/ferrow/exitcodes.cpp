// SPDX-License-Identifier: Apache-2.0
// Exit statuses from the engine's failure kinds, and the failure line.
#include "exitcodes.h"

#include <QStringList>

namespace cli {

using ferrow::FailureKind;

// Only ok and kind decide the status; code, text and server play no part, so whoever builds an
// Outcome sets the exit status through its kind. The size mismatch in runCopy is of kind Protocol,
// for instance, and so ends as ExitProtocol.
ExitStatus ExitStatusFor(const Outcome &o)
{
    if (o.ok)
        return ExitOk;
    switch (o.kind) {
    case FailureKind::LocalFile:
        return ExitLocalFile;
    case FailureKind::Network:
    case FailureKind::TimedOut:
    case FailureKind::Unreachable:
        return ExitNetwork;
    case FailureKind::Tls:
        return ExitTls;
    case FailureKind::Login:
        return ExitLogin;
    case FailureKind::Protocol:
        return ExitProtocol;
    case FailureKind::ServerRefusal:
        return ExitRefused;
    case FailureKind::Cancelled:
        return ExitInterrupted;
    // These leave the switch for the general ExitFailed, as when cp is given the same file as
    // source and target (InvalidArgument).
    case FailureKind::None:
    case FailureKind::InvalidArgument:
        break;
    }
    return ExitFailed;
}

// The numbers are plain text, not taken from ExitStatus: a changed status has to be changed here
// too.
QString ExitStatusHelp()
{
    return QStringLiteral(
        "exit status (with several files, that of the first failure):\n"
        "  0 success                    5 TLS: handshake or certificate verification\n"
        "  1 another failure            6 login refused, or a .netrc entry refused (others\n"
        "                                 can read the file)\n"
        "  2 usage error                7 protocol: a reply that makes no sense\n"
        "  3 local file I/O             8 the server refused a command (550 and the like)\n"
        "  4 network: refused, unreachable, reset, time-out     130 interrupted\n");
}

// Both tests are needed: a time-out at a later command is an ordinary network failure and keeps
// its own text.
bool NoGreeting(const Outcome &o)
{
    return o.kind == FailureKind::TimedOut && o.command == QLatin1String("GREETING");
}

// The cases run from the most specific to the general one, and the server's own words win over the
// client's text. A login failure returns early and leaves out the name, even if one was given.
QString FailureMessage(const Outcome &o, const QString &name)
{
    const QString server = Shown(o.server).trimmed();
    QString what;
    if (o.kind == FailureKind::Login) {
        // Code "530" and text "Login incorrect" give "530 Login incorrect"; the outer trim drops
        // the joining space when the code is empty.
        const QString told = Shown(Folded(o.code.trimmed() + QChar(' ') + o.text)).trimmed();
        return QStringLiteral("ferrow: login refused: ") + (server.isEmpty() ? told : server);
    }
    // A refused step of the connection or the transfer's set-up is named,
    // since the user never typed it.
    static const QStringList steps
        = {QStringLiteral("REST"), QStringLiteral("AUTH"), QStringLiteral("PBSZ"),
            QStringLiteral("PROT"), QStringLiteral("TYPE"), QStringLiteral("PORT"),
            QStringLiteral("EPRT"), QStringLiteral("PASV"), QStringLiteral("EPSV")};
    // Without a server reply nothing could follow "refused: ", so such a failure falls through to
    // its text.
    if (o.kind == FailureKind::ServerRefusal && !server.isEmpty() && steps.contains(o.command)) {
        const QString step
            = o.command == QLatin1String("AUTH") ? QStringLiteral("AUTH TLS") : o.command;
        what = step + QStringLiteral(" refused: ") + server;
    } else if (NoGreeting(o)) {
        what = QStringLiteral(
            "connected, but the server sent no greeting; an implicit-TLS port needs ftps://");
    } else {
        what = server.isEmpty() ? Shown(Folded(o.text)) : server;
    }
    // The name is empty when no file is concerned yet, as when planTreeCopy cannot open a session.
    if (!name.isEmpty())
        what = name + QStringLiteral(": ") + what;
    return QStringLiteral("ferrow: ") + what;
}

} // namespace cli
