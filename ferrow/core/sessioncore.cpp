// SPDX-License-Identifier: Apache-2.0
// The core's own part: construction and the wiring of its sockets' and
// timer's events, the properties, the last failure with its kind, and the
// time-out tick.
#include "ferrow/core/sessioncore.h"
#include "ferrow/core/activedataconnection.h"
#include "ferrow/core/passivedataconnection.h"
#include "ferrow/core/sessioncore_p.h"

#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QEvent>
#include <cstdio>
#include <exception>
#include <limits>

namespace ferrow {

// Socket and timer events reach the core through one route: each signal is wrapped in a closure
// and handed to Dispatch, which runs the matching On... handler. Handlers and operations meet in
// shared state such as TimedOut and the last-error fields. A wait starts with ArmTimeout, after
// which OnTimerTick counts towards expiry. A failure is recorded as a kind, a command verb, a code
// and a text, and the guards at the end of the error store refuse work while Connected is false.
SessionCore::SessionCore(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<SessionCorePrivate>(*this))
{
    Timer1.SetInterval(250);
    Timer1.SetEnabled(true);
    connect(&Timer1, &host::Timer::Tick, this, [this] { Dispatch([this] { OnTimerTick(); }); });

    connect(&Winsock, &host::Winsock::Connect, this,
        [this](int index) { Dispatch([this, index] { OnSocketConnect(index); }); });
    connect(&Winsock, &host::Winsock::DataArrival, this, [this](int index, qint32 bytes) {
        Dispatch([this, index, bytes] { OnSocketDataArrival(index, bytes); });
    });
    connect(&Winsock, &host::Winsock::SendComplete, this,
        [this](int index) { Dispatch([this, index] { OnSocketSendComplete(index); }); });
    connect(&Winsock, &host::Winsock::ConnectionRequest, this, [this](int index, qint32 id) {
        Dispatch([this, index, id] { OnSocketConnectionRequest(index, id); });
    });
    connect(&Winsock, &host::Winsock::Close, this,
        [this](int index) { Dispatch([this, index] { OnSocketClose(index); }); });
    connect(&Winsock, &host::Winsock::Encrypted, this,
        [this](int index) { Dispatch([this, index] { OnSocketEncrypted(index); }); });
    connect(&Winsock, &host::Winsock::SessionTicketReceived, this,
        [this](int index) { Dispatch([this, index] { OnSessionTicket(index); }); });
    connect(&Winsock, &host::Winsock::Error, this,
        [this](int index, qint16 number, QString &description, qint32 scode, const QString &source,
            const QString &helpFile, qint32 helpContext, bool &cancelDisplay) {
            // Captures by reference because the handler may write to description and
            // cancelDisplay, which belong to the emitter. A Dispatcher must therefore run this
            // closure before it returns and not queue it.
            Dispatch([&] {
                OnSocketError(index, number, description, scode, source, helpFile, helpContext,
                    cancelDisplay);
            });
        });
}

// Defaulted here, where SessionCorePrivate is a complete type, as the unique_ptr holding it needs.
SessionCore::~SessionCore() = default;

// Both data connections exist for the core's whole life; data only points at one of them, the
// active one at first, and owns nothing.
SessionCorePrivate::SessionCorePrivate(SessionCore &e)
    : activeData(std::make_unique<ActiveDataConnection>(DataLinkContext(e)))
    , passiveData(std::make_unique<PassiveDataConnection>(DataLinkContext(e)))
    , data(activeData.get())
{ }

SessionCorePrivate::~SessionCorePrivate() = default;

// ---- properties ----

void SessionCore::SetRemoteHost(const QString &value)
{
    m_RemoteHost = value;
}

void SessionCore::SetRemotePort(qint32 value)
{
    m_RemotePort = value;
}

void SessionCore::SetUserName(const QVariant &value)
{
    m_UserName = value;
}

void SessionCore::SetPassword(const QVariant &value)
{
    m_Password = value;
}

// Counts timer ticks of 250 ms, not milliseconds: Session turns 15000 ms into 60. A wait already
// armed keeps its old limit.
void SessionCore::SetTimeOut(qint16 value)
{
    m_TimeOut = value;
}

void SessionCore::SetUtf8Names(qint16 value)
{
    m_Utf8Names = value;
}

void SessionCore::SetPassiveMode(bool value)
{
    m_PassiveMode = value;
}

void SessionCore::SetReuseTransferType(bool value)
{
    m_ReuseTransferType = value;
}

void SessionCore::SetResumeTransfers(bool value)
{
    m_ResumeTransfers = value;
}

void SessionCore::SetTlsMode(qint16 value)
{
    m_TlsMode = value;
}

void SessionCore::SetTrustedCertificates(const QString &value)
{
    m_TrustedCertificates = value;
}

void SessionCore::SetIgnoreCertificateErrors(bool value)
{
    m_IgnoreCertificateErrors = value;
}

void SessionCore::SetRateLimit(qint64 value)
{
    // A negative rate becomes 0, which means no limit.
    m_RateLimit = qMax<qint64>(value, 0);
}

// An installed Dispatcher takes over completely, exceptions included. Without one, both exception
// types caught here end at stderr, so they do not unwind into the signal's emitter.
void SessionCore::Dispatch(const std::function<void()> &Handler)
{
    if (Dispatcher) {
        Dispatcher(Handler);
        return;
    }
    try {
        Handler();
    } catch (const host::RuntimeError &error) {
        std::fprintf(stderr, "ferrow: run-time error %d: %s\n", error.number(),
            qPrintable(error.description()));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "ferrow: %s\n", error.what());
    }
}

