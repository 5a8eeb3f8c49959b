// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers of the socket array tests: pumping with a guard against hangs, and
// a recorder that writes every event of a Winsock array into a log.

#include "host/winsock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace sockettest {

// Pumps the event loop until cond() holds; false when it still does not hold
// after a generous guard (a hang, not a speed limit).
inline bool PumpUntil(const std::function<bool()> &cond, int guardMs = 15000)
{
    QDeadlineTimer deadline(guardMs);
    QTimer wake; // bounds each blocking wait so that the guard is checked
    wake.start(20);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for ms (to let events that should not come have a chance).
inline void PumpFor(int ms)
{
    QDeadlineTimer deadline(ms);
    PumpUntil([&] { return deadline.hasExpired(); }, ms + 5000);
}

struct Recorder
{
    explicit Recorder(host::Winsock &ws)
    {
        QObject::connect(&ws, &host::Winsock::Connect, &ws, [this](int i) {
            log << QStringLiteral("Connect %1").arg(i);
            if (onConnect)
                onConnect(i);
        });
        QObject::connect(&ws, &host::Winsock::DataArrival, &ws, [this](int i, qint32 n) {
            log << QStringLiteral("DataArrival %1").arg(i);
            lastArrival = n;
            if (onData)
                onData(i, n);
        });
        QObject::connect(&ws, &host::Winsock::SendComplete, &ws, [this](int i) {
            log << QStringLiteral("SendComplete %1").arg(i);
            if (onSendComplete)
                onSendComplete(i);
        });
        QObject::connect(&ws, &host::Winsock::ConnectionRequest, &ws, [this](int i, qint32 id) {
            log << QStringLiteral("ConnectionRequest %1").arg(i);
            lastRequest = id;
            if (onRequest)
                onRequest(i, id);
        });
        QObject::connect(&ws, &host::Winsock::Close, &ws, [this](int i) {
            log << QStringLiteral("Close %1").arg(i);
            if (onClose)
                onClose(i);
        });
        QObject::connect(&ws, &host::Winsock::Error, &ws,
            [this](int i, qint16 number, QString &description, qint32, const QString &,
                const QString &, qint32, bool &) {
                log << QStringLiteral("Error %1 %2").arg(i).arg(number);
                lastErrorText = description;
            });
    }

    bool has(const QString &entry) const { return log.contains(entry); }
    int count(const QString &entry) const { return int(log.count(entry)); }

    QStringList log;
    qint32 lastArrival = 0;
    qint32 lastRequest = 0;
    QString lastErrorText;
    std::function<void(int)> onConnect;
    std::function<void(int, qint32)> onData;
    std::function<void(int)> onSendComplete;
    std::function<void(int, qint32)> onRequest;
    std::function<void(int)> onClose;
};

} // namespace sockettest
