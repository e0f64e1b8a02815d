// SPDX-License-Identifier: MIT
#include "window/fixed_size.h"

#include "window/motif_hints.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace ui {

namespace {

constexpr Qt::WindowStates Enlarged = Qt::WindowMaximized | Qt::WindowFullScreen;

// Some window managers (IceWM, xfwm4) carry out a resize, maximize or full-screen
// request from another client whatever the hints say. The window then leaves
// the maximized or full-screen state and asks for its own size back, in that
// order: a resize clears the state on Qt's side only, so the window manager
// would never be asked to leave it, and keeps a full-screen window at the
// screen's size whatever the window asks (IceWM 3.7, xfwm4 4.20).
class SizeKeeper : public QObject {
public:
    SizeKeeper(QWidget *keptWindow, QSize keptSize)
        : QObject(keptWindow), window(keptWindow), size(keptSize)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WindowStateChange && (window->windowState() & Enlarged))
            QCoreApplication::postEvent(this, new QEvent(LeaveEnlargedType()));
        if (event->type() == QEvent::Resize && window->size() != size)
            QCoreApplication::postEvent(this, new QEvent(RestoreSizeType()));
        return false;
    }

    // Corrects the window once the event that changed it is handled.
    bool event(QEvent *event) override
    {
        if (event->type() == LeaveEnlargedType()) {
            window->setWindowState(window->windowState() & ~Enlarged);
            RestoreSize();
            return true;
        }
        if (event->type() == RestoreSizeType()) {
            if (!(window->windowState() & Enlarged)) // else the state is left first
                RestoreSize();
            return true;
        }
        return QObject::event(event);
    }

private:
    void RestoreSize()
    {
        if (window->size() != size)
            window->resize(size);
    }

    static QEvent::Type LeaveEnlargedType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    static QEvent::Type RestoreSizeType()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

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
