// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reaches the private state and steps of an engine for the tests of this
// folder (declared a friend by the engine).

#include "ferrow/core/sessioncore.h"
#include "ferrow/engine.h"

#include "forms/control.h"
#include "host/runtime.h"

#include <QString>
#include <memory>

namespace ferrow {

struct EngineTestAccess
{
    static bool &Connected(engine &e) { return e.core().Connected; }
    static bool &TimedOut(engine &e) { return e.core().TimedOut; }
    static qint16 &TimeoutTicks(engine &e) { return e.core().TimeoutTicks; }
    static qint16 &TickCount(engine &e) { return e.core().TickCount; }
    static bool &GreetingReceived(engine &e) { return e.core().GreetingReceived; }
    static qint16 &ReplyCode(engine &e) { return e.core().ReplyCode; }
    static QString &ReplyText(engine &e) { return e.core().ReplyText; }
    static quint32 ReplySerial(engine &e) { return e.core().ReplySerial; }
    static qint16 &DataSocketCount(engine &e) { return e.core().DataSocketCount; }
    static bool &Cancelled(engine &e) { return e.core().Cancelled; }
    static host::Winsock &Winsock(engine &e) { return e.core().Winsock; }
    static host::Timer &Timer1(engine &e) { return e.core().Timer1; }

    static bool SendCommand(
        engine &e, const QString &command, const QString &argument, qint16 expected)
    {
        return e.core().SendCommand(command, argument, expected);
    }
    static bool RequireConnection(engine &e, const QString &operation)
    {
        return e.core().RequireConnection(operation);
    }
    static void SetLastError(engine &e, qint16 code, const QString &text)
    {
        e.core().SetLastError(FailureKind::Protocol, code, text);
    }
    static void Tick(engine &e) { e.core().OnTimerTick(); }
    static void OpenDataSocket(engine &e, const QString &tag) { e.core().OpenDataSocket(tag); }
    static QString PortArgument(engine &e) { return e.core().PortArgument(); }
    static bool SendPort(engine &e) { return e.core().SendPort(); }
    static void ReleaseDataSocket(engine &e) { e.core().ReleaseDataSocket(); }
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
