// SPDX-License-Identifier: MIT
#pragma once

class QWidget;

namespace ui {

// Takes resize and maximize out of the window manager's hints for `window`
// (_MOTIF_WM_HINTS on X11; the build picks motif_hints_x11.cpp there and
// motif_hints_none.cpp elsewhere, where there is nothing to clear).
void ClearMotifResize(QWidget *window);

} // namespace ui
