// SPDX-License-Identifier: Apache-2.0
#include "host/runtime.h"

#include "host/runtimeerror.h"
#include "host/tasks.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace host {

// Converts between texts, doubles, integers and times, and pumps the Qt event loop. Numbers travel
// as text: NumberText writes a double, ParseLeadingNumber reads one, and FormatGrouped reads
// through it before placing and rounding the decimal digits itself. The integer conversions round
// or truncate while still in double and then pass one shared range check that raises ErrOverflow.
// Hour, minute and second lookups go through timeOf, which tries DateTimeFromText first. Now reads
// a replaceable clock shared by the whole process, so replacing it also changes the date given to
// a bare time of day.
void PumpEvents()
{
    // Inside a task of RunConcurrently the loop on the main stack runs the
    // events for every task.
    if (detail::YieldFromTask())
        return;
    // WaitForMoreEvents processes what is pending and only sleeps in the
    // dispatcher when there is nothing, so a polling caller costs no CPU.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n';
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Digits kept for the conversion. More than the ~770 a double can ever need
// to round correctly; the rest only shift the exponent (plus a sticky digit).
constexpr std::size_t kMaxMantissaDigits = 800;
// Bounds the exponent while its digits are read, so a long run of them cannot overflow qint64; the
// cap is still far beyond the range of a double.
constexpr qint64 kExponentCap = 1'000'000'000;

[[noreturn]] void raiseOverflow()
{
    throw RuntimeError(ErrOverflow, QStringLiteral("Overflow"));
}

} // namespace

// Collects the significant digits and a separate power of ten, then lets std::from_chars do one
// correctly rounded conversion that ignores the locale. "12.5" becomes digits "125" with exponent
// -1.
double ParseLeadingNumber(const QString &text)
{
    const QChar *p = text.constData();
    const QChar *const end = p + text.size();
    auto skipBlanks = [&] {
        while (p < end && isBlank(*p))
            ++p;
    };

    skipBlanks();
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-')) {
        negative = *p == u'-';
        ++p;
    }

    std::string digits; // significant digits, leading zeros dropped
    qint64 exponent = 0; // value = digits * 10^exponent
    bool sawDigit = false;
    bool sawPoint = false;
    bool droppedNonZero = false;
    for (;;) {
        skipBlanks();
        if (p == end)
            break;
        const QChar c = *p;
        if (isDigit(c)) {
            sawDigit = true;
            // Leading zeros are not stored, but those after the point still lower the exponent:
            // "0.05" gives digits "5" and exponent -2.
            if (digits.empty() && c == u'0') {
                if (sawPoint)
                    --exponent;
            } else if (digits.size() < kMaxMantissaDigits) {
                digits.push_back(char(c.unicode()));
                if (sawPoint)
                    --exponent;
            } else {
                // A digit beyond the limit still scales the value when it stands before the point;
                // after the point it can be dropped without touching the exponent.
                if (!sawPoint)
                    ++exponent;
                if (c != u'0')
                    droppedNonZero = true;
            }
            ++p;
        } else if (c == u'.' && !sawPoint) {
            sawPoint = true;
            ++p;
        } else {
            break;
        }
    }
    if (!sawDigit)
        return 0.0;

    if (p < end && (*p == u'E' || *p == u'e' || *p == u'D' || *p == u'd')) {
        ++p;
        skipBlanks();
        bool expNegative = false;
        if (p < end && (*p == u'+' || *p == u'-')) {
            expNegative = *p == u'-';
            ++p;
        }
        qint64 value = 0;
        bool sawExpDigit = false;
        for (;;) {
            skipBlanks();
            if (p == end || !isDigit(*p))
                break;
            sawExpDigit = true;
            value = std::min(kExponentCap, value * 10 + (p->unicode() - u'0'));
            ++p;
        }
        // A marker without digits ("512 Dec") is not an exponent.
        if (sawExpDigit)
            exponent += expNegative ? -value : value;
    }

    if (digits.empty())
        return 0.0;
    // The extra 1 stands for the dropped non-zero tail, so a value just above a rounding tie is
    // not taken for the tie itself. The exponent drops by one because the digit text grew by one.
    if (droppedNonZero) {
        digits.push_back('1');
        --exponent;
    }
    // Power of ten of the first significant digit: "125" with exponent -1 gives 1, as in 1.25e1.
    // Doubles end near 1e308 and 5e-324, so beyond 400 either way the result is known without
    // converting.
    const qint64 scientific = exponent + qint64(digits.size()) - 1;
    const double sign = negative ? -1.0 : 1.0;
    if (scientific > 400)
        return sign * std::numeric_limits<double>::infinity();
    if (scientific < -400)
        return 0.0;

    digits.push_back('e');
    digits += std::to_string(exponent);
    double value = 0.0;
    const auto result = std::from_chars(
        digits.data(), digits.data() + digits.size(), value, std::chars_format::scientific);
    // from_chars reports overflow and underflow with the same code and leaves value untouched, so
    // the sign of the decimal magnitude tells infinity from zero.
    if (result.ec == std::errc::result_out_of_range)
        return scientific > 0 ? sign * std::numeric_limits<double>::infinity() : 0.0;
    return sign * value;
}

