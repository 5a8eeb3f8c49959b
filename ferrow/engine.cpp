// SPDX-License-Identifier: Apache-2.0
// The engine control as a face: its properties, persistence and events,
// forwarded to the core beneath; the per-user last-error store, which is the
// control's alone; one call at a time, and a deletion asked for during a call
// deferred until the call has returned.
#include "ferrow/engine.h"
#include "ferrow/core/sessioncore.h"

#include "host/propertybag.h"
#include "host/protect.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/settingsstore.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <vector>

namespace ferrow {

namespace {

// The last-error store is shared by every instance of every host of the user.
const QString LastErrorApplication = QStringLiteral("Engine");
// The name is one NUL character, so the string has length one and is not empty. The sink set in
// the constructor, GetLastErrorCode and GetLastErrorString all take the section from here; if one
// of them used another name, it would no longer see what the others write or read.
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

// Looked up in the settings store at each call, not cached, so a changed setting reaches the next
// InitProperties, ReadProperties or WriteProperties without a restart.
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

// InitProperties assigns these constants, and ReadProperties and WriteProperties pass them as the
// defaults of the same properties. Keep all three on one constant, or a new control and a loaded
// one start from different values.
constexpr qint32 DefaultRemotePort = 21;
constexpr qint32 DefaultLastErrorCode = 0;
const QString DefaultLastErrorDesc = QStringLiteral("none");
const QString DefaultUserName = QStringLiteral("anonymous");
constexpr qint16 DefaultTimeOut = 60;
constexpr qint16 DefaultUtf8Names = 0;
constexpr bool DefaultPassiveMode = false;
constexpr bool DefaultReuseTransferType = false;
constexpr bool DefaultResumeTransfers = false;
constexpr qint16 DefaultTlsMode = 0;
const QString DefaultTrustedCertificates;
constexpr bool DefaultIgnoreCertificateErrors = false;
constexpr qint64 DefaultRateLimit = 0;

// The control's picture: a small server cabinet with a transfer arrow,
// drawn on the window-background colour.
void PaintIcon(QPainter &p, const QRect &area)
{
    // All offsets assume a 32 by 32 area and nothing scales. The cabinet covers x 4 to 20 and y 3
    // to 29, which leaves the columns from 21 on for the arrow.
    const QRectF box(area.x() + 4, area.y() + 3, 16, 26);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(40, 60, 90), 1.2));
    p.setBrush(QColor(170, 190, 215));
    p.drawRoundedRect(box, 2, 2);
    p.setPen(QPen(QColor(40, 60, 90), 1));
    // Three shelf lines, 7 apart: i = 0, 1, 2 gives 5, 12 and 19 below the cabinet's top, so y 8,
    // 15 and 22 within the area.
    for (int i = 0; i < 3; ++i) {
        const qreal y = box.top() + 5 + i * 7;
        p.drawLine(QPointF(box.left() + 3, y), QPointF(box.right() - 3, y));
    }
    p.setBrush(QColor(60, 170, 90));
    p.drawEllipse(QPointF(box.right() - 4, box.bottom() - 4), 1.5, 1.5);

