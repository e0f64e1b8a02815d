// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>

namespace ui {

// The program's icon for its window: drawn from the project's SVG, built into
// the program; on Windows, whose Qt draws no SVG, the .exe's own icon resource.
QIcon WindowIcon();

} // namespace ui
