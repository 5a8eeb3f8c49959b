// SPDX-License-Identifier: Apache-2.0
// What the host adjusts on the form's ProgressDisplay: the captions that name
// the direction of the transfer, and the width and face of the rate box.

#pragma once

class QWidget;
class QString;

namespace formhost {

// The panel's direction captions ("Retrieving File:", "Bytes to Get:",
// "Bytes Received:") for a download, or their upload forms, each no wider
// than the download's. A panel without these captions is left alone.
void FitPanelToDirection(QWidget *display, bool upload);

// Widens the rate box to the free room beside it, and before each painting
// gives it a face small enough for the text it shows (the panel's own when
// that fits). False when the panel has no rate box.
bool FitRateBox(QWidget *display);

// The rate box of the panel, or nullptr.
QWidget *RateBox(QWidget *display);

} // namespace formhost
