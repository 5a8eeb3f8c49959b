// The engine's own part: construction and the wiring of its controls'
// events, the properties, persistence, the last-error store with the kind
// of each failure, the time-out tick and the control's picture.
#include "ferrow/engine.h"
#include "ferrow/activedataconnection.h"
#include "ferrow/engine_p.h"
#include "ferrow/passivedataconnection.h"

#include "host/propertybag.h"
#include "host/protect.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/settingsstore.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <limits>

namespace ferrow {

namespace {

// The last-error store is shared by every instance of every host of the user.
const QString LastErrorApplication = QStringLiteral("Engine");
// The section name is a string of one NUL character, which has length 1 and so differs from an
// empty string. The save and both getters take the name from here; a change on one side alone
// would make the stored error unreadable.
QString LastErrorSection()
{
    return QString(QChar(0));
}
const QString LastErrorCodeKey = QStringLiteral("LastErrorCode");
const QString LastErrorTextKey = QStringLiteral("LastErrorStr");

// Connection defaults are per-user settings so that a site can point new
// placements at its own server and placeholder password.
const QString DefaultsApplication = QStringLiteral("Ferrow");
const QString DefaultsSection = QStringLiteral("Defaults");

// Looked up in the settings on each call and not cached, so a changed per-user default reaches the
// next InitProperties, ReadProperties or WriteProperties of a running host.
QString DefaultRemoteHost()
{
    return host::SettingsStore::Get(DefaultsApplication, DefaultsSection,
        QStringLiteral("RemoteHost"), QStringLiteral("localhost"));
}

QString DefaultPassword()
{
    return host::SettingsStore::Get(DefaultsApplication, DefaultsSection,
        QStringLiteral("Password"), QStringLiteral("guest@example.com"));
}

// The standard port of an FTP control connection. Choosing a TlsMode does not change it, so a host
// that wants implicit TLS on another port sets RemotePort itself.
constexpr qint32 DefaultRemotePort = 21;
constexpr qint32 DefaultLastErrorCode = 0;
// Default of the design-time property LastErrorDesc. It is unrelated to the text in the last-error
// store, which GetLastErrorString reads.
const QString DefaultLastErrorDesc = QStringLiteral("none");
const QString DefaultUserName = QStringLiteral("anonymous");
// Counted in timer ticks, not seconds: 60 ticks of 250 ms are 15 s.
constexpr qint16 DefaultTimeOut = 60;
constexpr qint16 DefaultUtf8Names = 0;
constexpr bool DefaultPassiveMode = false;
constexpr bool DefaultReuseTransferType = false;
constexpr bool DefaultResumeTransfers = false;
constexpr qint16 DefaultTlsMode = 0;
const QString DefaultTrustedCertificates;
constexpr bool DefaultIgnoreCertificateErrors = false;

// The control's picture: a small server cabinet with a transfer arrow,
// drawn on the window-background colour.
void PaintIcon(QPainter &p, const QRect &area)
{
    // All coordinates are fixed offsets for a 32 by 32 area and nothing scales. The cabinet spans
    // x 4 to 20 and y 3 to 29, which leaves the right side to the arrow.
    const QRectF box(area.x() + 4, area.y() + 3, 16, 26);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(40, 60, 90), 1.2));
    p.setBrush(QColor(170, 190, 215));
    p.drawRoundedRect(box, 2, 2);
    p.setPen(QPen(QColor(40, 60, 90), 1));
    for (int i = 0; i < 3; ++i) {
        // Gives slots at 8, 15 and 22 below the top of the area, inside the cabinet's 3 to 29.
        const qreal y = box.top() + 5 + i * 7;
        p.drawLine(QPointF(box.left() + 3, y), QPointF(box.right() - 3, y));
    }
    p.setBrush(QColor(60, 170, 90));
    p.drawEllipse(QPointF(box.right() - 4, box.bottom() - 4), 1.5, 1.5);

    QPainterPath arrow;
    // Runs clockwise from the shaft's upper left corner. The shaft is 6 high (13 to 19), the head
    // 14 high (9 to 23), and the tip at y 16 lies on the middle line of the 32-pixel area.
    arrow.moveTo(area.x() + 21, area.y() + 13);
    arrow.lineTo(area.x() + 26, area.y() + 13);
    arrow.lineTo(area.x() + 26, area.y() + 9);
    arrow.lineTo(area.x() + 31, area.y() + 16);
    arrow.lineTo(area.x() + 26, area.y() + 23);
    arrow.lineTo(area.x() + 26, area.y() + 19);
    arrow.lineTo(area.x() + 21, area.y() + 19);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(150, 80, 20), 1));
    p.setBrush(QColor(240, 160, 40));
    p.drawPath(arrow);
}

} // namespace

