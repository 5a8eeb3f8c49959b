// SPDX-License-Identifier: Apache-2.0
// The keys both workbench panes answer in their lists.

#pragma once

#include <QEvent>
#include <QKeyEvent>

namespace formhost {

enum class PaneKey { None, Up, Open };

// Backspace goes to the parent folder, Enter opens the current entry.
inline PaneKey PaneKeyOf(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return PaneKey::None;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    if (key == Qt::Key_Backspace)
        return PaneKey::Up;
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        return PaneKey::Open;
    return PaneKey::None;
}

} // namespace formhost