    // The outline is symmetric about y 16: the shaft runs from 13 to 19, the head widens to 9 and
    // 23, and the tip is at x 31. closeSubpath draws the shaft's back edge, from the last point to
    // the first.
    QPainterPath arrow;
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

// State behind the control. The connection properties live in the core, not here; what is kept
// beside it is the bookkeeping of the running call, which BeginCall opens, the event handlers and
// Disconnect add to, and EndCall clears.
struct EnginePrivate
{
    // Held by value, so the core lives exactly as long as this private part and its address, which
    // the constructor's connections use, does not change.
    SessionCore core;
    // Design-time values only.
    qint32 LastErrorCode = 0;
    QString LastErrorDesc;
    // The method that runs (null: none): a second call is refused meanwhile.
    QString busyWith;
    // Objects whose deletion was asked for while the call ran (this control,
    // or a window that owns it): deleted once it has returned.
    bool deleteSelf = false;
    bool disconnectAfter = false; // Disconnect was asked during the call
    std::vector<QPointer<QObject>> deferred;
    // Guarded pointers, because an ancestor may be destroyed before the call ends; EndCall and the
    // destructor skip those that have become null.
    std::vector<QPointer<QObject>> watched; // ancestors filtered during a call
};

// Only wires the core to the control and fixes the size. The connection properties get their
// defaults or stored values later, from InitProperties or ReadProperties.
engine::engine(QWidget *parent)
    : host::Control(parent)
    , d(std::make_unique<EnginePrivate>())
{
    // Holds the control at the 32 by 32 pixels that PaintIcon's fixed offsets are made for.
    setFixedSize(sizeHint());
    setAutoFillBackground(false);

    SessionCore &c = d->core;
    c.Dispatcher = [this](const std::function<void()> &handler) { Dispatch(handler); };
    // Captures nothing, since the record is not kept per control: a failure here replaces the one
    // that another instance left under the same two keys.
    c.LastErrorSink = [](const QString &Code, const QString &Text) {
        // Code and text in one write of the store: a failure costs one sync.
        host::SettingsStore::Save(LastErrorApplication, LastErrorSection(),
            {{LastErrorCodeKey, Code}, {LastErrorTextKey, Text}});
    };
    // The core's events are the control's, raised with the same arguments
    // (the handlers may change the by-reference ones).
    connect(&c, &SessionCore::ReceiveProgress, this, [this](qint32 BytesToGet, qint32 &BytesGot) {
        emit ReceiveProgress(BytesToGet, BytesGot);
    });
    // The arguments are references to the core's variables, for instance the locals sent and total
    // in PutFile. The connection has to stay direct: a queued one would let the core go on before
    // a handler could change them. The core's 64-bit Progress is not forwarded here; PutFile
    // passes the counts of this event through SaturateToInt32 first.
    connect(&c, &SessionCore::SendProgress, this, [this](qint32 &BytesSent, qint32 &BytesTotal) {
        emit SendProgress(BytesSent, BytesTotal);
    });
    connect(&c, &SessionCore::ServerResponse, this,
        [this](QString &Response) { emit ServerResponse(Response); });
    connect(&c, &SessionCore::CommandSentToServer, this,
        [this](QString &CommandSent) { emit CommandSentToServer(CommandSent); });
    connect(&c, &SessionCore::WireLine, this,
        [this](QString &Line, bool &Sent) { emit WireLine(Line, Sent); });
}

// The list still has entries here only if the control is destroyed while a call runs; EndCall
// empties it otherwise.
engine::~engine()
{
    for (const QPointer<QObject> &w : d->watched) {
        if (w)
            w->removeEventFilter(this);
    }
}

// Const, yet gives a mutable core: the constness of the control does not pass through the pointer
// d. This lets the const property getters share the accessor with the methods that change the
// core.
SessionCore &engine::core() const
{
    return d->core;
}

// ---- one call at a time ----

// Ends the call however its body is left (a run-time error included).
struct engine::CallScope
{
    engine *e;
    // Create the scope only after BeginCall has returned true. In a refused call it would end the
    // outer call that is still running and clear its busyWith. The method's return value is
    // computed before this destructor runs, so the work in EndCall does not alter it.
    ~CallScope() { e->EndCall(); }
};

// Claims the control for one method, or refuses. After true the caller must put a CallScope in
// place at once, since nothing else calls EndCall. A PutFile made from a handler of a running
// GetFile returns false and records "PutFile not started: the engine is busy with GetFile."
bool engine::BeginCall(const QString &Method)
{
    SessionCore &c = core();
    if (!d->busyWith.isEmpty()) {
        // A handler of the running call called in again: answering it would
        // put a second command on the wire while the first waits for its
        // reply, so it is refused before anything is sent.
        c.SetLastError(FailureKind::InvalidArgument, 500,
            Method + QStringLiteral(" not started: the engine is busy with ") + d->busyWith
                + QStringLiteral("."));
        return false;
    }
    // From here until EndCall this name is the busy flag: BeginCall, Disconnect, event and
    // eventFilter all test whether it is empty, so Method must not be an empty string.
    d->busyWith = Method;
    d->deleteSelf = false;
    c.BeginCall();
    // A window that owns the control and is closed with WA_DeleteOnClose (or
    // deleted later) during the call waits for the call too.
    for (QObject *o = parent(); o; o = o->parent()) {
        // A deferred deletion of an ancestor is delivered to that ancestor, not to this control,
        // and would destroy the control as its child in the middle of the call. Hence a filter on
        // each level up to the top.
        o->installEventFilter(this);
        // Remembered rather than walked again in EndCall, because the parent chain may have
        // changed during the call.
        d->watched.emplace_back(o);
    }
    return true;
}

// Undoes BeginCall, then carries out what was put off. The busy flag has to be cleared before the
// deletions are requested again: while it is set, event and eventFilter hold every deferred
// deletion back.
void engine::EndCall()
{
    core().EndCall();
    d->busyWith.clear();
    for (const QPointer<QObject> &w : d->watched) {
        if (w)
            w->removeEventFilter(this);
    }
    d->watched.clear();
    std::vector<QPointer<QObject>> deferred;
    // Swapped into a local list, so the member is already empty for the next call before the first
    // deletion is requested.
    deferred.swap(d->deferred);
    for (const QPointer<QObject> &o : deferred) {
        if (o)
            o->deleteLater();
    }
    // The exchange clears the flag as it reads it, so one request leads to one Disconnect. The
    // core is called directly and its result is dropped, as the caller of Disconnect already got
    // true.
    if (std::exchange(d->disconnectAfter, false))
        core().Disconnect();
    if (std::exchange(d->deleteSelf, false))
        deleteLater();
}

// Holds back the control's own deferred deletion while a call is on its stack: the base class
// would delete the object at this event, and the core's method would return into freed memory.
// With no call running, the event goes to the base class as usual.
bool engine::event(QEvent *event)
{
    if (event->type() == QEvent::DeferredDelete && !d->busyWith.isEmpty()) {
        d->deleteSelf = true;
        // Makes the call end early instead of running to its normal end; PutFile's wait loops, for
        // example, return when they find Cancelled set.
        core().Cancel();
        return true;
    }
    return host::Control::event(event);
}

// The same for the ancestors that BeginCall watches: returning true keeps the event from reaching
// the ancestor, which is noted for EndCall. Events of other types pass through unchanged.
bool engine::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::DeferredDelete && !d->busyWith.isEmpty()) {
        // One ancestor can be listed more than once if its deletion is requested again during the
        // call.
        d->deferred.emplace_back(watched);
        core().Cancel();
        return true;
    }
    return host::Control::eventFilter(watched, event);
}

