// SPDX-License-Identifier: Apache-2.0
#include "ferrow/engine.h"
#include "ferrow/properties/ferrowproperties.h"

#include "forms/control.h"
#include "forms/elements.h"
#include "host/runtimeerror.h"

#include <QLineEdit>
#include <gtest/gtest.h>
#include <memory>

using ferrow::engine;
using ferrow::Ferrow_Properties;

namespace {

// An engine placed on a design-time form with known values.
struct PlacedEngine
{
    // Declared before control, and so destroyed after it, because control is handed its address.
    host::SimpleContainer container {false};
    std::unique_ptr<engine> control = std::make_unique<engine>();

    PlacedEngine(const QString &hostName, qint32 port, const QString &user, const QString &password,
        qint16 timeOut)
    {
        control->SetContainer(&container);
        control->InitProperties();
        control->SetRemoteHost(hostName);
        control->SetRemotePort(port);
        control->SetUserName(user);
        control->SetPassword(password);
        control->SetTimeOut(timeOut);
        // Drops whatever the set-up recorded, so a test can compare the list with exactly what
        // Apply wrote, or expect it to be empty after a mere selection.
        container.changes.clear();
    }
    engine *operator->() const { return control.get(); }
};

struct Values
{
    QString host;
    qint32 port;
    QString user;
    QString password;
    qint16 timeOut;
};

// UserName and Password are variants and are flattened to text here, so a change of the variant's
// type does not show in the result. The Apply test checks that type separately.
Values valuesOf(const engine &e)
{
    return {e.RemoteHost(), e.RemotePort(), e.UserName().toString(), e.Password().toString(),
        e.TimeOut()};
}

// Uses EXPECT throughout, so one run reports each property that differs instead of stopping at the
// first.
void expectValues(const engine &e, const Values &v)
{
    EXPECT_EQ(e.RemoteHost(), v.host);
    EXPECT_EQ(e.RemotePort(), v.port);
    EXPECT_EQ(e.UserName().toString(), v.user);
    EXPECT_EQ(e.Password().toString(), v.password);
    EXPECT_EQ(e.TimeOut(), v.timeOut);
}

// Counts the errors a page reports to its host.
struct ErrorCount
{
    int count = 0;
    explicit ErrorCount(host::PropertyPage &page)
    {
        // The lambda holds this and the connection has no context object, so it lasts as long as
        // the page. The counter must stay where it was built, and errors reported before it was
        // built are not counted.
        QObject::connect(&page, &host::PropertyPage::errorReported, [this] { ++count; });
    }
};

// Types into a text box as a user would, so that its Change event runs.
void type(host::TextBox *box, const QString &text)
{
    // QLineEdit::setText emits textChanged but not textEdited, and only when the text differs from
    // what the box already shows.
    box->editor()->setText(text);
}

// Where Tab goes from w.
QWidget *nextTabStop(QWidget *w)
{
    // The focus chain is a ring, so coming back to w means that no other widget takes Tab.
    for (QWidget *next = w->nextInFocusChain(); next != w; next = next->nextInFocusChain()) {
        // Tests the bit and not equality, since StrongFocus and WheelFocus contain TabFocus.
        if (next->focusPolicy() & Qt::TabFocus)
            return next;
    }
    return nullptr;
}

TEST(FerrowPropertiesLayout, ElementsSitWhereTheFormPutsThem)
{
    Ferrow_Properties page;
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Ferrow_Properties"));
    // At 15 twips to the pixel, 5925 / 15 is 395 and 3495 / 15 is 233.
    EXPECT_EQ(page.sizeHint(), QSize(395, 233)); // 5925 x 3495 twips

    struct Row
    {
        host::Label *label;
        host::TextBox *box;
        const char *caption;
        float labelTop;
        float boxTop;
    };
    // Rows are 650 apart and each box starts 250 below its label's top. The first label spans 120
    // to 360, its box 370 to 700, and the next label starts at 770. The order of the rows is also
    // the tab order checked below.
    const Row rows[] = {
        {page.lblRemoteHost, page.txtRemoteHost, "RemoteHost:", 120, 370},
        {page.lblRemotePort, page.txtRemotePort, "RemotePort:", 770, 1020},
        {page.lblUserName, page.txtUserName, "UserName:", 1420, 1670},
        {page.lblPassword, page.txtPassword, "Password:", 2070, 2320},
        {page.lblTimeOut, page.txtTimeOut, "TimeOut:", 2720, 2970},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.caption);
        EXPECT_EQ(row.label->Caption(), QString::fromLatin1(row.caption));
        EXPECT_FLOAT_EQ(row.label->Left(), 90);
        EXPECT_FLOAT_EQ(row.label->Top(), row.labelTop);
        EXPECT_FLOAT_EQ(row.label->Width(), 2700);
        EXPECT_FLOAT_EQ(row.label->Height(), 240);
        EXPECT_FLOAT_EQ(row.box->Left(), 90);
        EXPECT_FLOAT_EQ(row.box->Top(), row.boxTop);
        EXPECT_FLOAT_EQ(row.box->Width(), 2700);
        EXPECT_FLOAT_EQ(row.box->Height(), 330);
        EXPECT_TRUE(row.box->Text().isEmpty());
    }
    EXPECT_EQ(page.txtPassword->editor()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page.txtRemoteHost->editor()->echoMode(), QLineEdit::Normal);

