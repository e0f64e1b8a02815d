// SPDX-License-Identifier: MIT
#pragma once

class QWidget;

namespace ui {

// Takes resize and maximize out of the window manager's hints for `window`
// (_MOTIF_WM_HINTS on X11, the frame style on Windows; the build picks
// motif_hints_x11.cpp, motif_hints_windows.cpp, or motif_hints_none.cpp
// elsewhere, where there is nothing to clear).
void ClearMotifResize(QWidget *window);

} // namespace ui
