// SPDX-License-Identifier: Apache-2.0
#include "host/timer.h"

#include <QTimer>

namespace host {

Timer::Timer(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &Timer::Tick);
}

qint32 Timer::Interval() const
{
    return m_timer->interval();
}

void Timer::SetInterval(qint32 ms)
{
    // Negative values become 0, so -5 stops the ticking but leaves the enabled flag alone.
    if (ms < 0)
        ms = 0;
    if (ms == m_timer->interval())
        return;
    // Stopped first, so update() begins a full new period: going from 200 to 500 while enabled
    // ticks 500 ms from now.
    m_timer->stop();
    m_timer->setInterval(ms);
    update();
}

void Timer::SetEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    update();
}

void Timer::update()
{
    // A QTimer of interval 0 would fire on every pass of the event loop.
    if (m_enabled && m_timer->interval() > 0) {
        if (!m_timer->isActive())
            m_timer->start();
    } else {
        m_timer->stop();
    }
}

} // namespace host
