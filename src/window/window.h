// SPDX-License-Identifier: MIT
#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

class QLabel;
class QPushButton;
class QScreen;
class QWidget;

// The window and its widgets, built once by BuildWindow(). Closing the window
// destroys them all and the pointers turn null. They live in a namespace because
// X11's headers, pulled in by Qt's, declare a global type named Display.
namespace ui {

extern QPointer<QWidget> Win;
extern QPointer<QLabel> Display;
extern QPointer<QPushButton> DetectBtn;
extern QPointer<QPushButton> ReadBtn;
extern QPointer<QPushButton> EraseBtn;
extern QPointer<QPushButton> ExitBtn;

inline constexpr QSize WindowSize(500, 300);

// Top-left corner that centres the window on a screen (its geometry in the
// virtual desktop), halves rounded down.
QPoint CentredPosition(const QRect &screen, QSize window);

// Moves a window of that size to the middle of the screen; without one (no
// monitor connected) leaves it where the window system puts it.
void CentreOn(QWidget *window, QSize size, const QScreen *screen);

// Builds the window, centred on the primary screen; the caller shows it.
void BuildWindow();

// Closes and destroys the window, which ends the program.
void Exit();

} // namespace ui
