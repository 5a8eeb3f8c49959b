// SPDX-License-Identifier: Apache-2.0
#include "host/runtime.h"
#include "host/runtimeerror.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace host;

namespace {

// Checks the conversions between numbers and text: reading a number from the start of a string,
// writing one out, formatting with a locale's separators, and fitting a value into 16 or 32 bits.
// Most of it is table driven: a plain struct holds one row, a fixture takes that struct as its
// parameter, a single TEST_P body does the check, and the instantiation after it supplies the
// rows. Behaviour that doesn't fit a row, such as very long digit strings and raised errors, has a
// TEST of its own. The tests share no mutable state, so their order doesn't matter.
struct ParseCase
{
    const char *text;
    double expected;
};

class ParseLeadingNumberTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseLeadingNumberTest, ReadsTheLeadingNumber)
{
    const ParseCase &c = GetParam();
    // EXPECT_DOUBLE_EQ accepts a difference of up to four units in the last place and treats -0
    // and 0 as equal, so the "-0" row says nothing about the sign of zero.
    EXPECT_DOUBLE_EQ(ParseLeadingNumber(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// Blanks, tabs and line ends are skipped even between digits, so "4 2" is 42 and "213 2048" is
// 2132048. Reading stops at the first character that can't continue the number: "1.2.3" gives 1.2.
// An exponent may start with E or D in either case but counts only when a digit follows its
// optional sign, so "1E+" is 1 and "512 Dec 12 file" stays 512. Text with no leading number gives
// 0, not an error.
INSTANTIATE_TEST_SUITE_P(Table, ParseLeadingNumberTest,
    ::testing::Values(ParseCase {"", 0}, ParseCase {"abc", 0}, ParseCase {"42", 42},
        ParseCase {"  42", 42}, ParseCase {"\t\n 42", 42}, ParseCase {"4 2", 42},
        ParseCase {"1 2\t3\n4", 1234}, ParseCase {"-17", -17}, ParseCase {"+17", 17},
        ParseCase {" - 17", -17}, ParseCase {"--5", 0}, ParseCase {"-", 0},
        ParseCase {"3.25", 3.25}, ParseCase {".5", 0.5}, ParseCase {"5.", 5},
        ParseCase {"1.2.3", 1.2}, ParseCase {".", 0}, ParseCase {"1e3", 1000},
        ParseCase {"1E3", 1000}, ParseCase {"2.5E-2", 0.025}, ParseCase {"1D3", 1000},
        ParseCase {"1d+3", 1000}, ParseCase {"1 E - 3", 0.001}, ParseCase {"1E", 1},
        ParseCase {"1E+", 1}, ParseCase {"512 Dec 12 file", 512},
        ParseCase {" 1 File Receiver[ 512]", 1}, ParseCase {" 512]", 512},
        ParseCase {"213 2048\r\n", 2132048}, ParseCase {"007", 7}, ParseCase {"0.000125", 0.000125},
        ParseCase {"-0", 0}, ParseCase {"12abc34", 12}, ParseCase {"1,5", 1},
        ParseCase {"1e-400", 0}, ParseCase {"0e999999999999", 0}, ParseCase {"E5", 0}));

TEST(ParseLeadingNumber, HugeExponentsGiveInfinityOrZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ParseLeadingNumber(QStringLiteral("1E400")), inf);
    EXPECT_EQ(ParseLeadingNumber(QStringLiteral("-1E400")), -inf);
    // This exponent has 23 digits, more than a 64-bit integer can hold, so it has to be capped
    // while it is read; a wrapped value could turn infinity into zero or the reverse.
    EXPECT_EQ(ParseLeadingNumber(QStringLiteral("1E99999999999999999999999")), inf);
    EXPECT_EQ(ParseLeadingNumber(QStringLiteral("1E-99999999999999999999999")), 0.0);
}

// Digits and exponent have to be combined before a value is judged too large or too small. In the
// last check the 7 stands at place 3001 after the point, so it is 7E-3001, and E3005 lifts it to
// 7E4; converting the fraction first would already have given 0.
TEST(ParseLeadingNumber, ThousandsOfDigitsStayExact)
{
    // 5000 digits: "1" then zeros, so 1E4999, which is beyond a double.
    const QString big = u'1' + QString(4999, u'0');
    EXPECT_EQ(ParseLeadingNumber(big), std::numeric_limits<double>::infinity());
    // The same digits scaled back down land on 1 exactly.
    EXPECT_DOUBLE_EQ(ParseLeadingNumber(big + QStringLiteral("E-4999")), 1.0);
    // A long fraction keeps its value and its first digits.
    EXPECT_DOUBLE_EQ(ParseLeadingNumber(QStringLiteral("0.") + QString(3000, u'3')), 1.0 / 3.0);
    // Many leading zeros after the point.
    EXPECT_DOUBLE_EQ(ParseLeadingNumber(QStringLiteral("0.") + QString(3000, u'0') + u'7'
                         + QStringLiteral("E3005")),
        7e4);
}

struct RealTextCase
{
    double n;
    // A number that isn't negative starts with a blank in the place where the minus sign would
    // stand.
    const char *text;
};

class NumberTextReal : public ::testing::TestWithParam<RealTextCase>
{
};

TEST_P(NumberTextReal, Formats)
{
    EXPECT_EQ(NumberText(GetParam().n).toStdString(), GetParam().text);
}

// At most 15 significant digits are shown: 100/7 has two before the point and 13 after. 1e14 needs
// exactly 15 and is written out, while 1e15 would need 16 and switches to exponent form. Among
// small values 0.0001 stays plain and 0.00001 becomes 1E-05, with a sign and at least two digits
// in the exponent. Negative zero prints without its minus.
INSTANTIATE_TEST_SUITE_P(Table, NumberTextReal,
    ::testing::Values(RealTextCase {0.0, " 0"}, RealTextCase {-0.0, " 0"}, RealTextCase {1.0, " 1"},
        RealTextCase {-1.0, "-1"}, RealTextCase {0.5, " 0.5"}, RealTextCase {-0.25, "-0.25"},
        RealTextCase {512.0, " 512"}, RealTextCase {1234.5678, " 1234.5678"},
        RealTextCase {1.0 / 3.0, " 0.333333333333333"},
        RealTextCase {2.0 / 3.0, " 0.666666666666667"},
        RealTextCase {100.0 / 7.0, " 14.2857142857143"}, RealTextCase {1e14, " 100000000000000"},
        RealTextCase {1e15, " 1E+15"}, RealTextCase {1e20, " 1E+20"},
        RealTextCase {-1e20, "-1E+20"}, RealTextCase {1.5e-7, " 1.5E-07"},
        RealTextCase {0.0001, " 0.0001"}, RealTextCase {0.00001, " 1E-05"},
        RealTextCase {123456789012345678.0, " 1.23456789012346E+17"},
        RealTextCase {2147483647.0, " 2147483647"}));

TEST(NumberText, IntegersPrintEveryDigit)
{
    EXPECT_EQ(NumberText(qint64(0)), QStringLiteral(" 0"));
    EXPECT_EQ(NumberText(1), QStringLiteral(" 1"));
    EXPECT_EQ(NumberText(qint16(-32768)), QStringLiteral("-32768"));
    // This is 2^53 + 1, the first whole number a double can't hold; a detour through double would
    // print a final 2. It also has 16 digits, which the real form would round to 15.
    EXPECT_EQ(NumberText(qint64(9007199254740993)), QStringLiteral(" 9007199254740993"));
    // The lowest value has no positive counterpart in 64 bits, so negating it before printing its
    // digits would overflow.
    EXPECT_EQ(
        NumberText(std::numeric_limits<qint64>::min()), QStringLiteral("-9223372036854775808"));
}

TEST(NumberText, RoundTripsThroughTheParser)
{
    for (double n : {0.1, 3.14159265358979, -2.5e-9, 6.02214076e23, 1e15, 12345.0}) {
        const double back = ParseLeadingNumber(NumberText(n));
        // Fifteen digits don't restore every double bit for bit, so the tolerance is relative: for
        // 12345.0 it is about 1.2E-10. The leading blank that NumberText writes is skipped by the
        // parser.
        EXPECT_NEAR(back, n, std::fabs(n) * 1e-14) << NumberText(n).toStdString();
    }
}

struct GroupedCase
{
    const char *locale;
    // Given in the form NumberText writes, with a point as the decimal mark whatever the locale;
    // only the result uses the locale's marks.
    const char *number;
    int decimals;
    // Off drops the zero before the decimal mark, so 0.5 becomes ".50". In these rows the system
    // default keeps it, as On does.
    TriState leading;
    // On wraps a negative result in parentheses instead of giving it a minus sign; the system
    // default keeps the minus.
    TriState parens;
    TriState grouping;
    const char *expected;
};

class FormatGroupedTest : public ::testing::TestWithParam<GroupedCase>
{
};

TEST_P(FormatGroupedTest, Formats)
{
    const GroupedCase &c = GetParam();
    // Qt's C locale leaves out group separators by default, yet the C rows expect "1,234.57", so
    // grouping has to follow the grouping argument and not the locale's own number options.
    const QLocale locale = QString::fromLatin1(c.locale) == QLatin1String("C")
        ? QLocale::c()
        : QLocale(QString::fromLatin1(c.locale));
    EXPECT_EQ(FormatGrouped(QString::fromLatin1(c.number), c.decimals, c.leading, c.parens,
                  c.grouping, locale)
                  .toStdString(),
        c.expected)
        << c.locale << " '" << c.number << "' " << c.decimals;
}

constexpr TriState D = TriState::SystemDefault;
constexpr TriState On = TriState::On;
constexpr TriState Off = TriState::Off;

// Halves go away from zero and are judged on the decimal digits: 2.675 is slightly below the half
// as a double, yet gives 2.68. A carry can add a group, as when 999.995 becomes 1,000.00. A value
// that rounds to zero loses its minus, and with no decimals a lone 0 stays even when the leading
// zero is Off.
INSTANTIATE_TEST_SUITE_P(Table, FormatGroupedTest,
    ::testing::Values(GroupedCase {"en_US", " 1234.567", 2, D, D, D, "1,234.57"},
        GroupedCase {"en_US", " 1234.567", 2, D, D, Off, "1234.57"},
        GroupedCase {"en_US", " 1234567.891", 2, D, D, On, "1,234,567.89"},
        GroupedCase {"en_US", " 123456", 0, D, D, On, "123,456"},
        GroupedCase {"en_US", " 0.5", 2, D, D, D, "0.50"},
        GroupedCase {"en_US", " 0.5", 2, Off, D, D, ".50"},
        GroupedCase {"en_US", " 0.5", 2, On, D, D, "0.50"},
        GroupedCase {"en_US", "-1234.5", 2, D, D, D, "-1,234.50"},
        GroupedCase {"en_US", "-1234.5", 2, D, On, D, "(1,234.50)"},
        GroupedCase {"en_US", "-1234.5", 2, D, Off, D, "-1,234.50"},
        GroupedCase {"en_US", "-0.25", 2, Off, On, D, "(.25)"},
        GroupedCase {"en_US", " 2.675", 2, D, D, D, "2.68"},
        GroupedCase {"en_US", " 1.005", 2, D, D, D, "1.01"},
        GroupedCase {"en_US", " 0.125", 2, D, D, D, "0.13"},
        GroupedCase {"en_US", "-0.125", 2, D, D, D, "-0.13"},
        GroupedCase {"en_US", " 999.995", 2, D, D, D, "1,000.00"},
        GroupedCase {"en_US", " 9.5", 0, D, D, D, "10"},
        GroupedCase {"en_US", "-0.001", 2, D, D, D, "0.00"},
        GroupedCase {"en_US", " 0", 2, D, D, D, "0.00"},
        GroupedCase {"en_US", " 0", 0, Off, D, D, "0"},
        GroupedCase {"en_US", " 1E+20", 0, D, D, D, "100,000,000,000,000,000,000"},
        GroupedCase {"en_US", " 1.5E-07", 8, D, D, D, "0.00000015"},
        GroupedCase {"en_US", " 33.3333333333333", 2, D, D, D, "33.33"},
        GroupedCase {"en_US", "abc", 2, D, D, D, "0.00"},
        GroupedCase {"de_DE", " 1234.567", 2, D, D, D, "1.234,57"},
        GroupedCase {"de_DE", " 1234.567", 2, D, D, Off, "1234,57"},
        GroupedCase {"de_DE", " 0.5", 2, Off, D, D, ",50"},
        GroupedCase {"de_DE", "-1234567.5", 1, D, On, D, "(1.234.567,5)"},
        GroupedCase {"de_DE", " 2.675", 2, D, D, D, "2,68"},
        GroupedCase {"C", " 1234.567", 2, D, D, D, "1,234.57"},
        GroupedCase {"C", " 1234.567", 2, D, D, Off, "1234.57"},
        GroupedCase {"C", "-12.5", 0, D, D, D, "-13"}));

TEST(FormatGrouped, NonFiniteNumberIsAnOverflow)
{
    try {
        FormatGrouped(QStringLiteral("1E999"), 2);
        // FAIL records the failure and returns without throwing, so the handler below sees only
        // what FormatGrouped raises.
        FAIL() << "no error";
    } catch (const RuntimeError &e) {
        EXPECT_EQ(e.number(), ErrOverflow);
    }
}

struct RoundCase
{
    double x;
    qint32 expected;
};

class ToInt32Rounding : public ::testing::TestWithParam<RoundCase>
{
};

TEST_P(ToInt32Rounding, NearestHalvesToEven)
{
    EXPECT_EQ(ToInt32(GetParam().x), GetParam().expected) << GetParam().x;
    // Rows whose result fits 16 bits are checked against ToInt16 too; the others would raise an
    // overflow there.
    if (GetParam().expected >= -32768 && GetParam().expected <= 32767)
        EXPECT_EQ(ToInt16(GetParam().x), GetParam().expected) << GetParam().x;
}

// The range applies to the rounded value: 2147483647.4 rounds down to the limit and passes, and
// -32768.5 is a half that goes to the even -32768, which still fits 16 bits.
INSTANTIATE_TEST_SUITE_P(Table, ToInt32Rounding,
    ::testing::Values(RoundCase {0.0, 0}, RoundCase {0.4, 0}, RoundCase {0.5, 0},
        RoundCase {0.6, 1}, RoundCase {1.5, 2}, RoundCase {2.5, 2}, RoundCase {3.5, 4},
        RoundCase {-0.5, 0}, RoundCase {-1.5, -2}, RoundCase {-2.5, -2}, RoundCase {-2.6, -3},
        RoundCase {2.4999999999999996, 2}, RoundCase {32767.4, 32767}, RoundCase {-32768.5, -32768},
        RoundCase {2147483647.4, 2147483647}, RoundCase {-2147483648.5, -2147483648}));

TEST(Conversions, OverflowRaisesRunTimeError6)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 32767.5 is a half whose even neighbour is 32768, one too many, and -32768.6 rounds to
    // -32769. NaN needs its own rows because every ordered comparison with it is false, so a test
    // for "below the minimum or above the maximum" would let it through.
    const std::function<void()> cases[] = {
        [] { ToInt16(32767.5); },
        [] { ToInt16(-32768.6); },
        [] { ToInt16(1e10); },
        [=] { ToInt16(nan); },
        [] { ToInt32(2147483647.5); },
        [] { ToInt32(-2.2e9); },
        [=] { ToInt32(inf); },
        [=] { ToInt32(nan); },
        [] { TruncToInt32(2.2e9); },
        [=] { TruncToInt32(-inf); },
        [=] { TruncToInt32(nan); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        try {
            cases[i]();
            // Unlike FAIL, this doesn't leave the test, so the remaining cases still run.
            ADD_FAILURE() << "case " << i << " did not raise";
        } catch (const RuntimeError &e) {
            EXPECT_EQ(e.number(), ErrOverflow) << "case " << i;
            EXPECT_EQ(e.description(), QStringLiteral("Overflow"));
            EXPECT_STREQ(e.what(), "Run-time error 6: Overflow");
        }
    }
}

TEST(Conversions, TruncationGoesTowardZero)
{
    EXPECT_EQ(TruncToInt32(2.9), 2);
    EXPECT_EQ(TruncToInt32(-2.9), -2);
    // The fraction is dropped before the range is checked, so this passes although ToInt32 raises
    // an overflow from 2147483647.5 upwards.
    EXPECT_EQ(TruncToInt32(2147483647.9), 2147483647);
    EXPECT_EQ(TruncToInt32(-2147483648.9), -2147483647 - 1);
}

} // namespace

// Stored values read back as integers, as a control's ReadProperties does.
TEST(VariantToInteger, NumbersAndNumericTextRoundHalvesToEven)
{
    EXPECT_EQ(host::VariantToInt32(QVariant(qint32(70000))), 70000);
    EXPECT_EQ(host::VariantToInt32(QVariant(QStringLiteral(" 1500 "))), 1500);
    EXPECT_EQ(host::VariantToInt32(QVariant(2.5)), 2);
    EXPECT_EQ(host::VariantToInt16(QVariant(QStringLiteral("3.5"))), 4);
    EXPECT_EQ(host::VariantToInt16(QVariant(qint16(-7))), -7);
    // Gives the number of the error raised, or 0 if there was none, so a conversion that wrongly
    // succeeds shows up as a failed comparison.
    const auto number = [](auto convert) {
        try {
            convert();
        } catch (const host::RuntimeError &e) {
            return e.number();
        }
        return 0;
    };
    // ParseLeadingNumber reads such text as 0; here it has to be an error, and so does an empty
    // variant.
    EXPECT_EQ(number([] { host::VariantToInt32(QVariant(QStringLiteral("lots"))); }),
        host::ErrTypeMismatch);
    EXPECT_EQ(number([] { host::VariantToInt32(QVariant()); }), host::ErrTypeMismatch);
    // 40000 is a proper number that merely exceeds 32767, so the error is an overflow and not a
    // type mismatch.
    EXPECT_EQ(number([] { host::VariantToInt16(QVariant(40000)); }), host::ErrOverflow);
    EXPECT_EQ(number([] { host::VariantToInt32(QVariant(1e12)); }), host::ErrOverflow);
}