QString NumberText(double n)
{
    if (std::isnan(n))
        return QStringLiteral(" NaN");
    if (std::isinf(n))
        return n > 0 ? QStringLiteral(" Infinity") : QStringLiteral("-Infinity");
    // Negative zero compares equal to 0.0 and is caught here, so it prints as " 0" and not with a
    // minus sign.
    if (n == 0.0)
        return QStringLiteral(" 0");
    char buffer[64];
    // Fifteen digits hide binary noise: 0.1 + 0.2 prints as " 0.3". The general format also drops
    // trailing zeros and picks between plain and exponent form.
    const auto result
        = std::to_chars(buffer, buffer + sizeof buffer, n, std::chars_format::general, 15);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    text.replace(u'e', u'E');
    if (n > 0)
        text.prepend(u' ');
    return text;
}

QString NumberText(qint64 n)
{
    QString text = QString::number(n);
    if (n >= 0)
        text.prepend(u' ');
    return text;
}

QString FormatGrouped(const QString &numberText, int decimals, TriState leadingDigit,
    TriState parensForNegative, TriState grouping, const QLocale &locale)
{
    if (decimals < 0)
        decimals = 2; // "system default" number of decimals
    if (decimals > 99)
        throw RuntimeError(ErrInvalidCall, QStringLiteral("Invalid procedure call or argument"));
    const double x = ParseLeadingNumber(numberText);
    if (!std::isfinite(x))
        raiseOverflow();

    // Round the shortest decimal text of x, not its binary value, so that
    // 2.675 becomes 2.68 as the reader of the number expects.
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // The sign is left out here and added again at the end.
    const auto result = std::to_chars(
        buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
    const std::string sci(buffer, result.ptr);
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < ePos; ++i) {
        if (sci[i] != '.')
            digits.push_back(sci[i]);
    }
    const int exponent = std::stoi(sci.substr(ePos + 1));

    // Place the digits around the decimal point.
    const int intCount = exponent + 1;
    std::string integerPart;
    std::string fraction;
    // intCount is the number of digits before the point. 0.05 is 5e-02, so intCount is -1 and the
    // fraction becomes "05"; 1200 is 1.2e+03, so "12" is padded to "1200"; 12.5 splits into "12"
    // and "5".
    if (intCount <= 0) {
        fraction.assign(std::size_t(-intCount), '0');
        fraction += digits;
    } else if (std::size_t(intCount) >= digits.size()) {
        integerPart = digits;
        integerPart.append(std::size_t(intCount) - digits.size(), '0');
    } else {
        integerPart = digits.substr(0, std::size_t(intCount));
        fraction = digits.substr(std::size_t(intCount));
    }

    bool roundUp = false;
    if (fraction.size() > std::size_t(decimals)) {
        // The first dropped digit alone decides, which rounds halves away from zero because the
        // digits carry no sign. For 2.675 with two decimals it is the 5, so "67" is kept and then
        // raised to "68".
        roundUp = fraction[std::size_t(decimals)] >= '5';
        fraction.resize(std::size_t(decimals));
    }
    fraction.append(std::size_t(decimals) - fraction.size(), '0');
    if (integerPart.empty())
        integerPart = "0";
    if (roundUp) {
        // The carry runs over both parts as one digit string. 9.99 with one decimal starts as
        // "99", turns to "00", gets a 1 in front and is split again from the right into "10" and
        // "0".
        std::string all = integerPart + fraction;
        int i = int(all.size()) - 1;
        while (i >= 0 && all[std::size_t(i)] == '9') {
            all[std::size_t(i)] = '0';
            --i;
        }
        if (i >= 0)
            ++all[std::size_t(i)];
        else
            all.insert(all.begin(), '1');
        integerPart = all.substr(0, all.size() - fraction.size());
        fraction = all.substr(all.size() - fraction.size());
    }
    const std::size_t firstNonZero = integerPart.find_first_not_of('0');
    integerPart = firstNonZero == std::string::npos ? "0" : integerPart.substr(firstNonZero);
    const bool isZero = integerPart == "0" && fraction.find_first_not_of('0') == std::string::npos;
    // Decided after rounding, so -0.001 with two decimals gives 0.00 without a minus sign or
    // parentheses.
    const bool negative = x < 0 && !isZero;

    QString body;
    // SystemDefault counts as on here and for grouping, since both are compared with Off. A zero
    // with no decimals keeps its digit whatever the option says, or the result would be empty.
    if (integerPart != "0" || leadingDigit != TriState::Off || fraction.empty()) {
        const bool group = grouping != TriState::Off;
        const QString separator = locale.groupSeparator();
        const int n = int(integerPart.size());
        for (int i = 0; i < n; ++i) {
            // Counts the digits still to come, so groups line up from the right: with 1234567 a
            // separator goes before index 1 and index 4.
            if (group && i > 0 && (n - i) % 3 == 0)
                body += separator;
            body += QChar(integerPart[std::size_t(i)]);
        }
    }
    if (!fraction.empty()) {
        body += locale.decimalPoint();
        body += QString::fromLatin1(fraction.data(), qsizetype(fraction.size()));
    }
    if (!negative)
        return body;
    if (parensForNegative == TriState::On)
        return u'(' + body + u')';
    return locale.negativeSign() + body;
}

