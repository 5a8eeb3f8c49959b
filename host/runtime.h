// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QVariant>
#include <functional>

namespace host {

// Runs every event pending on the UI thread and returns. When nothing is
// pending it blocks until the next event (socket, timer, input) arrives, so a
// waiting loop that calls it once per pass uses no CPU while idle.
HOST_EXPORT void PumpEvents();

// The number that the leading part of text spells: blanks anywhere are
// skipped; a sign, digits, one decimal point and an exponent (E or D) are
// read; reading stops at the first other character. 0 when there are no
// digits. A huge exponent gives +/-inf, never a crash.
HOST_EXPORT double ParseLeadingNumber(const QString &text);

// Decimal text of n: a leading blank when n is not negative, "-" when it is.
// Reals use "." as decimal point, up to 15 significant digits, no trailing
// zeros (exponent form "1E+20" beyond 15 digits, and below 0.0001 as in
// "1.5E-07"); 0.5 gives " 0.5". Integers print every digit. Infinities and NaN
// give " Infinity", "-Infinity" and " NaN".
HOST_EXPORT QString NumberText(double n);
HOST_EXPORT QString NumberText(qint64 n);
inline QString NumberText(int n)
{
    return NumberText(qint64(n));
}
inline QString NumberText(qint16 n)
{
    return NumberText(qint64(n));
}

enum class TriState { SystemDefault = -2, Off = 0, On = -1 };

// The number spelled by numberText (as NumberText made it) with `decimals`
// decimals, rounded halves away from zero as text formatting does, and the
// three options each on, off or the locale's default: a leading zero before
// the point for |x| < 1, parentheses instead of a minus sign, digit grouping
// (groups of three). The system default is: leading digit on, parentheses off,
// grouping on. Rounding works on the shortest decimal text of the number, so
// 2.675 gives 2.68. A result that rounds to zero carries no sign. `decimals`
// below 0 means 2; above 99 raises RuntimeError(ErrInvalidCall); a number
// beyond the range of a double raises RuntimeError(ErrOverflow).
HOST_EXPORT QString FormatGrouped(const QString &numberText, int decimals,
    TriState leadingDigit = TriState::SystemDefault,
    TriState parensForNegative = TriState::SystemDefault,
    TriState grouping = TriState::SystemDefault, const QLocale &locale = QLocale());

// Real to integer conversions: nearest, halves to even. Overflow (or NaN)
// raises RuntimeError(ErrOverflow).
HOST_EXPORT qint16 ToInt16(double x);
HOST_EXPORT qint32 ToInt32(double x);
// Truncation toward zero, overflow raising RuntimeError(ErrOverflow).
HOST_EXPORT qint32 TruncToInt32(double x);
// A stored value (a property bag's variant) as an integer: a number, or a
// text that spells one with blanks around it, goes to the nearest integer,
// halves to even; anything else raises RuntimeError(ErrTypeMismatch), a value
// out of range RuntimeError(ErrOverflow).
HOST_EXPORT qint16 VariantToInt16(const QVariant &value);
HOST_EXPORT qint32 VariantToInt32(const QVariant &value);

// Folder of the running host application, without a trailing separator.
HOST_EXPORT QString AppFolder();

// Current local date and time. Tests may replace the clock.
HOST_EXPORT QDateTime Now();
HOST_EXPORT void SetClockForTesting(std::function<QDateTime()> clock); // empty restores
// Text form of a date and time, keeping the seconds ("yyyy-MM-dd HH:mm:ss").
HOST_EXPORT QString DateTimeText(const QDateTime &when);
// Read back from DateTimeText (also ISO 8601, or a bare "H:mm:ss" taken as
// today's); invalid when unreadable.
HOST_EXPORT QDateTime DateTimeFromText(const QString &text);
// The parts of the time in a text as DateTimeText gives it, or of any text
// holding "H:mm" or "H:mm:ss"; RuntimeError(ErrTypeMismatch) when there is none.
HOST_EXPORT int HourOf(const QString &dateTimeText); // 0..23
HOST_EXPORT int MinuteOf(const QString &dateTimeText); // 0..59
HOST_EXPORT int SecondOf(const QString &dateTimeText); // 0..59

} // namespace host
