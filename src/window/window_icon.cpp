// SPDX-License-Identifier: MIT
#include "window/window_icon.h"

#include <QDir>
#include <QFileInfo>

namespace ui {

// Gathers the files in the :/window-icon resource directory into one icon, which stays null if
// there are none.
QIcon WindowIcon()
{
    QIcon icon;
    const QDir images(QStringLiteral(":/window-icon"));
    for (const QFileInfo &image : images.entryInfoList(QDir::Files))
        icon.addFile(image.filePath());
    return icon;
}

} // namespace ui
