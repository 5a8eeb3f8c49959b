// SPDX-License-Identifier: Apache-2.0
#include "lumetra/progresscalc.h"

#include <algorithm>
#include <cmath>

namespace lumetra {

QString KbText(double bytes, host::TriState leadingDigit, host::TriState parens)
{
    return host::FormatGrouped(
        host::NumberText(bytes / 1000.0), 2, leadingDigit, parens, host::TriState::On);
}

QString TwoDigitText(qint64 n)
{
    // The blank that mid(1) strips is there only for a non-negative count, so this clamp must come
    // first.
    n = std::max<qint64>(n, 0);
    // NumberText leads a non-negative count with a blank, which goes.
    return (n <= 9 ? QStringLiteral("0") : QString()) + host::NumberText(n).mid(1);
}

QString TimeText(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    // 3725 seconds split into 1, 2 and 5, giving "01h:02m:05s".
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds % 3600 / 60;
    return TwoDigitText(hours) + QStringLiteral("h:") + TwoDigitText(minutes) + QStringLiteral("m:")
        + TwoDigitText(seconds % 60) + QStringLiteral("s");
}

QString UnknownTimeText()
{
    return QStringLiteral("--h:--m:--s");
}

namespace {

qint64 secondOfDay(const QString &dateTimeText)
{
    return 3600 * host::HourOf(dateTimeText) + 60 * host::MinuteOf(dateTimeText)
        + host::SecondOf(dateTimeText);
}

} // namespace

qint64 ElapsedSeconds(const QString &startText, const QDateTime &now)
{
    const QDateTime start = host::DateTimeFromText(startText);
    if (!start.isValid() || !now.isValid())
        return 0;
    // Now takes the same text form as the start, so both times of day are read by the same
    // helpers.
    const QString nowText = host::DateTimeText(now);
    // Negative once midnight has passed: from 23:59:50 to 00:00:10 this is 10 - 86390 = -86380,
    // and one day's 86400 makes it 20.
    qint64 elapsed = secondOfDay(nowText) - secondOfDay(startText);
    // A run that passes midnight keeps counting: every day between the two
    // dates adds its seconds.
    elapsed += 86400 * start.date().daysTo(now.date());
    return std::max<qint64>(elapsed, 0);
}

TickFigures ComputeFigures(qint32 bytesToGet, qint32 bytesReceived, qint64 elapsed)
{
    TickFigures figures;
    const qint64 toGet = std::max<qint32>(bytesToGet, 0);
    const qint64 received = std::max<qint32>(bytesReceived, 0);
    // Also keeps the division below from a zero divisor. The defaults returned have remainingKnown
    // true with remaining 0, so rateKnown must be tested first.
    if (received == 0 || elapsed <= 0)
        return figures;
    figures.rateKnown = true;
    // At most 2^31 - 1 bytes over at least one second, and a missing count
    // below 2^31 over a rate of at least 1: both conversions always fit.
    figures.rate = host::ToInt32(double(received) / double(elapsed));
    // One byte in three seconds lands here; dividing by this rate would be a division by zero.
    if (figures.rate == 0) {
        figures.remainingKnown = false;
        return figures;
    }
    // Uses the rounded rate: 10000 to get, 4000 received in 4 seconds gives 1000 per second and 6
    // seconds left.
    const qint32 remaining = host::ToInt32(double(toGet - received) / double(figures.rate));
    // More received than expected: nothing remains.
    figures.remaining = std::max<qint32>(remaining, 0);
    return figures;
}

float BarWidthTwips(qint16 percent)
{
    // 50 gives 2150 twips; a percentage outside 0 to 100 is scaled, not clamped.
    return float(double(percent) / 100.0 * double(FullBarTwips));
}

const std::array<AnimationRow, 3> &AnimationTable()
{
    // The row index is the stage number, and also the picture's index in AnimationFrame's position
    // and visible arrays.
    static const std::array<AnimationRow, 3> table = {{
        {AnimationAxis::Left, 40.0f, 2700.0f, 2640.0f},
        {AnimationAxis::Left, 150.0f, 4125.0f, 2760.0f},
        {AnimationAxis::Top, 25.0f, 900.0f, 800.0f},
    }};
    return table;
}

void StepAnimation(AnimationFrame &frame)
{
    const int stage = std::clamp<int>(frame.stage, 0, 2);
    const AnimationRow &row = AnimationTable()[stage];
    const float p = frame.position[stage];
    // The test precedes the step, so a picture can overshoot its limit: the first goes 2640, 2680,
    // 2720, and the next call hands over without moving it.
    if (p <= row.limit) {
        frame.position[stage] = p + row.step;
        return;
    }
    const int next = (stage + 1) % 3;
    frame.visible[stage] = false;
    // Rewinds the picture just hidden for its next turn; the incoming one keeps the position it
    // has.
    frame.position[stage] = row.start;
    frame.visible[next] = true;
    frame.stage = qint16(next);
}

} // namespace lumetra