// ---- properties ----

QString engine::RemoteHost() const
{
    return core().m_RemoteHost;
}

// The pattern of the property setters: the core's setter first, then the change notice, so a
// setter that throws announces nothing. The name must be the one that ReadProperties and
// WriteProperties use for the same value.
void engine::SetRemoteHost(const QString &value)
{
    core().SetRemoteHost(value);
    PropertyChanged(QStringLiteral("RemoteHost"));
}

qint32 engine::RemotePort() const
{
    return core().m_RemotePort;
}

void engine::SetRemotePort(qint32 value)
{
    core().SetRemotePort(value);
    PropertyChanged(QStringLiteral("RemotePort"));
}

QVariant engine::UserName() const
{
    return core().m_UserName;
}

void engine::SetUserName(const QVariant &value)
{
    core().SetUserName(value);
    PropertyChanged(QStringLiteral("UserName"));
}

// Gives the password as held in memory, after ReadProperties has unprotected it; WriteProperties
// protects it again on its way to the bag.
QVariant engine::Password() const
{
    return core().m_Password;
}

void engine::SetPassword(const QVariant &value)
{
    core().SetPassword(value);
    PropertyChanged(QStringLiteral("Password"));
}

qint16 engine::TimeOut() const
{
    return core().m_TimeOut;
}

void engine::SetTimeOut(qint16 value)
{
    core().SetTimeOut(value);
    PropertyChanged(QStringLiteral("TimeOut"));
}

qint16 engine::Utf8Names() const
{
    return core().m_Utf8Names;
}

void engine::SetUtf8Names(qint16 value)
{
    core().SetUtf8Names(value);
    PropertyChanged(QStringLiteral("Utf8Names"));
}

