// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QObject>

class QTimer;

namespace host {

// A timer control: Interval in milliseconds, Enabled, and Tick on the UI
// thread every Interval while Enabled. An Interval of 0 never ticks.
class HOST_EXPORT Timer : public QObject
{
    Q_OBJECT
public:
    explicit Timer(QObject *parent = nullptr);

    qint32 Interval() const;
    void SetInterval(qint32 ms);
    bool Enabled() const { return m_enabled; }
    // Writing the value it already has changes nothing.
    void SetEnabled(bool enabled);

signals:
    void Tick();

private:
    void update();
    QTimer *m_timer;
    bool m_enabled = true;
};

} // namespace host
