// SPDX-License-Identifier: Apache-2.0
// A combo box that a turn of the mouse wheel changes only while it has the
// focus: scrolling a form over it moves the form, not the choice.

#pragma once

#include <QComboBox>
#include <QWheelEvent>

namespace formhost {

class FocusCombo : public QComboBox
{
public:
    explicit FocusCombo(QWidget *parent = nullptr)
        : QComboBox(parent)
    {
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        if (hasFocus())
            QComboBox::wheelEvent(event);
        else
            event->ignore();
    }
};

} // namespace formhost
