// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "lumetra/export.h"

#include "host/runtime.h"

#include <QDateTime>
#include <QString>
#include <array>

// The figures a progress panel shows, as pure functions of their inputs.
namespace lumetra {

// n / 1000 with two decimals and grouping on, through NumberText and
// FormatGrouped in the user's locale; the leading-digit and parentheses
// options are the caller's.
LUMETRA_EXPORT QString KbText(double bytes, host::TriState leadingDigit, host::TriState parens);

// "0" before a count of 9 or less, then the count's digits: 0..9 give two
// characters, larger counts all their digits. Negative counts read as 0.
LUMETRA_EXPORT QString TwoDigitText(qint64 n);

// "HHh:MMm:SSs" of a count of seconds; the hours grow past two digits as
// needed (no upper limit). Negative counts read as 0.
LUMETRA_EXPORT QString TimeText(qint64 seconds);

// What the remaining time shows while the rate rounds to 0 bytes per second.
LUMETRA_EXPORT QString UnknownTimeText();

// Seconds from the start text (as DateTimeText made it) to now, by time of
// day, plus a day for every midnight passed in between. A start that cannot
// be read, or one later than now (a clock set back), gives 0.
LUMETRA_EXPORT qint64 ElapsedSeconds(const QString &startText, const QDateTime &now);

struct TickFigures
{
    bool rateKnown = false; // received and elapsed both non-zero
    qint32 rate = 0; // whole bytes per second, average since the start
    bool remainingKnown = true; // false when the rate rounds to 0
    qint64 remaining = 0; // seconds still needed at that rate, never negative
};

// The rate and the remaining time of one tick. Negative byte counts count as
// 0, so that nothing negative reaches the panel.
LUMETRA_EXPORT TickFigures ComputeFigures(qint32 bytesToGet, qint32 bytesReceived, qint64 elapsed);

// The bar's width in twips for a whole percentage (0 empty, 100 full).
LUMETRA_EXPORT float BarWidthTwips(qint16 percent);
constexpr float FullBarTwips = 4300.0f;

// The three-picture animation: each stage moves one coordinate of its picture
// until that coordinate passes the limit, then hands over to the next stage.
enum class AnimationAxis { Left, Top };

struct AnimationRow
{
    AnimationAxis axis;
    float step;
    float limit;
    float start; // where the picture goes back when it hands over
};

LUMETRA_EXPORT const std::array<AnimationRow, 3> &AnimationTable();

struct AnimationFrame
{
    qint16 stage = 0;
    std::array<float, 3> position {}; // the moving coordinate of each picture
    std::array<bool, 3> visible {};
};

// One step of the animation, with the moving coordinate as read before any change.
LUMETRA_EXPORT void StepAnimation(AnimationFrame &frame);

} // namespace lumetra
