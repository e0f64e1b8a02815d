// SPDX-License-Identifier: MIT
#include "window/window_icon.h"

#include <QImage>
#include <QPixmap>

#include <windows.h>

namespace ui {

// IDI_ICON1: the name Qt's Windows platform plugin also gives its window class.
QIcon WindowIcon()
{
    QIcon icon;
    const HINSTANCE program = GetModuleHandleW(nullptr);
    for (int size : {16, 20, 24, 32, 40, 48, 64, 256}) {
        auto *handle = static_cast<HICON>(
            LoadImageW(program, L"IDI_ICON1", IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
        if (!handle)
            continue;
        icon.addPixmap(QPixmap::fromImage(QImage::fromHICON(handle)));
        DestroyIcon(handle);
    }
    return icon;
}

} // namespace ui
