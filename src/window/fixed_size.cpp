// SPDX-License-Identifier: MIT
#include "window/fixed_size.h"

#include "window/motif_hints.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>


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

} // namespace

void FixSize(QWidget *window, QSize size)
{
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint);
    window->setFixedSize(size);
    new SizeKeeper(window, size);
    ClearMotifResize(window);
}

} // namespace ui
