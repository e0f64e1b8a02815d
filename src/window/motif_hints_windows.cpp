// SPDX-License-Identifier: MIT
#include "window/motif_hints.h"

#include <QWidget>

// Windows' counterpart of the hints: Qt gives a top-level window a sizing frame
// (WS_THICKFRAME, resize cursors on its edges) unless it is a fixed-size dialog
// frame; the maximize box already goes with the equal minimum and maximum.
void ui::ClearMotifResize(QWidget *window)
{
    window->setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
}
