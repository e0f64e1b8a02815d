// SPDX-License-Identifier: MIT
#pragma once

#include "device/commands.h"
#include "device/ports.h"
#include "window/window.h"

#include <QPoint>

namespace ui {

// What runs a button's action.
enum class Trigger {
    Press, // mouse button 1 going down on it (BindPress); the keyboard runs nothing
    Click, // a whole click, by mouse or keyboard (QPushButton::clicked)
};

struct ButtonRow {
    QPointer<QPushButton> *widget; // set by BuildWindow()
    const char *text;              // its label, and its action's name in diagnostics
    QPoint topLeft;
    Trigger trigger;
    void (*run)();
};

// The window's buttons, in their tab order. The window builds and binds them
// from this list, assistive technology is shown them from it, and the tests
// find them in it; tests/system/e2e/window_buttons.py reads its rows, one per
// line as written here.
inline constexpr ButtonRow Buttons[] = {
    {&DetectBtn, "Detect Device", {60, 190}, Trigger::Press, DetectDevice},
    {&ReadBtn, "Read", {330, 190}, Trigger::Press, [] { Read_Data(COM_Number()); }},
    {&EraseBtn, "Erase", {60, 230}, Trigger::Press, [] { Erase(COM_Number()); }},
    {&ExitBtn, "Exit", {330, 230}, Trigger::Click, Exit},
};

} // namespace ui