bool engine::PassiveMode() const
{
    return core().m_PassiveMode;
}

void engine::SetPassiveMode(bool value)
{
    core().SetPassiveMode(value);
    PropertyChanged(QStringLiteral("PassiveMode"));
}

bool engine::ReuseTransferType() const
{
    return core().m_ReuseTransferType;
}

void engine::SetReuseTransferType(bool value)
{
    core().SetReuseTransferType(value);
    PropertyChanged(QStringLiteral("ReuseTransferType"));
}

bool engine::ResumeTransfers() const
{
    return core().m_ResumeTransfers;
}

void engine::SetResumeTransfers(bool value)
{
    core().SetResumeTransfers(value);
    PropertyChanged(QStringLiteral("ResumeTransfers"));
}

qint16 engine::TlsMode() const
{
    return core().m_TlsMode;
}

void engine::SetTlsMode(qint16 value)
{
    core().SetTlsMode(value);
    PropertyChanged(QStringLiteral("TlsMode"));
}

QString engine::TrustedCertificates() const
{
    return core().m_TrustedCertificates;
}

void engine::SetTrustedCertificates(const QString &value)
{
    core().SetTrustedCertificates(value);
    PropertyChanged(QStringLiteral("TrustedCertificates"));
}

bool engine::IgnoreCertificateErrors() const
{
    return core().m_IgnoreCertificateErrors;
}

void engine::SetIgnoreCertificateErrors(bool value)
{
    core().SetIgnoreCertificateErrors(value);
    PropertyChanged(QStringLiteral("IgnoreCertificateErrors"));
}

qint64 engine::RateLimit() const
{
    return core().m_RateLimit;
}

void engine::SetRateLimit(qint64 value)
{
    core().SetRateLimit(value);
    PropertyChanged(QStringLiteral("RateLimit"));
}

// The value set at design time, not the code of the latest failure; that one comes from
// GetLastErrorCode, which reads the store.
qint32 engine::LastErrorCode() const
{
    return d->LastErrorCode;
}

QString engine::LastErrorDesc() const
{
    return d->LastErrorDesc;
}

void engine::SetLastErrorCode(qint32 value)
{
    // Checked before anything changes, so a refused assignment leaves both the value and the
    // change notice untouched.
    RequireDesignTime();
    d->LastErrorCode = value;
    PropertyChanged(QStringLiteral("LastErrorCode"));
}

void engine::SetLastErrorDesc(const QString &value)
{
    RequireDesignTime();
    d->LastErrorDesc = value;
    PropertyChanged(QStringLiteral("LastErrorDesc"));
}

// Throws when the container reports user mode, that is, when the form is running. The error goes
// to the assigning code as an exception and is not recorded as a last error.
void engine::RequireDesignTime() const
{
    if (AmbientUserMode())
        throw host::RuntimeError(
            host::ErrCannotSetAtRunTime, QStringLiteral("Can't set the property at run time"));
}

// ---- methods ----

bool engine::Connect()
{
    // The public methods that talk to the server share this shape, Disconnect excepted: claim,
    // scope, forward. A refusal has to return before the scope exists.
    if (!BeginCall(QStringLiteral("Connect")))
        return false;
    // The scope needs a name: an unnamed temporary would be destroyed at the end of this line and
    // end the call before the core has begun.
    const CallScope scope {this};
    return core().Connect();
}

bool engine::GetFile(
    QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode)
{
    if (!BeginCall(QStringLiteral("GetFile")))
        return false;
    const CallScope scope {this};
    return core().GetFile(RemoteDirectory, RemoteFileName, LocalfileName, AsciiMode);
}

bool engine::PutFile(
    QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName, bool &AsciiMode)
{
    if (!BeginCall(QStringLiteral("PutFile")))
        return false;
    // The core pumps events while it waits for the server, so the host's handlers run inside this
    // call and may call the control again or ask for its deletion. The scope covers that whole
    // time.
    const CallScope scope {this};
    return core().PutFile(RemoteDirectory, RemoteFileName, LocalfileName, AsciiMode);
}

bool engine::KillFile(QString &RemoteDirectory, QString &RemoteFileName)
{
    if (!BeginCall(QStringLiteral("KillFile")))
        return false;
    const CallScope scope {this};
    return core().KillFile(RemoteDirectory, RemoteFileName);
}

