// SPDX-License-Identifier: Apache-2.0
// A combo box and a spin box that a turn of the mouse wheel changes only
// while they have the focus: scrolling a form over them moves the form, not
// the choice.

#pragma once

#include <QComboBox>
#include <QSpinBox>
#include <QWheelEvent>

namespace formhost {

template<class Base> class FocusWheel : public Base
{
public:
    explicit FocusWheel(QWidget *parent = nullptr)
        : Base(parent)
    {
        this->setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        if (this->hasFocus())
            Base::wheelEvent(event);
        else
            event->ignore();
    }
};

using FocusCombo = FocusWheel<QComboBox>;
using FocusSpin = FocusWheel<QSpinBox>;

} // namespace formhost
