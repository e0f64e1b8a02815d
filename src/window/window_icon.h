// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>

namespace ui {

// The program's icon for its window: images of several sizes rendered from the
// project's SVG and built into the program, which Qt reads with no plugin; on
// Windows the .exe's own icon resource.
QIcon WindowIcon();

} // namespace ui