// A refused call gives 0, which is also a possible file size, so the caller has to look at the
// last error to tell them apart. The 32-bit result cannot express sizes above 2147483647.
qint32 engine::GetRemoteFileSize(QString &RemoteDirectory, QString &RemoteFileName)
{
    if (!BeginCall(QStringLiteral("GetRemoteFileSize")))
        return 0;
    const CallScope scope {this};
    return core().GetRemoteFileSize(RemoteDirectory, RemoteFileName);
}

bool engine::DirListing(QString &DirFileName)
{
    if (!BeginCall(QStringLiteral("DirListing")))
        return false;
    const CallScope scope {this};
    return core().DirListing(DirFileName);
}

bool engine::Rename(QString &RemoteDirectory, QString &OldFileName, QString &NewFileName)
{
    if (!BeginCall(QStringLiteral("Rename")))
        return false;
    const CallScope scope {this};
    return core().Rename(RemoteDirectory, OldFileName, NewFileName);
}

bool engine::MakeDirectory(QString &RemoteFolder)
{
    if (!BeginCall(QStringLiteral("MakeDirectory")))
        return false;
    const CallScope scope {this};
    return core().MakeDirectory(RemoteFolder);
}

bool engine::RemoveDirectory(QString &RemoteFolder)
{
    if (!BeginCall(QStringLiteral("RemoveDirectory")))
        return false;
    const CallScope scope {this};
    return core().RemoveDirectory(RemoteFolder);
}

bool engine::MachineListing(QString &RemoteFolder, QString &DirFileName)
{
    if (!BeginCall(QStringLiteral("MachineListing")))
        return false;
    const CallScope scope {this};
    return core().MachineListing(RemoteFolder, DirFileName);
}

bool engine::MachineEntry(QString &RemotePath, QString &Entry)
{
    if (!BeginCall(QStringLiteral("MachineEntry")))
        return false;
    const CallScope scope {this};
    return core().MachineEntry(RemotePath, Entry);
}

QString engine::Features()
{
    // A refused call gives a null string; the reason is in the last error.
    if (!BeginCall(QStringLiteral("Features")))
        return QString();
    const CallScope scope {this};
    return core().Features();
}

bool engine::GetModificationTime(QString &RemotePath, QString &ModifiedTime)
{
    if (!BeginCall(QStringLiteral("GetModificationTime")))
        return false;
    const CallScope scope {this};
    return core().GetModificationTime(RemotePath, ModifiedTime);
}

bool engine::SetModificationTime(QString &RemotePath, QString &ModifiedTime)
{
    if (!BeginCall(QStringLiteral("SetModificationTime")))
        return false;
    const CallScope scope {this};
    return core().SetModificationTime(RemotePath, ModifiedTime);
}

bool engine::GetFileRange(QString &RemoteDirectory, QString &RemoteFileName, QString &LocalfileName,
    qint64 &Offset, qint64 &Length)
{
    if (!BeginCall(QStringLiteral("GetFileRange")))
        return false;
    const CallScope scope {this};
    return core().GetFileRange(RemoteDirectory, RemoteFileName, LocalfileName, Offset, Length);
}

bool engine::Disconnect()
{
    // From a handler of a call that waits: closing the connection under it
    // would fail that call as a server's close. The call ends as Cancelled
    // instead, and the connection is closed once it has returned.
    if (!d->busyWith.isEmpty()) {
        d->disconnectAfter = true;
        core().Cancel();
        // True says only that the request was taken: the connection is still open here, and
        // EndCall closes it later.
        return true;
    }
    return core().Disconnect();
}

bool engine::Execute(QString &CommandToSend, QString &Response)
{
    if (!BeginCall(QStringLiteral("Execute"))) {
        // Shaped like a server reply, code first, so a caller that parses Response needs no
        // special case: "500 Execute not started: the engine is busy with GetFile." The text is
        // the one BeginCall has just recorded.
        Response = QStringLiteral("500 ") + core().LastText();
        return false;
    }
    const CallScope scope {this};
    return core().Execute(CommandToSend, Response);
}

