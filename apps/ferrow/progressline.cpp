// SPDX-License-Identifier: Apache-2.0
// The in-place progress line of one transfer on a terminal.
#include "progressline.h"

#include "jobpolicy.h"
#include "remote.h"

#include <cstdio>

namespace cli {

ProgressLine::ProgressLine(bool enabled, const QString &name)
    : m_enabled(enabled)
    , m_name(name)
{
    if (!m_enabled)
        return;
    // Drawing runs at four times a second however often progress is reported. The timer is started
    // by the first report, not here.
    m_renderTimer.setInterval(250);
    QObject::connect(&m_renderTimer, &QTimer::timeout, [this] { render(); });
}

ProgressLine::~ProgressLine()
{
    // The connected lambda holds this, so a remote that outlives the line must not call it again.
    QObject::disconnect(m_connection);
}

void ProgressLine::attachReceive(Remote &remote)
{
    if (!m_enabled)
        return;
    // The signal gives done before total, while update takes total first.
    m_connection = QObject::connect(
        &remote, &Remote::progress, [this](qint64 done, qint64 total) { update(total, done); });
}

void ProgressLine::attachSend(Remote &remote)
{
    attachReceive(remote);
}

void ProgressLine::update(qint64 total, qint64 done)
{
    m_total = total;
    m_done = done;
    if (!m_begun) {
        m_begun = true;
        m_first = done;
        m_clock.start();
        m_renderTimer.start();
    }
}

void ProgressLine::render()
{
    if (!m_begun)
        return;
    const int width = 20;
    // A total of 0 or -1 counts as unknown, which also keeps the division below from a zero
    // divisor.
    const bool known = m_total > 0;
    const double share = known ? qBound(0.0, double(m_done) / double(m_total), 1.0) : 0.0;
    // The bar rounds but the percentage is cut off: 997 of 1000 bytes fill all 20 cells and still
    // show 99%.
    const int filled = known ? qBound(0, int(share * width + 0.5), width) : 0;
    const QString bar
        = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char(' '));
    // The rate over the bytes this transfer moved (a resumed part not counted).
    const double seconds = qMax<qint64>(m_clock.nsecsElapsed(), 1) / 1e9;
    // A transfer resumed at 600 bytes that stands at 1000 after 2 seconds shows 200 bytes a
    // second, not 500.
    const double rate = double(m_done - m_first) / seconds;
    const QString percent
        = known ? QString::number(qint64(share * 100)) + QLatin1Char('%') : QStringLiteral("--%");
    // A time left only once the rate is known: the first instants tell none.
    const QString left = known && rate > 0 && seconds >= 1.0
        ? ClockText(qint64(double(qMax<qint64>(0, m_total - m_done)) / rate + 0.5))
        : QStringLiteral("--h:--m:--s");
    const QString line = QStringLiteral("%1 %2 [%3] %4 %5 elapsed %6 left %7")
                             .arg(m_name, percent, bar, HumanBytes(m_done), HumanRate(rate),
                                 ClockText(qint64(seconds)), left);
    // The carriage return goes back to the line's start, and the escape sequence erases what a
    // longer earlier line left behind.
    std::fprintf(stderr, "\r%s\x1b[K", line.toLocal8Bit().constData());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressLine::finish(bool ok)
{
    if (!m_enabled)
        return;
    // Timer and signal are cut off first, so nothing redraws the line after its newline.
    m_renderTimer.stop();
    QObject::disconnect(m_connection);
    // A transfer shorter than one timer interval is drawn here for the first time; one without any
    // report prints nothing.
    if (m_begun)
        render(); // the final figures
    if (m_drawn)
        std::fprintf(stderr, ok ? "\n" : " (failed)\n");
    std::fflush(stderr);
}

} // namespace cli
