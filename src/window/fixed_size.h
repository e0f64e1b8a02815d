// SPDX-License-Identifier: MIT
#pragma once

#include <QSize>

class QWidget;

namespace ui {

// Gives a top-level window one size that no window manager changes: equal
// minimum and maximum, no maximize button, "not resizable" in the Motif hints
// on X11, and the size restored should a window manager resize it anyway.
// Call before the window is shown.
void FixSize(QWidget *window, QSize size);

} // namespace ui
