// SPDX-License-Identifier: Apache-2.0
// A combo box and a spin box that a turn of the mouse wheel changes only
// while they have the focus: scrolling a form over them moves the form, not
// the choice.

#pragma once

#include <QComboBox>
#include <QSpinBox>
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

class FocusSpin : public QSpinBox
{
public:
    explicit FocusSpin(QWidget *parent = nullptr)
        : QSpinBox(parent)
    {
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        if (hasFocus())
            QSpinBox::wheelEvent(event);
        else
            event->ignore();
    }
};

} // namespace formhost
