#include "window/window.h"

#include "device/commands.h"
#include "device/ports.h"
#include "window/accessibility.h"
#include "window/bindings.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QWidget>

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

// Buttons are as wide as ButtonChars average characters of their font, plus the
// padding the style puts around a button's text.
QPushButton *MakeButton(const QString &text, QPoint at)
{
    auto *button = new QPushButton(text, Win);
    button->setFont(QFont(QStringLiteral("Helvetica"), 10));
    button->setCursor(Qt::PointingHandCursor);
    const QFontMetrics metrics(button->font());
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    const QSize content(ButtonChars * metrics.averageCharWidth(), metrics.height());
    const int width =
        button->style()->sizeFromContents(QStyle::CT_PushButton, &option, content, button).width();
    button->setFixedSize(width, button->sizeHint().height());
    button->move(at);
    return button;
}

} // namespace

QPoint CentredPosition(QSize screen, QSize window)
{
    return {FloorDiv(screen.width() - window.width(), 2),
            FloorDiv(screen.height() - window.height(), 2)};
}

void BuildWindow()
{
    Win = new QWidget;
    Win->setAttribute(Qt::WA_DeleteOnClose);
    Win->setWindowTitle(QStringLiteral("COM data transmission"));
    Win->setFixedSize(WindowSize);

    Display = new QLabel(QStringLiteral("Connect a device"), Win);
    Display->setTextFormat(Qt::PlainText);
    Display->setAlignment(Qt::AlignHCenter);
    Display->setFont(QFont(QStringLiteral("Helvetica"), 18));
    auto *layout = new QVBoxLayout(Win);
    layout->setContentsMargins(0, StatusPadding, 0, 0);
    layout->addWidget(Display, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout->addSpacing(StatusPadding);
    layout->addStretch();

    DetectBtn = MakeButton(QStringLiteral("Detect Device"), {60, 190});
    ReadBtn = MakeButton(QStringLiteral("Read"), {330, 190});
    EraseBtn = MakeButton(QStringLiteral("Erase"), {60, 230});
    ExitBtn = MakeButton(QStringLiteral("Exit"), {330, 230});
    BindPress(DetectBtn, "Detect Device", DetectDevice);
    BindPress(ReadBtn, "Read", [] { Read_Data(COM_Number()); });
    BindPress(EraseBtn, "Erase", [] { Erase(COM_Number()); });
    QObject::connect(ExitBtn, &QPushButton::clicked, Exit);

    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    Win->move(CentredPosition(screen, WindowSize));
    ExposeToAssistiveTechnology();
}

void Exit()
{
    Win->close();
}

} // namespace ui