    // Tab runs down the page.
    for (size_t i = 1; i < std::size(rows); ++i)
        EXPECT_EQ(nextTabStop(rows[i - 1].box->editor()), rows[i].box->editor());
    // Building the page must not by itself leave anything to apply.
    EXPECT_FALSE(page.Changed());
}

TEST(FerrowPropertiesMapping, SelectionFillsTheBoxesFromElementZeroOnly)
{
    PlacedEngine first(QStringLiteral("ftp.one.example"), 2121, QStringLiteral("alice"),
        QStringLiteral("s3cret"), -5);
    // Differs from the first control in every value, so a box filled from the wrong control would
    // show.
    PlacedEngine second(
        QStringLiteral("ftp.two.example"), 21, QStringLiteral("bob"), QStringLiteral("other"), 60);
    Ferrow_Properties page;
    // Connected before the selection, so that an error raised while the boxes fill is counted.
    ErrorCount errors(page);
    page.SetSelectedControls({first.control.get(), second.control.get()});

    EXPECT_EQ(errors.count, 0);
    EXPECT_EQ(page.txtRemoteHost->Text(), QStringLiteral("ftp.one.example"));
    EXPECT_EQ(page.txtRemotePort->Text(), QStringLiteral("2121"));
    EXPECT_EQ(page.txtUserName->Text(), QStringLiteral("alice"));
    EXPECT_EQ(page.txtPassword->Text(), QStringLiteral("s3cret"));
    EXPECT_EQ(page.txtTimeOut->Text(), QStringLiteral("-5")); // digits, no leading blank
    // Reading changes nothing on either control.
    EXPECT_TRUE(first.container.changes.isEmpty());
    EXPECT_TRUE(second.container.changes.isEmpty());
}

TEST(FerrowPropertiesMapping, ApplyWritesElementZeroInOrderAndLeavesTheOthers)
{
    PlacedEngine first(
        QStringLiteral("a.example"), 21, QStringLiteral("u1"), QStringLiteral("p1"), 60);
    PlacedEngine second(
        QStringLiteral("b.example"), 2100, QStringLiteral("u2"), QStringLiteral("p2"), 30);
    Ferrow_Properties page;
    page.SetSelectedControls({first.control.get(), second.control.get()});

    type(page.txtRemoteHost, QStringLiteral("ftp.new.example"));
    type(page.txtRemotePort, QStringLiteral("990"));
    type(page.txtUserName, QStringLiteral("carol"));
    // The blank and the comma in the password must arrive unaltered, while the blanks around the
    // timeout are dropped when it becomes the number 120.
    type(page.txtPassword, QStringLiteral("pa ss,word"));
    type(page.txtTimeOut, QStringLiteral(" 120 "));
    EXPECT_TRUE(page.Changed());

    ASSERT_TRUE(page.Apply());
    EXPECT_FALSE(page.LastError().has_value());
    EXPECT_FALSE(page.Changed());
    expectValues(*first.control,
        {QStringLiteral("ftp.new.example"), 990, QStringLiteral("carol"),
            QStringLiteral("pa ss,word"), 120});
    // The variant properties receive text.
    EXPECT_EQ(first->UserName().metaType(), QMetaType::fromType<QString>());
    // Comparing whole lists proves both the order and that each property was written once. The
    // order is the reverse of the boxes down the page.
    EXPECT_EQ(first.container.changes,
        QStringList({"TimeOut", "Password", "UserName", "RemotePort", "RemoteHost"}));

    expectValues(*second.control,
        {QStringLiteral("b.example"), 2100, QStringLiteral("u2"), QStringLiteral("p2"), 30});
    EXPECT_TRUE(second.container.changes.isEmpty());
}

TEST(FerrowPropertiesMapping, EveryBoxSetsChanged)
{
    Ferrow_Properties page;
    host::TextBox *const boxes[] = {page.txtRemoteHost, page.txtRemotePort, page.txtUserName,
        page.txtPassword, page.txtTimeOut};
    for (host::TextBox *box : boxes) {
        SCOPED_TRACE(box->objectName().toStdString());
        // Without this reset the first box would leave the flag set and the other four would pass
        // whatever they did.
        page.SetChanged(false);
        // Appending to the present text guarantees a real change; setting an equal text would
        // raise no event.
        type(box, box->Text() + QStringLiteral("x"));
        EXPECT_TRUE(page.Changed());
    }
}

// A text that does not convert stops the writes at its property.
struct FailedApply
{
    const char *name;
    const char *timeOut;
    const char *remotePort;
    int error;
    // TimeOut is written first, so a bad TimeOut gives 0. RemotePort is fourth, so a bad port
    // gives 3: TimeOut, Password and UserName are already written and are not rolled back.
    int written; // properties written before the failure, in the mapping's order
};

