// SPDX-License-Identifier: MIT
#include "window/window_icon.h"

namespace ui {

QIcon WindowIcon()
{
    return QIcon(QStringLiteral(":/io.github.comdt.ComDataTransmission.svg"));
}

} // namespace ui
