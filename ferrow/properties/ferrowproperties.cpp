// SPDX-License-Identifier: Apache-2.0
#include "ferrow/properties/ferrowproperties.h"

#include "forms/elements.h"

#include <QLineEdit>

namespace ferrow {

namespace {

// Page and element measures are in twips. Each label and box pair takes 650: a label at 120 ends
// at 360, its box runs from 370 to 700, and the next label starts at 770. The last box ends at
// 2970 + 330 = 3300, inside the page height of 3495.
constexpr float PageWidth = 5925;
constexpr float PageHeight = 3495;
constexpr float ElementLeft = 90;
constexpr float ElementWidth = 2700;
constexpr float LabelHeight = 240;
constexpr float TextBoxHeight = 330;

host::Label *makeLabel(QWidget *page, const char *name, const QString &caption, float top)
{
    auto *label = new host::Label(page);
    label->setObjectName(QString::fromLatin1(name));
    label->SetCaption(caption);
    label->Move(ElementLeft, top, ElementWidth, LabelHeight);
    return label;
}

host::TextBox *makeTextBox(QWidget *page, const char *name, float top)
{
    auto *box = new host::TextBox(page);
    box->setObjectName(QString::fromLatin1(name));
    box->Move(ElementLeft, top, ElementWidth, TextBoxHeight);
    return box;
}

} // namespace

// Rows hold pointers to members, not to boxes, so one static table serves every page instance and
// is resolved through `this` at each use. A new property needs a row here and the array size
// raised in both declaration and definition.
const std::array<Ferrow_Properties::Mapping, 5> &Ferrow_Properties::mapping()
{
    static const std::array<Mapping, 5> rows = {{
        {"TimeOut", &Ferrow_Properties::txtTimeOut},
        {"Password", &Ferrow_Properties::txtPassword},
        {"UserName", &Ferrow_Properties::txtUserName},
        {"RemotePort", &Ferrow_Properties::txtRemotePort},
        {"RemoteHost", &Ferrow_Properties::txtRemoteHost},
    }};
    return rows;
}

Ferrow_Properties::Ferrow_Properties(QWidget *parent)
    : host::PropertyPage(parent)
{
    setObjectName(QStringLiteral("Ferrow_Properties"));
    setWindowTitle(QStringLiteral("Ferrow_Properties"));
    // Adding 0.5 before the cast rounds to the nearest pixel instead of cutting the fraction off.
    const QSize size(
        int(PageWidth / host::TwipsPerPixel + 0.5f), int(PageHeight / host::TwipsPerPixel + 0.5f));
    resize(size);
    setMinimumSize(size);

    // Created in tab order, down the page.
    lblRemoteHost = makeLabel(this, "lblRemoteHost", QStringLiteral("RemoteHost:"), 120);
    txtRemoteHost = makeTextBox(this, "txtRemoteHost", 370);
    lblRemotePort = makeLabel(this, "lblRemotePort", QStringLiteral("RemotePort:"), 770);
    txtRemotePort = makeTextBox(this, "txtRemotePort", 1020);
    lblUserName = makeLabel(this, "lblUserName", QStringLiteral("UserName:"), 1420);
    txtUserName = makeTextBox(this, "txtUserName", 1670);
    lblPassword = makeLabel(this, "lblPassword", QStringLiteral("Password:"), 2070);
    txtPassword = makeTextBox(this, "txtPassword", 2320);
    lblTimeOut = makeLabel(this, "lblTimeOut", QStringLiteral("TimeOut:"), 2720);
    txtTimeOut = makeTextBox(this, "txtTimeOut", 2970);
    txtPassword->SetPasswordChar(QLatin1Char('*'));

    // Qt chains tab order by pairs, so each box is linked to the one before it; the loop starts at
    // 1 for that reason.
    const host::TextBox *order[]
        = {txtRemoteHost, txtRemotePort, txtUserName, txtPassword, txtTimeOut};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1]->editor(), order[i]->editor());

    connect(txtRemoteHost, &host::TextBox::Change, this, &Ferrow_Properties::txtRemoteHost_Change);
    connect(txtRemotePort, &host::TextBox::Change, this, &Ferrow_Properties::txtRemotePort_Change);
    connect(txtUserName, &host::TextBox::Change, this, &Ferrow_Properties::txtUserName_Change);
    connect(txtPassword, &host::TextBox::Change, this, &Ferrow_Properties::txtPassword_Change);
    connect(txtTimeOut, &host::TextBox::Change, this, &Ferrow_Properties::txtTimeOut_Change);
}

Ferrow_Properties::~Ferrow_Properties() = default;

QSize Ferrow_Properties::sizeHint() const
{
    return minimumSize();
}

void Ferrow_Properties::txtRemoteHost_Change()
{
    SetChanged(true);
}

void Ferrow_Properties::txtRemotePort_Change()
{
    SetChanged(true);
}

void Ferrow_Properties::txtUserName_Change()
{
    SetChanged(true);
}

void Ferrow_Properties::txtPassword_Change()
{
    SetChanged(true);
}

void Ferrow_Properties::txtTimeOut_Change()
{
    SetChanged(true);
}

// Overwrites whatever the boxes held, unapplied edits included.
void Ferrow_Properties::SelectionChanged()
{
    // A missing element 0 reaches the host as "object not set".
    const QObject *edited = SelectedControls().value(0, nullptr);
    for (const Mapping &row : mapping()) {
        const QString text = GetPropertyText(edited, QString::fromLatin1(row.property));
        (this->*row.textBox)->SetText(text);
    }
}

void Ferrow_Properties::ApplyChanges()
{
    QObject *edited = SelectedControls().value(0, nullptr);
    for (const Mapping &row : mapping())
        SetPropertyText(edited, QString::fromLatin1(row.property), (this->*row.textBox)->Text());
}

} // namespace ferrow
