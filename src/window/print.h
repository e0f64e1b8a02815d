// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace ui {

// Shows a status message: clears the status line, pauses 0.3 s without serving
// events (Pause: a request to end cuts it short and throws), then sets Text.
// The window makes it the commands' status line.
void Print(const QString &Text);

} // namespace ui
