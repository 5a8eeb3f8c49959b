// SPDX-License-Identifier: Apache-2.0
// The login: connecting the control connection (under one time-out with the
// name look-up), the greeting, TLS as TlsMode asks, USER and PASS, the UTF-8
// negotiation and the features it reads (FEAT, once per connection); and
// disconnecting.
#include "ferrow/core/sessioncore_p.h"

#include "host/runtime.h"

#include <QStringList>

namespace ferrow {

namespace {

// A reply's text without its codes, its lines joined by blanks: the
// server's own words.
QString GreetingWords(const QString &reply)
{
    QStringList words;
    for (const QString &line : reply.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const bool coded = line.size() >= 3 && line[0].isDigit() && line[1].isDigit()
            && line[2].isDigit()
            && (line.size() == 3 || line[3] == QChar(' ') || line[3] == QChar('-'));
        words << (coded ? line.mid(4) : line).trimmed();
    }
    return words.join(QChar(' ')).trimmed();
}

} // namespace

bool SessionCore::Connect()
{
    BeginOperation();
    if (Connected) {
        NoteFailure(FailureKind::InvalidArgument);
        return false;
    }
    ClearLastError();

    const QString user = m_UserName.toString();
    const QString password = m_Password.toString();
    if (HasLineBreak(user) || HasLineBreak(password)) {
        SetLastError(FailureKind::InvalidArgument, 500,
            QStringLiteral("Login refused: a line break in the user name or "
                           "password would start another command."));
        return false;
    }

    if (m_TlsMode < 0 || m_TlsMode > 2) {
        SetLastError(FailureKind::InvalidArgument, 500,
            QStringLiteral("TlsMode %1 is not 0 (none), 1 (explicit) or 2 (implicit).")
                .arg(m_TlsMode));
        return false;
    }

    ResetReplyStream();
    d->acceptedType = QChar(); // a new connection starts with the server's default
    d->tlsInUse = false;
    d->tlsSession.clear();
    d->dataTlsDetails.clear();
    d->utf8InUse = m_Utf8Names == 1;
    d->featuresKnown = false;
    d->features.clear();
    GreetingReceived = false;
    d->connectFailure.clear();
    d->connectCancelled = false;
    d->connecting = true;
    struct ConnectingScope
    {
        SessionCore *e;
        ~ConnectingScope()
        {
            e->d->connecting = false;
            e->Timer1.SetEnabled(false);
        }
    } scope {this};

    // The failure is recorded already.
    auto drop = [this] {
        Connected = false;
        Winsock[0].Close();
        return false;
    };
    auto giveUp = [&](FailureKind kind, const QString &why) {
        SetLastError(kind, 1510, why);
        return drop();
    };
    auto cancelled = [&] {
        return giveUp(FailureKind::Cancelled, QStringLiteral("Connection Request Cancelled"));
    };
    auto timedOut = [&] {
        return giveUp(FailureKind::TimedOut, QStringLiteral("Connection Request TimedOut"));
    };
    // The connection was made and the greeting never came (a TLS port spoken
    // to in the clear, a server that hangs): the same text, tied to the
    // greeting, so that a host can tell it from a connection never made.
    auto greetingTimedOut = [&] {
        SetLastError(FailureKind::TimedOut, 1510, QStringLiteral("Connection Request TimedOut"),
            QStringLiteral("GREETING"));
        return drop();
    };
    // Recorded already when the server does not answer.
    auto loggedIn = [&] {
        if (m_TlsMode != 0 && !ProtectDataConnections())
            return d->connectCancelled ? cancelled() : drop();
        return (m_Utf8Names != 2 || NegotiateUtf8() || drop()) && Succeed();
    };
    // Recorded already, unless Connect was cancelled.
    auto tlsFailed = [&] { return d->connectCancelled ? cancelled() : drop(); };

    // The look-up and the connection share one wait. The socket uses the
    // addresses the name resolves to, of either family, in the resolver's
    // order; an IPv6 literal may come in URL brackets.
    ArmTimeout();
    if (Winsock[0].State() != 0)
        Winsock[0].Close();
    ForgetDataConnections();
    QString hostName = m_RemoteHost.trimmed();
    if (hostName.startsWith(QChar('[')) && hostName.endsWith(QChar(']')))
        hostName = hostName.mid(1, hostName.size() - 2);
    d->tlsPeerName = hostName;
    Winsock[0].SetRemoteHost(hostName);
    Winsock[0].SetRemotePort(m_RemotePort);
    Winsock[0].SetPlainOnly(m_TlsMode == 0);
    const quint32 beforeGreeting = ReplySerial;
    d->greetingBytes = 0;
    Winsock[0].Connect();

    while (!Connected) {
        if (d->connectCancelled)
            return cancelled();
        if (!d->connectFailure.isEmpty())
            return giveUp(FailureKind::Unreachable, d->connectFailure);
        if (TimedOut)
            return timedOut();
        host::PumpEvents();
    }

    if (m_TlsMode == 2 && !SecureControlConnection())
        return tlsFailed();

    ArmTimeout();
    while (!GreetingReceived) {
        if (d->connectCancelled)
            return cancelled();
        // A server that turns the session away (421 too many users, a 5xx)
        // says why in its greeting, and usually closes right after it.
        if (ReplySerial != beforeGreeting && ReplyCode >= 400) {
            SetLastError(FailureKind::ServerRefusal, ReplyCode,
                QStringLiteral("The server refused the session in its greeting: ")
                    + GreetingWords(ReplyText));
            return drop();
        }
        // A greeting longer than any reply is held whole never ends the
        // wait: it is refused for its size, not waited out as missing.
        if (d->greetingBytes > ReplyAssembler::MaxReplyBytes) {
            SetLastError(FailureKind::Protocol, 500,
                QStringLiteral("The server's greeting was over %1 bytes; the session is not "
                               "begun on it.")
                    .arg(ReplyAssembler::MaxReplyBytes),
                QStringLiteral("GREETING"));
            return drop();
        }
        if (TimedOut)
            return greetingTimedOut();
        if (!Connected && !d->assembler.HasReply() && !d->deliveryPosted)
            return giveUp(FailureKind::Network,
                QStringLiteral("Connection closed by the server before its greeting"));
        host::PumpEvents();
    }
    // A greeting holding a NUL is no text line (RFC 959): the session is
    // not begun on it.
    if (d->replyHasNul) {
        SetLastError(FailureKind::Protocol, 500,
            QStringLiteral("The server's greeting was refused: it holds a NUL byte."));
        return drop();
    }

    // The login goes out only once the connection is encrypted.
    if (m_TlsMode == 1 && !RequestExplicitTls())
        return tlsFailed();

    if (!SendCommand(QStringLiteral("USER"), user, 331)) {
        if (ReplyCode == 230)
            return loggedIn(); // by USER alone: a PASS now would draw an unawaited reply
        if (d->connectCancelled)
            return cancelled();
        if (d->owedReplies > 0 || !Connected) {
            Connected = false;
            Winsock[0].Close();
            return false; // timed out or closed: the reason is recorded
        }
        // A refused USER (530, 421, any 4xx or 5xx) ends the login with the
        // server's words; a PASS after it would only draw another refusal
        // that hides why. Its text has the form of a refused PASS: the
        // reply, a blank, the user name.
        if (ReplyCode >= 400) {
            SetLastError(FailureKind::Login, ReplyCode, ReplyText + QChar(' ') + user,
                QStringLiteral("USER"));
            return drop();
        }
    }

    // PASS bypasses SendCommand so that the password never reaches
    // CommandSentToServer.
    ArmTimeout();
    const quint32 serial = ReplySerial;
    SendLine(QStringLiteral("PASS ") + password);
    if (!AwaitFinalReply(QStringLiteral("PASS"), serial)) {
        Connected = false;
        Winsock[0].Close();
        return d->connectCancelled ? cancelled() : false;
    }
    if (ReplyCode == 230)
        return loggedIn();
    SetLastError(
        FailureKind::Login, ReplyCode, ReplyText + QChar(' ') + user, QStringLiteral("PASS"));
    Connected = false;
    Winsock[0].Close();
    return false;
}

bool SessionCore::AskFeatures()
{
    if (d->featuresKnown)
        return true;
    ArmTimeout();
    ReplyText.clear();
    const quint32 serial = ReplySerial;
    SendLine(QStringLiteral("FEAT"));
    if (!AwaitFinalReply(QStringLiteral("FEAT"), serial))
        return false;
    d->features.clear();
    if (ReplyCode == 211) {
        // The lines between the first and the last; a server may leave out
        // the blank that should begin each.
        QStringList lines = ReplyText.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
            const QString feature = lines[i].trimmed();
            if (!feature.isEmpty())
                d->features.append(feature);
        }
    }
    d->featuresKnown = true;
    return true;
}

bool SessionCore::HasFeature(const QString &Feature) const
{
    for (const QString &line : d->features) {
        if (line.section(QChar(' '), 0, 0).compare(Feature, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString SessionCore::Features()
{
    BeginOperation();
    if (!RequireSession(QStringLiteral("FEAT")) || !AskFeatures())
        return QString();
    Succeed();
    return d->features.join(QChar('\n'));
}

bool SessionCore::NegotiateUtf8()
{
    if (!AskFeatures())
        return false;
    if (!HasFeature(QStringLiteral("UTF8")))
        return true;
    ArmTimeout();
    const quint32 optsSerial = ReplySerial;
    SendLine(QStringLiteral("OPTS UTF8 ON"));
    if (!AwaitFinalReply(QStringLiteral("OPTS"), optsSerial))
        return false;
    d->utf8InUse = true;
    return true;
}

bool SessionCore::Disconnect()
{
    if (!Connected)
        return true;
    // QUIT is not awaited. A connection the server has closed gets no QUIT.
    if (Winsock[0].State() == host::SocketElement::StateConnected)
        SendLine(QStringLiteral("QUIT"));
    Winsock[0].Close();
    Connected = false;
    return true;
}

} // namespace ferrow
