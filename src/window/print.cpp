// SPDX-License-Identifier: MIT
#include "window/print.h"

#include "device/pause.h"
#include "window/accessibility.h"
#include "window/window.h"

#include <QLabel>

// Replaces the status line's text and announces it last, because the notification screen readers
// query takes its name from Display.
void ui::Print(const QString &Text)
{
    constexpr int PauseMs = 300;
    Display->setText(QString());
    Pause(PauseMs);
    Display->setText(Text);
    AnnounceStatus(Text);
}