// Members are built in the order engine.h declares them, so EnginePrivate receives a reference to
// an engine whose Winsock and Timer1 do not exist yet. Its constructor, and those it calls, may
// keep the reference but must not use these controls.
engine::engine(QWidget *parent)
    : host::Control(parent)
    , d(std::make_unique<EnginePrivate>(*this))
{
    setFixedSize(sizeHint());
    // paintEvent fills the background itself, so Qt need not do it first.
    setAutoFillBackground(false);

    // The length of one tick. TimeOut is counted in it and TimeOutText divides by 4 because of it,
    // so a new interval means changing both.
    Timer1.SetInterval(250);
    // The timer runs before any wait is armed. TimeoutTicks is still 0 then, so a first tick sets
    // TimedOut and stops the timer; a wait must therefore start with ArmTimeout, which clears the
    // flag.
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
            // Captures by reference so that OnSocketError can change the emitter's own description
            // and cancelDisplay. This holds only as long as Dispatch runs the callable before it
            // returns; the other handlers capture their arguments by value.
            Dispatch([&] {
                OnSocketError(index, number, description, scode, source, helpFile, helpContext,
                    cancelDisplay);
            });
        });
}

// Defaulted here and not in the header, because unique_ptr needs the complete EnginePrivate to
// delete it and engine.h only declares that type.
engine::~engine() = default;

// Both strategies are created up front and live as long as the engine. The data pointer owns
// nothing and starts at the active one, which agrees with the default PassiveMode of false;
// activeData must be initialised before it.
EnginePrivate::EnginePrivate(engine &e)
    : activeData(std::make_unique<ActiveDataConnection>(DataLinkContext(e)))
    , passiveData(std::make_unique<PassiveDataConnection>(DataLinkContext(e)))
    , data(activeData.get())
{ }

EnginePrivate::~EnginePrivate() = default;

// ---- properties ----

template<typename T>
void engine::SetProperty(T &Store, const T &Value, const char *Name, SetAt When)
{
    // Checked before the store is touched, so a refused assignment leaves the old value and tells
    // the container nothing.
    if (When == SetAt::DesignTime && AmbientUserMode())
        throw host::RuntimeError(
            host::ErrCannotSetAtRunTime, QStringLiteral("Can't set the property at run time"));
    // There is no comparison with the old value: assigning the same value again also notifies the
    // container.
    Store = Value;
    PropertyChanged(QLatin1String(Name));
}

void engine::SetRemoteHost(const QString &value)
{
    SetProperty(m_RemoteHost, value, "RemoteHost");
}

void engine::SetRemotePort(qint32 value)
{
    SetProperty(m_RemotePort, value, "RemotePort");
}

// Changes the design-time property alone. The last-error store and the recorded failure kind stay
// as they are.
void engine::SetLastErrorCode(qint32 value)
{
    SetProperty(m_LastErrorCode, value, "LastErrorCode", SetAt::DesignTime);
}

void engine::SetLastErrorDesc(const QString &value)
{
    SetProperty(m_LastErrorDesc, value, "LastErrorDesc", SetAt::DesignTime);
}

void engine::SetUserName(const QVariant &value)
{
    SetProperty(m_UserName, value, "UserName");
}

void engine::SetPassword(const QVariant &value)
{
    SetProperty(m_Password, value, "Password");
}

// A wait already running keeps the limit that ArmTimeout copied; the new value counts from the
// next arming. TimeOutText, however, reads the property and shows the new value at once.
void engine::SetTimeOut(qint16 value)
{
    SetProperty(m_TimeOut, value, "TimeOut");
}

void engine::SetUtf8Names(qint16 value)
{
    SetProperty(m_Utf8Names, value, "Utf8Names");
}

void engine::SetPassiveMode(bool value)
{
    SetProperty(m_PassiveMode, value, "PassiveMode");
}

void engine::SetReuseTransferType(bool value)
{
    SetProperty(m_ReuseTransferType, value, "ReuseTransferType");
}