// Does not go through BeginCall: it is meant for a handler of the running call, and there
// BeginCall would refuse it.
void engine::Cancel()
{
    core().Cancel();
}

QString engine::GetTlsDetails()
{
    return core().GetTlsDetails();
}

// Asked without BeginCall, because a refusal would itself replace the error being asked for. Kind
// and command come from this control's core, while GetLastErrorCode and GetLastErrorString read
// the shared store, so after a failure in another instance the two pairs can describe different
// errors.
qint16 engine::GetLastErrorKind()
{
    return core().GetLastErrorKind();
}

QString engine::GetLastErrorCommand()
{
    return core().GetLastErrorCommand();
}

QString engine::GetLastErrorCode()
{
    return host::SettingsStore::Get(LastErrorApplication, LastErrorSection(), LastErrorCodeKey);
}

QString engine::GetLastErrorString()
{
    return host::SettingsStore::Get(LastErrorApplication, LastErrorSection(), LastErrorTextKey);
}

// ---- persistence ----

void engine::InitProperties()
{
    // The fields are assigned directly, past the core's setters, and no PropertyChanged is raised.
    SessionCore &c = core();
    c.m_RemoteHost = DefaultRemoteHost();
    c.m_RemotePort = DefaultRemotePort;
    d->LastErrorCode = DefaultLastErrorCode;
    d->LastErrorDesc = DefaultLastErrorDesc;
    c.m_UserName = DefaultUserName;
    c.m_Password = DefaultPassword();
    c.m_TimeOut = DefaultTimeOut;
    c.m_Utf8Names = DefaultUtf8Names;
    c.m_PassiveMode = DefaultPassiveMode;
    c.m_ReuseTransferType = DefaultReuseTransferType;
    c.m_ResumeTransfers = DefaultResumeTransfers;
    c.m_TlsMode = DefaultTlsMode;
    c.m_TrustedCertificates = DefaultTrustedCertificates;
    c.m_IgnoreCertificateErrors = DefaultIgnoreCertificateErrors;
    c.m_RateLimit = DefaultRateLimit;
}

// Loads the stored properties into the core's fields directly, without the setters or
// PropertyChanged. Each name and default must match its line in WriteProperties.
void engine::ReadProperties(host::PropertyBag &bag)
{
    SessionCore &c = core();
    // Read once, because it serves twice below: for a password that is absent and for one that
    // cannot be unprotected.
    const QString defaultPassword = DefaultPassword();
    c.m_RemoteHost = bag.ReadProperty(QStringLiteral("RemoteHost"), DefaultRemoteHost()).toString();
    c.m_RemotePort
        = host::VariantToInt32(bag.ReadProperty(QStringLiteral("RemotePort"), DefaultRemotePort));
    d->LastErrorCode = host::VariantToInt32(
        bag.ReadProperty(QStringLiteral("LastErrorCode"), DefaultLastErrorCode));
    d->LastErrorDesc
        = bag.ReadProperty(QStringLiteral("LastErrorDesc"), DefaultLastErrorDesc).toString();
    // Kept as a variant, without conversion to text, so a null user name stays distinct from an
    // empty one.
    c.m_UserName = bag.ReadProperty(QStringLiteral("UserName"), DefaultUserName);

    const QVariant stored = bag.ReadProperty(QStringLiteral("Password"), defaultPassword);
    // Taken as it stands first; only text that IsProtected recognises is replaced below. A plain
    // value, such as the default, is therefore used unchanged.
    c.m_Password = stored;
    if (stored.typeId() == QMetaType::QString && host::IsProtected(stored.toString())) {
        try {
            c.m_Password = host::Unprotect(stored.toString());
        } catch (const host::RuntimeError &error) {
            // A value tampered with, or protected for another user: the form
            // still loads, with the default password, and the host is told.
            c.m_Password = defaultPassword;
            // A control without a container still falls back to the default password, but then
            // nobody is told.
            if (container())
                container()->ReportError(this, error);
        }
    }

    c.m_TimeOut = host::VariantToInt16(bag.ReadProperty(QStringLiteral("TimeOut"), DefaultTimeOut));
    c.m_Utf8Names
        = host::VariantToInt16(bag.ReadProperty(QStringLiteral("Utf8Names"), DefaultUtf8Names));
    c.m_PassiveMode = bag.ReadProperty(QStringLiteral("PassiveMode"), DefaultPassiveMode).toBool();
    c.m_ReuseTransferType
        = bag.ReadProperty(QStringLiteral("ReuseTransferType"), DefaultReuseTransferType).toBool();
    c.m_ResumeTransfers
        = bag.ReadProperty(QStringLiteral("ResumeTransfers"), DefaultResumeTransfers).toBool();
    c.m_TlsMode = host::VariantToInt16(bag.ReadProperty(QStringLiteral("TlsMode"), DefaultTlsMode));
    c.m_TrustedCertificates
        = bag.ReadProperty(QStringLiteral("TrustedCertificates"), DefaultTrustedCertificates)
              .toString();
    c.m_IgnoreCertificateErrors = bag.ReadProperty(QStringLiteral("IgnoreCertificateErrors"),
                                         DefaultIgnoreCertificateErrors)
                                      .toBool();
    // A negative stored limit becomes 0, so -5 loads as 0, and text that is not a number also
    // gives 0 through toLongLong.
    c.m_RateLimit = qMax<qint64>(
        0, bag.ReadProperty(QStringLiteral("RateLimit"), DefaultRateLimit).toLongLong());
}