void SessionCore::Terminate()
{
    if (Winsock[0].State() > 1)
        Winsock[0].Close();
    // Index 0 is the control socket, so a DataSocketCount of 0 means there is no data socket to
    // close.
    if (DataSocketCount != 0 && Winsock.IsLoaded(DataSocketCount))
        Winsock[DataSocketCount].Close();
}

// ---- last-error store ----

void SessionCore::ClearLastError()
{
    m_lastErrorKind = FailureKind::None;
    m_lastErrorCommand.clear();
    // The sink is told of the clearing too, as code "0" with an empty text.
    SaveLastError(QStringLiteral("0"), QString());
}

// Replaces code and text only; the kind and command stay as NoteFailure left them.
void SessionCore::SaveLastError(const QString &Code, const QString &Text)
{
    m_lastCode = Code;
    m_lastText = Text;
    if (LastErrorSink)
        LastErrorSink(Code, Text);
}

namespace {

// "TYPE A" -> "TYPE", "noop" -> "NOOP": the verb a command line starts with.
QString CommandVerb(const QString &line)
{
    // Dropping the arguments also keeps a PASS line's password out of the stored command.
    return line.simplified().section(QChar(' '), 0, 0).toUpper();
}

} // namespace

void SessionCore::NoteFailure(FailureKind Kind, const QString &Command)
{
    m_lastErrorKind = Kind;
    m_lastErrorCommand = CommandVerb(Command);
}

// Resets kind and command but leaves the last code and text readable, and does not call the sink.
void SessionCore::BeginOperation()
{
    NoteFailure(FailureKind::None);
}

// Returns true so that an operation can end with it, dropping a kind noted by a step that failed
// on the way.
bool SessionCore::Succeed()
{
    BeginOperation();
    return true;
}

FailureKind SessionCore::RefusalKind(const QString &Command)
{
    const QString verb = CommandVerb(Command);
    return verb == QLatin1String("USER") || verb == QLatin1String("PASS")
        ? FailureKind::Login
        : FailureKind::ServerRefusal;
}

void SessionCore::SetLastError(
    FailureKind Kind, qint16 Code, const QString &Text, const QString &Command)
{
    // Noted before saving, so a sink that asks for the kind or command gets those of this failure.
    NoteFailure(Kind, Command);
    SaveLastError(QString::number(Code), Text);
}

qint16 SessionCore::GetLastErrorKind()
{
    return qint16(m_lastErrorKind);
}

QString SessionCore::GetLastErrorCommand()
{
    return m_lastErrorCommand;
}

// Operation is a word for the message: "rename" gives "Could not rename file. Not Connected." No
// command is passed on, unlike in RequireSession.
bool SessionCore::RequireConnection(const QString &Operation)
{
    if (Connected)
        return true;
    SetLastError(FailureKind::Network, 500,
        QStringLiteral("Could not ") + Operation + QStringLiteral(" file. Not Connected."));
    return false;
}

bool SessionCore::RequireSession(const QString &Command)
{
    if (Connected)
        return true;
    SetLastError(
        FailureKind::Network, 500, Command + QStringLiteral(" not sent: Not Connected."), Command);
    return false;
}

// ---- time-out tick ----

void SessionCore::ArmTimeout()
{
    // Working on a copy of the limit, and enabling the timer again below, lets each wait start
    // afresh after an earlier one expired.
    TimeoutTicks = m_TimeOut;
    TickCount = 0;
    TimedOut = false;
    Timer1.SetEnabled(true);
}

QString SessionCore::TimeOutText() const
{
    // Ticks of 250 ms.
    return QString::number(qMax<qint16>(m_TimeOut, 0) / 4.0) + QStringLiteral(" s");
}

void SessionCore::OnTimerTick()
{
    // The count saturates instead of wrapping; a saturated count expires the
    // wait, so even the largest TimeOut ends.
    constexpr qint16 MaxTicks = std::numeric_limits<qint16>::max();
    if (TickCount < MaxTicks)
        ++TickCount;
    // The limit must be exceeded, not just reached: with 60 ticks the 61st expires the wait, and
    // with 0 or less the first does. A limit of 32767 could never be exceeded, hence the second
    // test.
    if (TickCount > TimeoutTicks || TickCount == MaxTicks) {
        // Stays set until the next ArmTimeout, so the waiting code can still see it after the
        // timer has stopped.
        TimedOut = true;
        Timer1.SetEnabled(false);
        TickCount = 0;
    }
}

} // namespace ferrow