void engine::SetResumeTransfers(bool value)
{
    SetProperty(m_ResumeTransfers, value, "ResumeTransfers");
}

// Stores any number without a range check and leaves RemotePort alone. An unsupported mode comes
// to light at Connect, not here.
void engine::SetTlsMode(qint16 value)
{
    SetProperty(m_TlsMode, value, "TlsMode");
}

void engine::SetTrustedCertificates(const QString &value)
{
    SetProperty(m_TrustedCertificates, value, "TrustedCertificates");
}

void engine::SetIgnoreCertificateErrors(bool value)
{
    SetProperty(m_IgnoreCertificateErrors, value, "IgnoreCertificateErrors");
}

// ---- persistence ----

void engine::InitProperties()
{
    // Fields are assigned directly, not through the setters: nothing here notifies the container,
    // and LastErrorCode and LastErrorDesc can be filled even while the host runs.
    m_RemoteHost = DefaultRemoteHost();
    m_RemotePort = DefaultRemotePort;
    m_LastErrorCode = DefaultLastErrorCode;
    m_LastErrorDesc = DefaultLastErrorDesc;
    m_UserName = DefaultUserName;
    m_Password = DefaultPassword();
    m_TimeOut = DefaultTimeOut;
    m_Utf8Names = DefaultUtf8Names;
    m_PassiveMode = DefaultPassiveMode;
    m_ReuseTransferType = DefaultReuseTransferType;
    m_ResumeTransfers = DefaultResumeTransfers;
    m_TlsMode = DefaultTlsMode;
    m_TrustedCertificates = DefaultTrustedCertificates;
    m_IgnoreCertificateErrors = DefaultIgnoreCertificateErrors;
}

void engine::ReadProperties(host::PropertyBag &bag)
{
    // Fetched once because it serves twice, as the default for a missing entry and as the fallback
    // when unprotecting fails.
    const QString defaultPassword = DefaultPassword();
    m_RemoteHost = bag.ReadProperty(QStringLiteral("RemoteHost"), DefaultRemoteHost()).toString();
    m_RemotePort
        = host::VariantToInt32(bag.ReadProperty(QStringLiteral("RemotePort"), DefaultRemotePort));
    // The setter would raise error 382 when a form loads in a running host, so the field is
    // written directly.
    m_LastErrorCode = host::VariantToInt32(
        bag.ReadProperty(QStringLiteral("LastErrorCode"), DefaultLastErrorCode));
    m_LastErrorDesc
        = bag.ReadProperty(QStringLiteral("LastErrorDesc"), DefaultLastErrorDesc).toString();
    m_UserName = bag.ReadProperty(QStringLiteral("UserName"), DefaultUserName);

    const QVariant stored = bag.ReadProperty(QStringLiteral("Password"), defaultPassword);
    // Kept as read unless the test below finds a protected string. A plain string, an empty
    // variant or a value of another type thus passes through unchanged.
    m_Password = stored;
    if (stored.typeId() == QMetaType::QString && host::IsProtected(stored.toString())) {
        try {
            // Undoes what WriteProperties did with Protect. Only host::RuntimeError is handled
            // below; an exception of another type leaves ReadProperties with the later properties
            // unread.
            m_Password = host::Unprotect(stored.toString());
        } catch (const host::RuntimeError &error) {
            // A value tampered with, or protected for another user: the form
            // still loads, with the default password, and the host is told.
            m_Password = defaultPassword;
            // A control without a container has nobody to tell, so the fallback password is then
            // used silently.
            if (container())
                container()->ReportError(this, error);
        }
    }

    m_TimeOut = host::VariantToInt16(bag.ReadProperty(QStringLiteral("TimeOut"), DefaultTimeOut));
    m_Utf8Names
        = host::VariantToInt16(bag.ReadProperty(QStringLiteral("Utf8Names"), DefaultUtf8Names));
    m_PassiveMode = bag.ReadProperty(QStringLiteral("PassiveMode"), DefaultPassiveMode).toBool();
    m_ReuseTransferType
        = bag.ReadProperty(QStringLiteral("ReuseTransferType"), DefaultReuseTransferType).toBool();
    m_ResumeTransfers
        = bag.ReadProperty(QStringLiteral("ResumeTransfers"), DefaultResumeTransfers).toBool();
    m_TlsMode = host::VariantToInt16(bag.ReadProperty(QStringLiteral("TlsMode"), DefaultTlsMode));
    m_TrustedCertificates
        = bag.ReadProperty(QStringLiteral("TrustedCertificates"), DefaultTrustedCertificates)
              .toString();
    m_IgnoreCertificateErrors = bag.ReadProperty(QStringLiteral("IgnoreCertificateErrors"),
                                       DefaultIgnoreCertificateErrors)
                                    .toBool();
}

