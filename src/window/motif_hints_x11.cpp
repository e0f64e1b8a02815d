// SPDX-License-Identifier: MIT
#include "window/motif_hints.h"

#include <QGuiApplication>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <xcb/xcb.h>

namespace ui {

// Qt always offers the resize function in _MOTIF_WM_HINTS, which IceWM and
// xfwm4 read as resizable and maximizable. Replace the hints with move,
// minimize and close, and a frame without resize handles.
void ClearMotifResize(QWidget *window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    enum : std::uint32_t { Functions = 1, Decorations = 2 };
    enum : std::uint32_t { FuncMove = 4, FuncMinimize = 8, FuncClose = 32 };
    enum : std::uint32_t { DecorBorder = 2, DecorTitle = 8, DecorMenu = 16, DecorMinimize = 32 };
    const std::uint32_t hints[5] = {Functions | Decorations, FuncMove | FuncMinimize | FuncClose,
                                    DecorBorder | DecorTitle | DecorMenu | DecorMinimize, 0, 0};
    xcb_connection_t *connection = x11->connection();
    static const char name[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (!atom)
        return;
    // On X11 a WId is the window's XID, which has 32 bits.
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom->atom, atom->atom, 32, 5,
                        hints);
    std::free(atom);
    xcb_flush(connection);
}

} // namespace ui
