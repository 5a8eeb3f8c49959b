// SPDX-License-Identifier: Apache-2.0
// The property page base: properties by name as text, and the reporting of
// a failed write that ends ApplyChanges.
#include "forms/propertypage.h"

#include <gtest/gtest.h>

using host::PropertyPage;
using host::RuntimeError;

namespace {

// An object whose properties cover the conversions under test: two integer widths, variants, a
// string, a bool and a double, plus one with a throwing setter and one without a setter. Tests
// create fresh ones, so the defaults below are what they expect to find in a property that was not
// written.
class Target : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint16 TimeOut MEMBER timeOut)
    Q_PROPERTY(QVariant Password MEMBER password)
    Q_PROPERTY(QVariant UserName MEMBER userName)
    Q_PROPERTY(qint32 RemotePort MEMBER remotePort)
    Q_PROPERTY(QString RemoteHost MEMBER remoteHost)
    Q_PROPERTY(bool Passive MEMBER passive)
    Q_PROPERTY(double Rate MEMBER rate)
    Q_PROPERTY(qint32 LastErrorCode READ lastErrorCode WRITE setLastErrorCode)
    Q_PROPERTY(qint32 Count READ count)
public:
    qint32 lastErrorCode() const { return 0; }
    void setLastErrorCode(qint32)
    {
        // The error has to travel through Qt's property write and reach the caller of
        // SetPropertyText with its number intact.
        throw RuntimeError(host::ErrCannotSetAtRunTime, "Property cannot be set at run time");
    }
    qint32 count() const { return 3; }

    qint16 timeOut = 60;
    QVariant password = QString("pw");
    QVariant userName = QString("anonymous");
    qint32 remotePort = 21;
    QString remoteHost = "ftp.example.net";
    bool passive = true;
    double rate = 2.5;
};

// One conversion: the text written and the text then read back. The error number is looked at only
// when readBack is null; the other rows carry 0.
struct TextCase
{
    const char *property;
    const char *text;
    const char *readBack; // nullptr when the write must fail
    int error;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.property << " <- \"" << c.text << "\"";
}

// The parameterised runs are reported as Table/PropertyText, apart from the plain tests below that
// also use the name PropertyText.
class PropertyText : public ::testing::TestWithParam<TextCase>
{
};

} // namespace

TEST_P(PropertyText, ConvertsLikeTheHost)
{
    const TextCase c = GetParam();
    Target target;
    // Taken before the write, to prove at the end that a refused text left the old value in place.
    const QString before = PropertyPage::GetPropertyText(&target, c.property);
    if (c.readBack) {
        PropertyPage::SetPropertyText(&target, c.property, QString::fromUtf8(c.text));
        EXPECT_EQ(
            PropertyPage::GetPropertyText(&target, c.property), QString::fromUtf8(c.readBack));
        return;
    }
    try {
        PropertyPage::SetPropertyText(&target, c.property, QString::fromUtf8(c.text));
        // FAIL records the failure and returns, so the handler below sees just what the write
        // itself threw.
        FAIL() << "accepted \"" << c.text << "\" into " << c.property;
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.number(), c.error);
        if (c.error == host::ErrTypeMismatch)
            EXPECT_EQ(error.description(), "Type mismatch");
    }
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, c.property), before);
}

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, .5 gives 0. The range is checked
// after rounding, so -32768.5 fits as -32768 while 32767.5 becomes 32768 and overflows. Outer
// blanks are dropped for numbers but kept for strings; a blank after the sign, an exponent or
// trailing letters are a type mismatch. The number 70000 overflows the 16-bit TimeOut and fits the
// 32-bit RemotePort. A bool takes its words or a number, -1 reading back as True.
INSTANTIATE_TEST_SUITE_P(Table, PropertyText,
    ::testing::Values(TextCase {"TimeOut", "12", "12", 0}, TextCase {"TimeOut", " 12 ", "12", 0},
        TextCase {"TimeOut", "-3", "-3", 0}, TextCase {"TimeOut", "+7", "7", 0},
        TextCase {"TimeOut", "2.5", "2", 0}, TextCase {"TimeOut", "3.5", "4", 0},
        TextCase {"TimeOut", ".5", "0", 0}, TextCase {"TimeOut", "-32768", "-32768", 0},
        TextCase {"TimeOut", "-32768.5", "-32768", 0},
        TextCase {"TimeOut", "abc", nullptr, host::ErrTypeMismatch},
        TextCase {"TimeOut", "", nullptr, host::ErrTypeMismatch},
        TextCase {"TimeOut", "1e3", nullptr, host::ErrTypeMismatch},
        TextCase {"TimeOut", "12abc", nullptr, host::ErrTypeMismatch},
        TextCase {"TimeOut", "- 3", nullptr, host::ErrTypeMismatch},
        TextCase {"TimeOut", "70000", nullptr, host::ErrOverflow},
        TextCase {"TimeOut", "32767.5", nullptr, host::ErrOverflow},
        TextCase {"RemotePort", "12", "12", 0}, TextCase {"RemotePort", " 70000 ", "70000", 0},
        TextCase {"RemotePort", "2.5", "2", 0},
        TextCase {"RemotePort", "-2147483648", "-2147483648", 0},
        TextCase {"RemotePort", "2147483648", nullptr, host::ErrOverflow},
        TextCase {"RemotePort", "99999999999999999999999999", nullptr, host::ErrOverflow},
        TextCase {"RemotePort", "abc", nullptr, host::ErrTypeMismatch},
        TextCase {"RemoteHost", " 12 ", " 12 ", 0}, TextCase {"RemoteHost", "", "", 0},
        TextCase {"RemoteHost", "abc", "abc", 0}, TextCase {"Password", "12", "12", 0},
        TextCase {"Password", "abc", "abc", 0}, TextCase {"UserName", "", "", 0},
        TextCase {"Passive", "False", "False", 0}, TextCase {"Passive", "-1", "True", 0},
        TextCase {"Passive", "maybe", nullptr, host::ErrTypeMismatch},
        TextCase {"Rate", " 0.25", "0.25", 0}),
    [](const ::testing::TestParamInfo<TextCase> &info) {
        // Several rows share a property, so the index makes the name unique, as in TimeOut_0.
        return std::string(info.param.property) + "_" + std::to_string(info.index);
    });