// Names and defaults must match those in ReadProperties. A key renamed on one side would make
// loading fall back to the default without any error.
void engine::WriteProperties(host::PropertyBag &bag)
{
    const QString defaultPassword = DefaultPassword();
    bag.WriteProperty(QStringLiteral("RemoteHost"), m_RemoteHost, DefaultRemoteHost());
    bag.WriteProperty(QStringLiteral("RemotePort"), m_RemotePort, DefaultRemotePort);
    bag.WriteProperty(QStringLiteral("LastErrorCode"), m_LastErrorCode, DefaultLastErrorCode);
    bag.WriteProperty(QStringLiteral("LastErrorDesc"), m_LastErrorDesc, DefaultLastErrorDesc);
    bag.WriteProperty(QStringLiteral("UserName"), m_UserName, DefaultUserName);
    // An empty variant holds no secret; anything else is stored only protected.
    const QVariant password
        = m_Password.isNull() ? m_Password : QVariant(host::Protect(m_Password.toString()));
    // A variant that holds a string, even an empty one, is not null and so has gone through
    // Protect; only a null variant is passed on as it is.
    bag.WriteProperty(QStringLiteral("Password"), password, defaultPassword);
    bag.WriteProperty(QStringLiteral("TimeOut"), m_TimeOut, DefaultTimeOut);
    bag.WriteProperty(QStringLiteral("Utf8Names"), m_Utf8Names, DefaultUtf8Names);
    bag.WriteProperty(QStringLiteral("PassiveMode"), m_PassiveMode, DefaultPassiveMode);
    bag.WriteProperty(
        QStringLiteral("ReuseTransferType"), m_ReuseTransferType, DefaultReuseTransferType);
    bag.WriteProperty(QStringLiteral("ResumeTransfers"), m_ResumeTransfers, DefaultResumeTransfers);
    bag.WriteProperty(QStringLiteral("TlsMode"), m_TlsMode, DefaultTlsMode);
    bag.WriteProperty(
        QStringLiteral("TrustedCertificates"), m_TrustedCertificates, DefaultTrustedCertificates);
    bag.WriteProperty(QStringLiteral("IgnoreCertificateErrors"), m_IgnoreCertificateErrors,
        DefaultIgnoreCertificateErrors);
}

// Closes the sockets directly: no QUIT is sent and no reply awaited.
void engine::Terminate()
{
    if (Winsock[0].State() > 1)
        Winsock[0].Close();
    // A count of 0 stands for no data socket, and using it as an index would hit element 0,
    // handled just above. IsLoaded keeps an element that was already released from being
    // addressed.
    if (DataSocketCount != 0 && Winsock.IsLoaded(DataSocketCount))
        Winsock[DataSocketCount].Close();
}

// ---- last-error store ----

void engine::ClearLastError()
{
    // Kind and command belong to this control, while code and text lie in the shared store.
    // Another instance can therefore replace the latter without changing what GetLastErrorKind
    // returns here.
    m_lastErrorKind = FailureKind::None;
    m_lastErrorCommand.clear();
    SaveLastError(QStringLiteral("0"), QString());
}

void engine::SaveLastError(const QString &Code, const QString &Text)
{
    // Code and text in one write of the store: a failure costs one sync.
    host::SettingsStore::Save(LastErrorApplication, LastErrorSection(),
        {{LastErrorCodeKey, Code}, {LastErrorTextKey, Text}});
}

namespace {

// "TYPE A" -> "TYPE", "noop" -> "NOOP": the verb a command line starts with.
QString CommandVerb(const QString &line)
{
    // Trimming and collapsing white space first keeps a leading blank from yielding an empty verb:
    // "  retr  a.txt" gives "RETR". An empty line gives an empty verb.
    return line.simplified().section(QChar(' '), 0, 0).toUpper();
}

} // namespace

void engine::NoteFailure(FailureKind Kind, const QString &Command)
{
    // Leaves the store alone, so callers that also want code and text recorded use SetLastError.
    m_lastErrorKind = Kind;
    m_lastErrorCommand = CommandVerb(Command);
}

