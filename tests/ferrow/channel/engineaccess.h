#pragma once

// Reaches the private state and steps of an engine for the tests of this
// folder (declared a friend by the engine).

#include "ferrow/engine.h"

#include "host/control.h"
#include "host/runtime.h"

#include <QString>
#include <memory>

namespace ferrow {

struct EngineTestAccess
{
    static bool &Connected(engine &e) { return e.Connected; }
    static bool &TimedOut(engine &e) { return e.TimedOut; }
    static qint16 &TimeoutTicks(engine &e) { return e.TimeoutTicks; }
    static qint16 &TickCount(engine &e) { return e.TickCount; }
    static bool &GreetingReceived(engine &e) { return e.GreetingReceived; }
    static qint16 &ReplyCode(engine &e) { return e.ReplyCode; }
    static QString &ReplyText(engine &e) { return e.ReplyText; }
    static quint32 ReplySerial(engine &e) { return e.ReplySerial; }
    static qint16 &DataSocketCount(engine &e) { return e.DataSocketCount; }
    static bool &Cancelled(engine &e) { return e.Cancelled; }
    static host::Winsock &Winsock(engine &e) { return e.Winsock; }
    static host::Timer &Timer1(engine &e) { return e.Timer1; }

    static bool SendCommand(
        engine &e, const QString &command, const QString &argument, qint16 expected)
    {
        return e.SendCommand(command, argument, expected);
    }
    static bool RequireConnection(engine &e, const QString &operation)
    {
        return e.RequireConnection(operation);
    }
    static void SetLastError(engine &e, qint16 code, const QString &text)
    {
        e.SetLastError(FailureKind::Protocol, code, text);
    }
    static void Tick(engine &e) { e.OnTimerTick(); }
    static void OpenDataSocket(engine &e, const QString &tag) { e.OpenDataSocket(tag); }
    static QString PortArgument(engine &e) { return e.PortArgument(); }
    static bool SendPort(engine &e) { return e.SendPort(); }
    static void ReleaseDataSocket(engine &e) { e.ReleaseDataSocket(); }
};

using Access = EngineTestAccess;

} // namespace ferrow

namespace enginetest {

// An engine placed in a container in run mode, with its defaults; destroyed
// the way a container destroys it (Terminate first).
struct Placed
{
    host::SimpleContainer container {true};
    ferrow::engine *e = nullptr;
    Placed()
    {
        e = new ferrow::engine;
        e->SetContainer(&container);
        e->InitProperties();
    }
    ~Placed() { host::DestroyControl(e); }
    ferrow::engine *operator->() { return e; }
    ferrow::engine &operator*() { return *e; }
};

} // namespace enginetest
