// SPDX-License-Identifier: Apache-2.0
#pragma once

// A placed engine for the transfer tests, with helpers to connect it to a
// server, read the last-error store, and reach the few private fields the
// tests look at (the engine names EngineTestAccess a friend).

#include "ferrow/core/sessioncore.h"
#include "ferrow/engine.h"

#include "fixtures/scriptedftpserver.h"
#include "forms/control.h"
#include "host/filetable.h"
#include "host/runtimeerror.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace ferrow {

struct EngineTestAccess
{
    static qint16 DataSocketCount(engine &e) { return e.core().DataSocketCount; }
    static bool Connected(engine &e) { return e.core().Connected; }
};

} // namespace ferrow

namespace transfertest {

// An engine placed in a run-mode container, destroyed the way a container
// destroys it.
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
    Placed(const Placed &) = delete;
    Placed &operator=(const Placed &) = delete;
    ferrow::engine *operator->() { return e; }
    ferrow::engine &operator*() { return *e; }
};

inline bool ConnectTo(ferrow::engine &e, const QString &host, quint16 port, const QString &user,
    const QString &password, qint16 timeOutTicks)
{
    e.SetRemoteHost(host);
    e.SetRemotePort(port);
    e.SetUserName(user);
    e.SetPassword(password);
    e.SetTimeOut(timeOutTicks);
    return e.Connect();
}

inline qint16 DataSockets(ferrow::engine &e)
{
    return ferrow::EngineTestAccess::DataSocketCount(e);
}

inline bool IsConnected(ferrow::engine &e)
{
    return ferrow::EngineTestAccess::Connected(e);
}

// Opens a file in folder under every file number still free on this thread,
// so that the next open of the engine fails; CloseFile gives them back.
inline QList<int> TakeEveryFileNumber(const QString &folder)
{
    QList<int> taken;
    for (;;) {
        int number = 0;
        try {
            number = host::FreeFileNumber();
        } catch (const host::RuntimeError &) {
            return taken;
        }
        host::OpenForOutput(number, folder + QStringLiteral("/fill-%1").arg(number));
        taken << number;
    }
}

inline QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

inline bool WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// The account every scripted session logs in with.
inline const QString ScriptUser = QStringLiteral("alice");
inline const QString ScriptPassword = QStringLiteral("secret");

// One engine logged in to one scripted server, with a private folder.
struct ScriptedSession
{
    fixtures::ScriptedFtpServer server;
    Placed engine;
    QTemporaryDir dir;

    explicit ScriptedSession(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost))
        : server(address)
    {
        server.login(ScriptUser, ScriptPassword);
    }
    bool connect(qint16 timeOut = 12)
    {
        return ConnectTo(
            *engine, server.host(), server.port(), ScriptUser, ScriptPassword, timeOut);
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    QString code() { return engine->GetLastErrorCode(); }
    QString text() { return engine->GetLastErrorString(); }
    // The control connection is still in step: the next command gets its own reply.
    void expectInStep()
    {
        QString command = QStringLiteral("NOOP");
        QString response;
        EXPECT_TRUE(engine->Execute(command, response));
        EXPECT_TRUE(response.startsWith(QStringLiteral("200 NOOP"))) << response.toStdString();
        EXPECT_TRUE(server.waitDone()) << server.failure().toStdString();
    }
};

} // namespace transfertest
