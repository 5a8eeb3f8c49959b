// The in-place progress line of one transfer on a terminal.
#include "progressline.h"

#include "jobpolicy.h"

#include "ferrow/engine.h"
#include "forms/elements.h"
#include "lumetra/progressdisplay.h"

#include <cstdio>

namespace cli {

ProgressLine::ProgressLine(bool enabled, const QString &name)
    : m_enabled(enabled)
    , m_name(name)
{
    if (!m_enabled)
        return;
    m_display = std::make_unique<lumetra::ProgressDisplay>();
    m_display->InitProperties();
    m_display->SetFileNameToGet(name);
    m_display->SetSavingAs(name);
    m_renderTimer.setInterval(250);
    QObject::connect(&m_renderTimer, &QTimer::timeout, [this] { render(); });
}

ProgressLine::~ProgressLine()
{
    QObject::disconnect(m_connection);
}

void ProgressLine::attachReceive(ferrow::engine &engine)
{
    if (!m_enabled)
        return;
    m_connection = QObject::connect(&engine, &ferrow::engine::ReceiveProgress,
        [this](qint32 toGet, qint32 &got) { update(toGet, got); });
}

void ProgressLine::attachSend(ferrow::engine &engine)
{
    if (!m_enabled)
        return;
    m_connection = QObject::connect(&engine, &ferrow::engine::SendProgress,
        [this](qint32 &sent, qint32 &total) { update(total, sent); });
}

void ProgressLine::update(qint64 total, qint64 done)
{
    m_display->SetBytesToGet(qint32(total));
    m_display->SetBytesReceived(qint32(done));
    m_done = done;
    if (!m_begun) {
        m_begun = true;
        m_first = done;
        m_clock.start();
        m_display->Initialize();
        m_display->BeginCalcs();
        m_renderTimer.start();
    }
}

void ProgressLine::render()
{
    if (!m_display || !m_begun)
        return;
    const int width = 20;
    const float share = m_display->Shape1()->Width() / 4300.0f;
    const int filled = qBound(0, int(share * width + 0.5f), width);
    const QString bar
        = QString(filled, QLatin1Char('#')) + QString(width - filled, QLatin1Char(' '));
    // The panel's share, elapsed and remaining time; bytes and rate in the
    // units people read, the rate over the bytes this transfer moved.
    const double seconds = qMax<qint64>(m_clock.nsecsElapsed(), 1) / 1e9;
    const QString line = QStringLiteral("%1 %2 [%3] %4 %5 elapsed %6 left %7")
                             .arg(m_name, m_display->info(0)->Caption(), bar, HumanBytes(m_done),
                                 HumanRate(double(m_done - m_first) / seconds),
                                 m_display->info(6)->Caption(), m_display->info(7)->Caption());
    std::fprintf(stderr, "\r%s\x1b[K", line.toLocal8Bit().constData());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressLine::finish(bool ok)
{
    if (!m_enabled)
        return;
    m_renderTimer.stop();
    QObject::disconnect(m_connection);
    if (m_begun) {
        // One last tick shows the final figures (completion when all came).
        m_display->Timer1_Timer();
        render();
    }
    if (m_drawn)
        std::fprintf(stderr, ok ? "\n" : " (failed)\n");
    std::fflush(stderr);
}

} // namespace cli
