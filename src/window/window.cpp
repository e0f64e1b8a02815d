// SPDX-License-Identifier: MIT
#include "window/window.h"

#include "device/status_line.h"
#include "window/accessibility.h"
#include "window/bindings.h"
#include "window/buttons.h"
#include "window/fixed_size.h"
#include "window/fonts.h"
#include "window/print.h"
#include "window/window_icon.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace ui {

QPointer<QWidget> Win;
QPointer<QLabel> Display;
QPointer<QPushButton> DetectBtn;
QPointer<QPushButton> ReadBtn;
QPointer<QPushButton> EraseBtn;
QPointer<QPushButton> ExitBtn;

namespace {

constexpr int StatusPadding = 35;
constexpr int ButtonChars = 10;

int FloorDiv(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A character of a button's width is the digit 0 of its font, as in the usual
// width in characters; a text longer than ButtonChars of them widens its button.
// The style adds the padding it puts around a button's text.
QSize NaturalSize(QPushButton *button)
{
    const QFontMetrics metrics(button->font());
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const int textWidth = std::max(ButtonChars * metrics.horizontalAdvance(QLatin1Char('0')),
                                   metrics.horizontalAdvance(button->text()));
    const QSize content(textWidth, metrics.height());
    const int width =
        button->style()->sizeFromContents(QStyle::CT_PushButton, &option, content, button).width();
    return {width, button->sizeHint().height()};
}

// At a fractional scale (125 %, 175 %) a button whose box ends inside a device
// pixel loses a row or column of its border: Windows' style draws the frame
// as an image of whole pixels at the box's fractional position, and the rounded
// edge of the box clips its last row. A box of whole device pixels keeps it, so
// each button grows by the few logical pixels that takes at its screen's scale
// (at most 3: every multiple of 25 %).
int WholePixelLength(int length, qreal ratio)
{
    constexpr int MaxGrowth = 3;
    for (int grown = length; grown <= length + MaxGrowth; ++grown) {
        const qreal device = grown * ratio;
        if (qAbs(device - qRound(device)) < 1e-6)
            return grown;
    }
    return length;
}

void FitButtonsToPixels()
{
    const qreal ratio = Win->devicePixelRatio();
    for (const ButtonRow &row : Buttons) {
        QPushButton *button = *row.widget;
        const QSize natural = NaturalSize(button);
        button->setFixedSize(WholePixelLength(natural.width(), ratio),
                             WholePixelLength(natural.height(), ratio));
    }
}

// Fits the buttons again when the window moves to a screen of another scale.
class PixelFitter : public QObject {
public:
    explicit PixelFitter(QWidget *window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ScreenChangeInternal)
            FitButtonsToPixels();
        return false;
    }
};

QPushButton *MakeButton(const ButtonRow &row)
{
    auto *button = new QPushButton(QString::fromLatin1(row.text), Win);
    button->setFont(WindowFont(10));
    button->setCursor(Qt::PointingHandCursor);
    button->move(row.topLeft);
    if (row.trigger == Trigger::Press)
        BindPress(button, row.text, row.run);
    else
        QObject::connect(button, &QPushButton::clicked, row.run);
    return button;
}

} // namespace

QPoint CentredPosition(const QRect &screen, QSize window)
{
    return screen.topLeft() + QPoint(FloorDiv(screen.width() - window.width(), 2),
                                     FloorDiv(screen.height() - window.height(), 2));
}

void CentreOn(QWidget *window, QSize size, const QScreen *screen)
{
    if (screen)
        window->move(CentredPosition(screen->geometry(), size));
}

void BuildWindow()
{
    Win = new QWidget;
    Win->setAttribute(Qt::WA_DeleteOnClose);
    Win->setWindowTitle(QStringLiteral("COM data transmission"));
    Win->setWindowIcon(WindowIcon());

    Display = new QLabel(QStringLiteral("Connect a device"), Win);
    Display->setTextFormat(Qt::PlainText);
    Display->setAlignment(Qt::AlignHCenter);
    Display->setFont(WindowFont(18));
    auto *layout = new QVBoxLayout(Win);
    layout->setContentsMargins(0, StatusPadding, 0, 0);
    layout->addWidget(Display, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addSpacing(StatusPadding);
    layout->addStretch();

    SetStatusLine(Print);
    for (const ButtonRow &row : Buttons)
        *row.widget = MakeButton(row);
    FitButtonsToPixels();
    new PixelFitter(Win);

    // Placed before FixSize() changes its flags: under Openbox a window moved
    // after that is placed by its client area, not by its frame.
    CentreOn(Win, WindowSize, QGuiApplication::primaryScreen());
    FixSize(Win, WindowSize);
    ExposeToAssistiveTechnology();
}

void Exit()
{
    Win->close();
}

} // namespace ui
