// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "ferrow/export.h"

#include "forms/propertypage.h"

#include <array>

namespace host {
class Label;
class TextBox;
} // namespace host

namespace ferrow {

// Design-time property page of `engine`: edits RemoteHost, RemotePort,
// UserName, Password and TimeOut of element 0 of SelectedControls as text.
//
// SelectionChanged reads the five properties by name into the text boxes;
// ApplyChanges writes the texts back by name, in the order TimeOut, Password,
// UserName, RemotePort, RemoteHost. The page checks no text: a value the
// host cannot convert (a TimeOut that is not a number) raises a run-time
// error that ends ApplyChanges there, the earlier writes having been made.
// Editing any text box sets Changed.
class FERROW_EXPORT Ferrow_Properties : public host::PropertyPage
{
    Q_OBJECT
public:
    explicit Ferrow_Properties(QWidget *parent = nullptr);
    ~Ferrow_Properties() override;

    QSize sizeHint() const override;

    // The page's elements, for hosts and tests.
    host::Label *lblRemoteHost = nullptr;
    host::TextBox *txtRemoteHost = nullptr;
    host::Label *lblRemotePort = nullptr;
    host::TextBox *txtRemotePort = nullptr;
    host::Label *lblUserName = nullptr;
    host::TextBox *txtUserName = nullptr;
    host::Label *lblPassword = nullptr;
    host::TextBox *txtPassword = nullptr;
    host::Label *lblTimeOut = nullptr;
    host::TextBox *txtTimeOut = nullptr;

protected:
    void ApplyChanges() override;
    void SelectionChanged() override;

private:
    void txtRemoteHost_Change();
    void txtRemotePort_Change();
    void txtUserName_Change();
    void txtPassword_Change();
    void txtTimeOut_Change();

    struct Mapping
    {
        const char *property;
        host::TextBox *Ferrow_Properties::*textBox;
    };
    // Both copies handle the properties in this order.
    static const std::array<Mapping, 5> &mapping();
};

} // namespace ferrow