void engine::WriteProperties(host::PropertyBag &bag)
{
    SessionCore &c = core();
    const QString defaultPassword = DefaultPassword();
    bag.WriteProperty(QStringLiteral("RemoteHost"), c.m_RemoteHost, DefaultRemoteHost());
    bag.WriteProperty(QStringLiteral("RemotePort"), c.m_RemotePort, DefaultRemotePort);
    bag.WriteProperty(QStringLiteral("LastErrorCode"), d->LastErrorCode, DefaultLastErrorCode);
    bag.WriteProperty(QStringLiteral("LastErrorDesc"), d->LastErrorDesc, DefaultLastErrorDesc);
    bag.WriteProperty(QStringLiteral("UserName"), c.m_UserName, DefaultUserName);
    // An empty variant holds no secret; anything else is stored only protected.
    const QVariant password
        = c.m_Password.isNull() ? c.m_Password : QVariant(host::Protect(c.m_Password.toString()));
    // Protect takes text, so the variant's type is not kept: a password held as the number 1234 is
    // stored as the protected form of "1234".
    bag.WriteProperty(QStringLiteral("Password"), password, defaultPassword);
    bag.WriteProperty(QStringLiteral("TimeOut"), c.m_TimeOut, DefaultTimeOut);
    bag.WriteProperty(QStringLiteral("Utf8Names"), c.m_Utf8Names, DefaultUtf8Names);
    bag.WriteProperty(QStringLiteral("PassiveMode"), c.m_PassiveMode, DefaultPassiveMode);
    bag.WriteProperty(
        QStringLiteral("ReuseTransferType"), c.m_ReuseTransferType, DefaultReuseTransferType);
    bag.WriteProperty(
        QStringLiteral("ResumeTransfers"), c.m_ResumeTransfers, DefaultResumeTransfers);
    bag.WriteProperty(QStringLiteral("TlsMode"), c.m_TlsMode, DefaultTlsMode);
    bag.WriteProperty(
        QStringLiteral("TrustedCertificates"), c.m_TrustedCertificates, DefaultTrustedCertificates);
    bag.WriteProperty(QStringLiteral("IgnoreCertificateErrors"), c.m_IgnoreCertificateErrors,
        DefaultIgnoreCertificateErrors);
    bag.WriteProperty(QStringLiteral("RateLimit"), c.m_RateLimit, DefaultRateLimit);
}

void engine::Terminate()
{
    core().Terminate();
}

// ---- surface ----

QSize engine::sizeHint() const
{
    // PaintIcon needs this size: its arrow reaches x 31. The constructor makes it the control's
    // fixed size.
    return QSize(32, 32);
}

void engine::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The constructor turned automatic background filling off, so the whole rectangle is painted
    // here, before the icon goes on top.
    p.fillRect(rect(), palette().color(QPalette::Window));
    PaintIcon(p, rect());
}

} // namespace ferrow
