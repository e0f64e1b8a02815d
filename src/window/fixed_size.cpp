// SPDX-License-Identifier: MIT
#include "window/fixed_size.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#ifdef COMDT_X11
#include <cstdint>
#include <cstdlib>
#include <xcb/xcb.h>
#endif

namespace ui {

namespace {

constexpr Qt::WindowStates Enlarged = Qt::WindowMaximized | Qt::WindowFullScreen;

// Some window managers (IceWM, xfwm4) carry out a resize, maximize or full-screen
// request from another client whatever the hints say. The window then leaves
// the maximized or full-screen state and asks for its own size back.
class SizeKeeper : public QObject {
public:
    SizeKeeper(QWidget *window, QSize size) : QObject(window), window(window), size(size)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WindowStateChange && (window->windowState() & Enlarged))
            QMetaObject::invokeMethod(
                this, [this] { window->setWindowState(window->windowState() & ~Enlarged); },
                Qt::QueuedConnection);
        if (event->type() == QEvent::Resize && window->size() != size)
            QMetaObject::invokeMethod(this, [this] { window->resize(size); }, Qt::QueuedConnection);
        return false;
    }

private:
    QWidget *window;
    QSize size;
};

#ifdef COMDT_X11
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
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window->winId(), atom->atom,
                        atom->atom, 32, 5, hints);
    std::free(atom);
    xcb_flush(connection);
}
#endif

} // namespace

void FixSize(QWidget *window, QSize size)
{
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint);
    window->setFixedSize(size);
    new SizeKeeper(window, size);
#ifdef COMDT_X11
    ClearMotifResize(window);
#endif
}

} // namespace ui
