// SPDX-License-Identifier: Apache-2.0
#include "lumetra/progressdisplay.h"

#include "lumetra/progresscalc.h"

#include "forms/elements.h"
#include "host/runtime.h"
#include "host/timer.h"

#include <algorithm>

namespace lumetra {

// Refreshes the panel once from the stored byte counts and the time since BeginCalcs. The times
// and the animation are updated on every tick; the percentage, bar and received count follow only
// once bytes have arrived. A transfer that has reached its size gets its final display and turns
// off the timer that drives this method.
void ProgressDisplay::Timer1_Timer()
{
    using host::TriState;
    m_ani[m_animationStage]->SetVisible(true);

    const qint64 elapsed = ElapsedSeconds(m_startTime, host::Now());
    const TickFigures figures = ComputeFigures(m_bytesToGet, m_bytesReceived, elapsed);
    if (figures.rateKnown)
        m_info[5]->SetCaption(
            KbText(figures.rate, TriState::SystemDefault, TriState::Off) + QStringLiteral(" KB/s"));
    m_info[6]->SetCaption(TimeText(elapsed));
    m_info[7]->SetCaption(figures.remainingKnown ? TimeText(figures.remaining) : UnknownTimeText());

    AnimationFrame frame;
    frame.stage = m_animationStage;
    // The pictures themselves hold their positions between ticks, so the frame is filled from
    // them, stepped and written back.
    frame.position = {m_ani[0]->Left(), m_ani[1]->Left(), m_ani[2]->Top()};
    for (int i = 0; i < 3; ++i)
        frame.visible[i] = m_ani[i]->Visible();
    StepAnimation(frame);
    m_ani[0]->SetLeft(frame.position[0]);
    m_ani[1]->SetLeft(frame.position[1]);
    m_ani[2]->SetTop(frame.position[2]);
    for (int i = 0; i < 3; ++i)
        m_ani[i]->SetVisible(frame.visible[i]);
    m_animationStage = frame.stage;

    // A negative count says nothing about what arrived: it shows as nothing yet.
    const qint32 received = m_bytesReceived;
    // The timer stays on here, so the clock and animation keep running while the transfer waits
    // for its first byte.
    if (received <= 0)
        return;
    const qint32 toGet = std::max<qint32>(m_bytesToGet, 0);
    // Also catches a size of zero, so the division below has a positive divisor.
    if (received >= toGet) {
        m_timer1->SetEnabled(false);
        SetBarPercent(100);
        m_info[0]->SetCaption(QStringLiteral("100%"));
        // Shows the size, not the count, so a surplus of received bytes stays hidden.
        m_info[4]->SetCaption(KbText(toGet, TriState::SystemDefault, TriState::SystemDefault)
            + QStringLiteral(" KB"));
        for (host::Image *image : m_ani)
            image->SetVisible(false);
        return;
    }
    // With 500 of 2000 bytes this is 25.0. The text uses the fraction, the bar a 16-bit whole
    // number.
    const double share = double(received) / double(toGet) * 100.0;
    const qint16 percent = host::ToInt16(share);
    m_info[0]->SetCaption(host::FormatGrouped(host::NumberText(share), 2, TriState::SystemDefault,
                              TriState::SystemDefault, TriState::On)
        + QStringLiteral("%"));
    SetBarPercent(percent);
    m_info[4]->SetCaption(KbText(received, TriState::On, TriState::Off) + QStringLiteral(" KB"));
}

} // namespace lumetra