namespace {

// Nearest integer, an exact half going to the even neighbour, whatever the
// floating-point rounding mode is.
double roundHalfEven(double x)
{
    const double floor = std::floor(x);
    const double diff = x - floor;
    if (diff < 0.5)
        return floor;
    if (diff > 0.5)
        return floor + 1.0;
    // Only an exact half gets here among finite numbers: 2.5 gives 2, 3.5 gives 4, and -2.5 has
    // floor -3, which is odd, so it gives -2. Infinities and NaN also fall through and stay
    // non-finite for checkedInteger to reject.
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

template<typename T> T checkedInteger(double rounded)
{
    // The check must come before the cast, because casting an out-of-range double to an integer is
    // undefined. NaN needs its own test since it fails both comparisons. The limits of the 16 and
    // 32-bit types used here are exact in a double; a 64-bit maximum would not be.
    if (std::isnan(rounded) || rounded < double(std::numeric_limits<T>::min())
        || rounded > double(std::numeric_limits<T>::max()))
        raiseOverflow();
    return T(rounded);
}

std::function<QDateTime()> &clock()
{
    // Empty until SetClockForTesting fills it; Now falls back to the system time while it is
    // empty.
    static std::function<QDateTime()> c;
    return c;
}

// Used for both writing and reading, so a text from DateTimeText parses back. Milliseconds are
// lost on the way.
const QString kDateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QTime timeOf(const QString &text)
{
    const QDateTime when = DateTimeFromText(text);
    if (when.isValid())
        return when.time();
    // The pattern is not anchored, so a time inside other text is found: "at 7:05" gives 7:05:00,
    // the missing seconds capture converting to 0. A match such as "25:00" is no valid time and
    // ends in the type mismatch.
    static const QRegularExpression pattern(QStringLiteral("(\\d{1,2}):(\\d{2})(?::(\\d{2}))?"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (match.hasMatch()) {
        const QTime time(
            match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
        if (time.isValid())
            return time;
    }
    throw RuntimeError(ErrTypeMismatch, QStringLiteral("Type mismatch"));
}

} // namespace

qint16 ToInt16(double x)
{
    // Rounding comes before the range check: 32767.4 still fits, while 32767.5 goes to the even
    // 32768 and raises the overflow.
    return checkedInteger<qint16>(roundHalfEven(x));
}

qint32 ToInt32(double x)
{
    return checkedInteger<qint32>(roundHalfEven(x));
}

namespace {

double storedNumber(const QVariant &value)
{
    bool ok = false;
    double number = 0;
    // A text must be a number as a whole, unlike in ParseLeadingNumber: "12 apples" is a type
    // mismatch here, not 12. A variant that cannot convert leaves ok false and ends the same way.
    if (value.typeId() == QMetaType::QString)
        number = value.toString().trimmed().toDouble(&ok);
    else if (value.canConvert<double>())
        number = value.toDouble(&ok);
    if (!ok)
        throw RuntimeError(ErrTypeMismatch, QStringLiteral("Type mismatch"));
    return number;
}

} // namespace

qint16 VariantToInt16(const QVariant &value)
{
    return ToInt16(storedNumber(value));
}

qint32 VariantToInt32(const QVariant &value)
{
    return ToInt32(storedNumber(value));
}

qint32 TruncToInt32(double x)
{
    // Truncating first lets 2147483647.9 pass as 2147483647, where ToInt32 would round up and
    // overflow.
    return checkedInteger<qint32>(std::trunc(x));
}

QString AppFolder()
{
    QString folder = QCoreApplication::applicationDirPath();
    // An application directly in the root folder gives an empty text, so appending "/name" still
    // yields a proper path.
    while (folder.endsWith(u'/'))
        folder.chop(1);
    return folder;
}

QDateTime Now()
{
    if (clock())
        return clock()();
    return QDateTime::currentDateTime();
}

void SetClockForTesting(std::function<QDateTime()> c)
{
    clock() = std::move(c);
}

QString DateTimeText(const QDateTime &when)
{
    return when.toString(kDateTimeFormat);
}

QDateTime DateTimeFromText(const QString &text)
{
    const QString trimmed = text.trimmed();
    // The format written by DateTimeText is tried first, then ISO 8601, then a time alone; the
    // first valid reading wins.
    QDateTime when = QDateTime::fromString(trimmed, kDateTimeFormat);
    if (when.isValid())
        return when;
    when = QDateTime::fromString(trimmed, Qt::ISODate);
    if (when.isValid())
        return when;
    // A bare time of day is taken as today's.
    const QTime time = QTime::fromString(trimmed, QStringLiteral("H:mm:ss"));
    if (time.isValid())
        return QDateTime(Now().date(), time);
    return {};
}

int HourOf(const QString &dateTimeText)
{
    return timeOf(dateTimeText).hour();
}

int MinuteOf(const QString &dateTimeText)
{
    return timeOf(dateTimeText).minute();
}

int SecondOf(const QString &dateTimeText)
{
    return timeOf(dateTimeText).second();
}

} // namespace host