TEST(PropertyText, VariantPropertyTakesTheTextAsText)
{
    Target target;
    // The leading zeros would be lost if the text passed through a number on its way into the
    // variant.
    PropertyPage::SetPropertyText(&target, "Password", "0012");
    EXPECT_EQ(target.password.metaType().id(), QMetaType::QString);
    EXPECT_EQ(target.password.toString(), "0012");
}

TEST(PropertyText, NumbersReadAsDigitsWithoutLeadingBlank)
{
    Target target;
    target.timeOut = -5;
    target.remotePort = 2147483647;
    // A variant is read by the value it holds, here a 16-bit integer.
    target.userName = QVariant::fromValue(qint16(7));
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "TimeOut"), "-5");
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "RemotePort"), "2147483647");
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "UserName"), "7");
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "Rate"), "2.5");
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "Passive"), "True");
    // An invalid variant reads as empty text and is not an error.
    target.userName = QVariant();
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "UserName"), "");
}

TEST(PropertyText, UnknownNamesAndSetterErrorsReachTheCaller)
{
    Target target;
    // The second name differs from TimeOut only in case, so lookup must be case-sensitive.
    for (const char *name : {"NoSuchThing", "timeout", ""}) {
        try {
            PropertyPage::GetPropertyText(&target, name);
            // Does not return, unlike FAIL, so the remaining names are still tried.
            ADD_FAILURE() << "read " << name;
        } catch (const RuntimeError &error) {
            EXPECT_EQ(error.number(), 438);
            EXPECT_EQ(error.description(), "Object doesn't support this property or method");
        }
        try {
            PropertyPage::SetPropertyText(&target, name, "1");
            ADD_FAILURE() << "wrote " << name;
        } catch (const RuntimeError &error) {
            EXPECT_EQ(error.number(), 438);
        }
    }
    try {
        PropertyPage::SetPropertyText(&target, "LastErrorCode", "5");
        FAIL() << "the setter's error was lost";
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.number(), host::ErrCannotSetAtRunTime);
    }
    // Count has no setter: the write must raise instead of being silently ignored, and the value
    // stays 3.
    EXPECT_THROW(PropertyPage::SetPropertyText(&target, "Count", "5"), RuntimeError);
    EXPECT_EQ(PropertyPage::GetPropertyText(&target, "Count"), "3");
    // A null object is reported as a RuntimeError too.
    EXPECT_THROW(PropertyPage::GetPropertyText(nullptr, "Count"), RuntimeError);
}