class FerrowPropertiesFailure : public ::testing::TestWithParam<FailedApply>
{
};

TEST_P(FerrowPropertiesFailure, StopsAtTheFailingProperty)
{
    const FailedApply &c = GetParam();
    const Values before {
        QStringLiteral("old.example"), 21, QStringLiteral("olduser"), QStringLiteral("oldpw"), 60};
    PlacedEngine e(before.host, before.port, before.user, before.password, before.timeOut);
    Ferrow_Properties page;
    // Selecting fills the boxes from the control, so it has to come before the typing.
    page.SetSelectedControls({e.control.get()});

    type(page.txtRemoteHost, QStringLiteral("new.example"));
    type(page.txtRemotePort, QString::fromLatin1(c.remotePort));
    type(page.txtUserName, QStringLiteral("newuser"));
    type(page.txtPassword, QStringLiteral("newpw"));
    type(page.txtTimeOut, QString::fromLatin1(c.timeOut));

    // Connected after the typing, so the count covers Apply alone.
    ErrorCount errors(page);
    EXPECT_FALSE(page.Apply());
    ASSERT_TRUE(page.LastError().has_value());
    EXPECT_EQ(page.LastError()->number(), c.error);
    EXPECT_EQ(errors.count, 1);
    EXPECT_TRUE(page.Changed()); // still on offer

    const QStringList order = {"TimeOut", "Password", "UserName", "RemotePort", "RemoteHost"};
    // With written at 3 this expects TimeOut, Password and UserName; with 0 it expects an empty
    // list.
    EXPECT_EQ(e.container.changes, order.mid(0, c.written));
    const Values after = valuesOf(*e.control);
    // In the port cases the text "45" was written, so 45 is expected; in the timeout cases the old
    // 60 must remain.
    EXPECT_EQ(after.timeOut, c.written > 0 ? page.txtTimeOut->Text().toShort() : before.timeOut);
    EXPECT_EQ(after.password, c.written > 1 ? QStringLiteral("newpw") : before.password);
    EXPECT_EQ(after.user, c.written > 2 ? QStringLiteral("newuser") : before.user);
    EXPECT_EQ(after.port, before.port); // every case fails at RemotePort or earlier
    EXPECT_EQ(after.host, before.host);
}

// 40000 is above 32767, the most a qint16 holds, and 99999999999 is above the 2147483647 of a
// qint32, so both overflow. An empty port is a type mismatch and does not count as 0.
INSTANTIATE_TEST_SUITE_P(Texts, FerrowPropertiesFailure,
    ::testing::Values(FailedApply {"TimeOutNotANumber", "sixty", "2121", host::ErrTypeMismatch, 0},
        FailedApply {"TimeOutOutOfRange", "40000", "2121", host::ErrOverflow, 0},
        FailedApply {"RemotePortNotANumber", "45", "ftp", host::ErrTypeMismatch, 3},
        FailedApply {"RemotePortEmpty", "45", "", host::ErrTypeMismatch, 3},
        FailedApply {"RemotePortOutOfRange", "45", "99999999999", host::ErrOverflow, 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FerrowPropertiesMapping, NoSelectionIsReportedNotACrash)
{
    Ferrow_Properties page;
    ErrorCount errors(page);
    page.SetSelectedControls({});
    // The selection itself reports the error, before Apply is called.
    ASSERT_EQ(errors.count, 1);
    EXPECT_FALSE(page.Apply());
    ASSERT_TRUE(page.LastError().has_value());
    EXPECT_EQ(page.LastError()->number(), 91);
}

// Late binding: any object with properties of those names will do.
class Lookalike : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString RemoteHost MEMBER remoteHost)
    Q_PROPERTY(qint32 RemotePort MEMBER remotePort)
    Q_PROPERTY(QVariant UserName MEMBER userName)
    Q_PROPERTY(QVariant Password MEMBER password)
    Q_PROPERTY(qint16 TimeOut MEMBER timeOut)
public:
    // The members differ from one another, so a box filled from the wrong property would show.
    QString remoteHost = QStringLiteral("h");
    qint32 remotePort = 7;
    QVariant userName = 42; // a number in a variant reads as its digits
    QVariant password = QStringLiteral("pw");
    qint16 timeOut = 3;
};

TEST(FerrowPropertiesMapping, WorksWithWhateverObjectIsElementZero)
{
    Lookalike object;
    Ferrow_Properties page;
    page.SetSelectedControls({&object});
    EXPECT_EQ(page.txtUserName->Text(), QStringLiteral("42"));
    EXPECT_EQ(page.txtRemotePort->Text(), QStringLiteral("7"));
    type(page.txtRemotePort, QStringLiteral("8"));
    ASSERT_TRUE(page.Apply());
    EXPECT_EQ(object.remotePort, 8);
    // Compared as text, so the check holds whether the variant still carries the number 42 or now
    // carries the string.
    EXPECT_EQ(object.userName.toString(), QStringLiteral("42"));
}

} // namespace

#include "propertypage_test.moc"