// Resets kind and command only. The code and text of an earlier failure stay readable in the
// store, so a kind of 0 can stand beside an old text.
void engine::BeginOperation()
{
    NoteFailure(FailureKind::None);
}

// Returns true so that a method can end with it as its result.
bool engine::Succeed()
{
    BeginOperation();
    return true;
}

FailureKind engine::RefusalKind(const QString &Command)
{
    // CommandVerb returns upper case, so the exact comparisons also match "pass secret" (Login);
    // "CWD docs" gives ServerRefusal.
    const QString verb = CommandVerb(Command);
    return verb == QLatin1String("USER") || verb == QLatin1String("PASS")
        ? FailureKind::Login
        : FailureKind::ServerRefusal;
}

void engine::SetLastError(
    FailureKind Kind, qint16 Code, const QString &Text, const QString &Command)
{
    NoteFailure(Kind, Command);
    SaveLastError(QString::number(Code), Text);
}

QString engine::GetLastErrorCode()
{
    // Reads the store anew on each call, so the result may come from another instance or host of
    // the same user.
    return host::SettingsStore::Get(LastErrorApplication, LastErrorSection(), LastErrorCodeKey);
}

QString engine::GetLastErrorString()
{
    return host::SettingsStore::Get(LastErrorApplication, LastErrorSection(), LastErrorTextKey);
}

qint16 engine::GetLastErrorKind()
{
    // Hosts receive the bare number, so the values of FailureKind are part of the public interface
    // and must not be renumbered.
    return qint16(m_lastErrorKind);
}

QString engine::GetLastErrorCommand()
{
    return m_lastErrorCommand;
}

bool engine::RequireConnection(const QString &Operation)
{
    if (Connected)
        return true;
    // Operation is put into the sentence as given: "get" yields "Could not get file. Not
    // Connected." No command is passed, so GetLastErrorCommand is empty afterwards.
    SetLastError(FailureKind::Network, 500,
        QStringLiteral("Could not ") + Operation + QStringLiteral(" file. Not Connected."));
    return false;
}

bool engine::RequireSession(const QString &Command)
{
    if (Connected)
        return true;
    // Unlike RequireConnection this ties the failure to a command: "MKD" yields "MKD not sent: Not
    // Connected." and GetLastErrorCommand returns "MKD".
    SetLastError(
        FailureKind::Network, 500, Command + QStringLiteral(" not sent: Not Connected."), Command);
    return false;
}

// ---- time-out tick ----

void engine::ArmTimeout()
{
    // Works on a copy, so setting TimeOut during a wait does not move that wait's limit.
    TimeoutTicks = m_TimeOut;
    TickCount = 0;
    TimedOut = false;
    // Needed for each wait, because OnTimerTick switches the timer off when a wait expires.
    Timer1.SetEnabled(true);
}

// 60 ticks give "15 s" and 10 give "2.5 s"; a negative TimeOut is shown as "0 s".
QString engine::TimeOutText() const
{
    // Ticks of 250 ms.
    return QString::number(qMax<qint16>(m_TimeOut, 0) / 4.0) + QStringLiteral(" s");
}

void engine::OnTimerTick()
{
    // The count saturates instead of wrapping; a saturated count expires the
    // wait, so even the largest TimeOut ends.
    constexpr qint16 MaxTicks = std::numeric_limits<qint16>::max();
    if (TickCount < MaxTicks)
        ++TickCount;
    // The limit must be exceeded, not just reached: with 60 ticks the wait expires on tick 61, and
    // with 0 or a negative limit on the first. A limit of 32767 can never be exceeded by a qint16,
    // which is why the second test is there.
    if (TickCount > TimeoutTicks || TickCount == MaxTicks) {
        TimedOut = true;
        // Stops further ticks, while TimedOut stays set for the waiting loop to see until the next
        // ArmTimeout.
        Timer1.SetEnabled(false);
        TickCount = 0;
    }
}

// ---- surface ----

QSize engine::sizeHint() const
{
    // Must agree with the fixed coordinates in PaintIcon; the constructor also takes the control's
    // fixed size from here.
    return QSize(32, 32);
}

void engine::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Has to come before the icon, which leaves much of the area unpainted.
    p.fillRect(rect(), palette().color(QPalette::Window));
    PaintIcon(p, rect());
}

} // namespace ferrow