namespace {

// A page that copies five texts to the selected control, in a fixed order.
class Page : public PropertyPage
{
public:
    // Paired with names by index. The list is not const, so a test can spoil one entry and later
    // repair it.
    QStringList texts {"30", "secret", "me", "2121", "ftp.example.org"};
    const QStringList names {"TimeOut", "Password", "UserName", "RemotePort", "RemoteHost"};
    QStringList shown;
    int selections = 0;

protected:
    // Catches nothing: an error from one write leaves the loop, so earlier properties keep their
    // new values and later ones are not reached.
    void ApplyChanges() override
    {
        for (int i = 0; i < names.size(); ++i)
            SetPropertyText(SelectedControls().at(0), names[i], texts[i]);
    }
    void SelectionChanged() override
    {
        ++selections;
        // Cleared before the first read, so that a failing read cannot leave the texts of the
        // previous selection behind.
        shown.clear();
        for (const QString &name : names)
            shown.append(GetPropertyText(SelectedControls().at(0), name));
    }
};

} // namespace

TEST(PropertyPage, SelectionReadsElementZero)
{
    Page page;
    Target a, b;
    b.remoteHost = "other";
    // Selecting calls SelectionChanged once for the whole list. The host name "other" of the
    // second object must not turn up in shown.
    page.SetSelectedControls({&a, &b});
    EXPECT_EQ(page.selections, 1);
    EXPECT_EQ(page.SelectedControls().size(), 2);
    EXPECT_EQ(page.shown, (QStringList {"60", "pw", "anonymous", "21", "ftp.example.net"}));
    EXPECT_FALSE(page.LastError().has_value());
}

TEST(PropertyPage, ApplyWritesElementZeroAndClearsChanged)
{
    Page page;
    Target a, b;
    page.SetSelectedControls({&a, &b});
    int changed = 0;
    QObject::connect(&page, &PropertyPage::changedChanged, [&] { ++changed; });
    page.SetChanged(true);
    // Setting the same value again must not signal a second time.
    page.SetChanged(true);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(page.Apply());
    EXPECT_FALSE(page.Changed());
    EXPECT_EQ(a.timeOut, 30);
    EXPECT_EQ(a.password.toString(), "secret");
    EXPECT_EQ(a.remotePort, 2121);
    EXPECT_EQ(a.remoteHost, "ftp.example.org");
    // The second selected object keeps its defaults, as ApplyChanges writes to element zero alone.
    EXPECT_EQ(b.timeOut, 60);
    EXPECT_EQ(b.remoteHost, "ftp.example.net");
}

TEST(PropertyPage, FailedConversionEndsApplyChangesAndIsReported)
{
    struct Row
    {
        int badIndex;
        const char *badText;
        int error;
        int writtenBefore; // how many of the five were written
    };
    // In the second row entry 3 is bad: TimeOut, Password and UserName are written, RemotePort
    // refuses "x" and RemoteHost is not reached, which makes three.
    const Row rows[] = {{0, "abc", host::ErrTypeMismatch, 0}, {3, "x", host::ErrTypeMismatch, 3},
        {0, "70000", host::ErrOverflow, 0}};
    for (const Row &row : rows) {
        Page page;
        Target a;
        page.SetSelectedControls({&a});
        page.texts[row.badIndex] = row.badText;
        int reported = 0;
        QObject::connect(&page, &PropertyPage::errorReported, [&] { ++reported; });
        page.SetChanged(true);
        EXPECT_FALSE(page.Apply());
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(page.LastError().has_value());
        EXPECT_EQ(page.LastError()->number(), row.error);
        EXPECT_EQ(reported, 1);
        // The page stays marked as changed after a failure, so the edit can be applied again.
        EXPECT_TRUE(page.Changed());
        EXPECT_EQ(a.timeOut, row.writtenBefore > 0 ? 30 : 60);
        EXPECT_EQ(a.password.toString(), row.writtenBefore > 1 ? "secret" : "pw");
        EXPECT_EQ(a.userName.toString(), row.writtenBefore > 2 ? "me" : "anonymous");
        // No row goes wrong later than entry 3, so the port and the host keep their defaults in
        // all of them.
        EXPECT_EQ(a.remotePort, 21);
        EXPECT_EQ(a.remoteHost, "ftp.example.net");
        // The next successful run clears the error.
        page.texts[row.badIndex] = row.badIndex == 0 ? "30" : "2121";
        EXPECT_TRUE(page.Apply());
        EXPECT_FALSE(page.LastError().has_value());
    }
}

TEST(PropertyPage, FailedReadInSelectionChangedIsReported)
{
    Page page;
    QObject plain; // has none of the properties
    // The error thrown inside SelectionChanged is caught and kept in LastError; it does not leave
    // this call. The first read already fails, hence the empty list below.
    page.SetSelectedControls({&plain});
    ASSERT_TRUE(page.LastError().has_value());
    EXPECT_EQ(page.LastError()->number(), 438);
    EXPECT_TRUE(page.shown.isEmpty());
}

#include "propertypage_tests.moc"
