// SPDX-License-Identifier: MIT
#include "fixture.h"
#include "window/print.h"
#include "window/window.h"
#include "window_fixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWindow>
#include <QtTest>
#include <algorithm>

// Whether the window has been enlarged (maximized, full screen, or resized
// beyond its size) since this was made.
class EnlargingSeen : public QObject {
public:
    explicit EnlargingSeen(QWidget *watched) : window(watched) { window->installEventFilter(this); }
    ~EnlargingSeen() override { window->removeEventFilter(this); }
    EnlargingSeen(const EnlargingSeen &) = delete;
    EnlargingSeen &operator=(const EnlargingSeen &) = delete;
    bool enlarged = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        enlarged = enlarged ||
                   (event->type() == QEvent::WindowStateChange &&
                    (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) ||
                   (event->type() == QEvent::Resize && window->size() != QSize(500, 300));
        return false;
    }

private:
    QWidget *window;
};

// The window as the operator meets it, and the way its buttons are bound.
class WindowTest : public WindowFixture {
    Q_OBJECT
private slots:
    void window()
    {
        QCOMPARE(ui::Win->windowTitle(), QStringLiteral("COM data transmission"));
        // Size, minimum and maximum must agree, because equal limits are what fix the window at
        // 500x300. Other checks here build on that size: the label's centre is compared with 250,
        // half the width, and the centring cases pass QSize(500, 300).
        QCOMPARE(ui::Win->size(), QSize(500, 300));
        QCOMPARE(ui::Win->minimumSize(), QSize(500, 300));
        QCOMPARE(ui::Win->maximumSize(), QSize(500, 300));
        // Minimize and close in the title bar, nothing that enlarges it.
        const Qt::WindowFlags flags = ui::Win->windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    }

    // What some window managers carry out whatever the hints say: the window
    // leaves the state and takes its own size back.
    void window_undoes_enlarging_data()
    {
        QTest::addColumn<int>("request"); // a Qt::WindowState, or 0: resized to 640x480
        QTest::newRow("maximized") << int(Qt::WindowMaximized);
        QTest::newRow("full screen") << int(Qt::WindowFullScreen);
        QTest::newRow("resized") << 0;
    }
    void window_undoes_enlarging()
    {
        QFETCH(int, request);
        constexpr Qt::WindowStates Enlarged = Qt::WindowMaximized | Qt::WindowFullScreen;
        EnlargingSeen seen(ui::Win);
        if (request)
            ui::Win->setWindowState(Qt::WindowStates(request));
        else
            ui::Win->windowHandle()->resize(640, 480);
        // The request reaches the window when the platform gets to it; the
        // window answers it in turn. Generous limits: only events are awaited.
        QVERIFY(QTest::qWaitFor([&seen] { return seen.enlarged; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return !(ui::Win->windowState() & Enlarged); }, 60000));
        QVERIFY(QTest::qWaitFor([] { return ui::Win->size() == QSize(500, 300); }, 60000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(ui::Win->size(), QSize(500, 300));
        QVERIFY(!(ui::Win->windowState() & Enlarged));
    }

    void icon()
    {
        const QIcon icon = ui::Win->windowIcon();
        QVERIFY(!icon.isNull());
        // QIcon does not enlarge an image beyond its source, so getting the full 32x32 also shows
        // that the icon holds an image at least that large.
        QCOMPARE(icon.pixmap(32).size(), QSize(32, 32));
    }

    void centring_data()
    {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("1920x1080") << QRect(0, 0, 1920, 1080) << QPoint(710, 390);
        // The spare space is 1421 by 781, whose halves are 710.5 and 390.5, so the position equals
        // that of the 1920x1080 row.
        QTest::newRow("odd sizes round down") << QRect(0, 0, 1921, 1081) << QPoint(710, 390);
        // A screen narrower than the window gives a negative offset, (400 - 500) / 2 = -50, so the
        // window overhangs equally on both sides and is not held at the screen's left edge.
        QTest::newRow("400 wide") << QRect(0, 0, 400, 300) << QPoint(-50, 0);
        // Half of -1 is -0.5 and must become -1. Plain C++ integer division truncates toward zero
        // and would give 0, so this row tells rounding down from truncation.
        QTest::newRow("one pixel short") << QRect(0, 0, 499, 299) << QPoint(-1, -1);
        // The screen's own origin is added to the offset: 1920 + (1280 - 500) / 2 = 2310 across,
        // and (1024 - 300) / 2 = 362 down.
        QTest::newRow("right of another monitor")
            << QRect(1920, 0, 1280, 1024) << QPoint(2310, 362);
        // Negative origin and negative spare space together: half of 399 - 500 = -101 rounds down
        // to -51, and -400 - 51 = -451. Vertically, half of -1 rounds down to -1, and -300 - 1 =
        // -301. Truncating would give -450 and -300.
        QTest::newRow("small, left of and above the origin")
            << QRect(-400, -300, 399, 299) << QPoint(-451, -301);
    }
    void centring()
    {
        QFETCH(QRect, screen);
        QFETCH(QPoint, expected);
        QCOMPARE(ui::CentredPosition(screen, QSize(500, 300)), expected);
    }

    // Without a screen (every monitor unplugged) the window stays where it is.
    void centring_on_no_screen()
    {
        const QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // An arbitrary position away from the centre, so that a move made by the call without a
        // screen would show.
        ui::Win->move(3, 4);
        ui::CentreOn(ui::Win, QSize(500, 300), nullptr);
        QCOMPARE(ui::Win->pos(), QPoint(3, 4));
        // The same call with a real screen does move the window, which shows that the unchanged
        // position above comes from the null screen and not from a call that has no effect.
        ui::CentreOn(ui::Win, QSize(500, 300), screen);
        QCOMPARE(ui::Win->pos(), ui::CentredPosition(screen->geometry(), QSize(500, 300)));
    }

    void status_line()
    {
        QLabel *label = ui::Display;
        QCOMPARE(label->text(), QStringLiteral("Connect a device"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->font().family(), QStringLiteral("Helvetica"));
        QCOMPARE(label->font().pointSize(), 18);
        QCOMPARE(label->y(), 35);
        // QRect::center works from the last pixel inside the rectangle and rounds, so an even
        // width lands one short. A label 100 wide at x = 200 spans 200 to 299 and reports 249,
        // hence the tolerance of one pixel.
        QVERIFY(qAbs(label->geometry().center().x() - 250) <= 1);

        // The height has to be read while the text is still one line, since the two-line text set
        // next is measured against it.
        const int oneLine = label->height();
        label->setText(QStringLiteral("Connected! \n/dev/ttyUSB0"));
        // The new geometry may depend on posted layout events, so they are handled before the
        // label is measured.
        QCoreApplication::processEvents();
        QVERIFY(label->height() > oneLine);
        QVERIFY(label->alignment() & Qt::AlignHCenter);
        QVERIFY(qAbs(label->geometry().center().x() - 250) <= 1);
    }

    // The layout as drawn; every button the window holds is one of the list's,
    // in the list's order, and in the tab chain in that order.
    void buttons_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QPoint>("position");
        QTest::newRow("detect") << "Detect Device" << QPoint(60, 190);
        QTest::newRow("read") << "Read" << QPoint(330, 190);
        QTest::newRow("erase") << "Erase" << QPoint(60, 230);
        QTest::newRow("exit") << "Exit" << QPoint(330, 230);
    }
    void buttons()
    {
        QFETCH(QString, text);
        QFETCH(QPoint, position);
        QPushButton *button = ButtonLabelled(text);
        // A failed QVERIFY returns from the test function, so a label that matches no button ends
        // the test here, before the pointer is used.
        QVERIFY(button);
        QCOMPARE(button->text(), text);
        QCOMPARE(button->pos(), position);
        QCOMPARE(button->font().family(), QStringLiteral("Helvetica"));
        QCOMPARE(button->font().pointSize(), 10);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    }
    void buttons_are_the_listed_ones()
    {
        QList<QPushButton *> listed;
        for (const ui::ButtonRow &row : ui::Buttons)
            listed << row.widget->data();
        // findChildren returns the children in the window's own order, so this one comparison
        // catches a button missing from the list, a button the list lacks and a different order.
        QCOMPARE(ui::Win->findChildren<QPushButton *>(), listed);
        QCOMPARE(listed.size(), 4);
        // The bound i + 1 keeps the look-ahead inside the list. What follows the last button in
        // the focus chain is left unchecked.
        for (qsizetype i = 0; i + 1 < listed.size(); ++i)
            QCOMPARE(listed[i]->nextInFocusChain(), listed[i + 1]);
    }

    // Whatever face the system gives for Helvetica (the test runs once per font
    // configuration, COMDT_EXPECT_FONT naming the face it must resolve to), every
    // text fits inside its button with the style's padding around it, and every
    // button is at least ten digits wide.
    void button_texts_fit()
    {
        const QString expected = qEnvironmentVariable("COMDT_EXPECT_FONT");
        for (QPushButton *button : ui::Win->findChildren<QPushButton *>()) {
            const QString text = button->text();
            // QFont::family returns the name that was asked for, while QFontInfo reports the face
            // actually in use, so only the latter shows what Helvetica resolved to. With the
            // variable unset or empty this check is skipped.
            if (!expected.isEmpty())
                QCOMPARE(QFontInfo(button->font()).family(), expected);
            const QFontMetrics metrics(button->font());
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = text;
            // Turns a bare text width into the full button width by letting the current style add
            // its own border and margins, so the test holds no padding numbers of its own.
            const auto padded = [&](int width) {
                return button->style()
                    ->sizeFromContents(QStyle::CT_PushButton, &option,
                                       QSize(width, metrics.height()), button)
                    .width();
            };
            const int textWidth = metrics.horizontalAdvance(text);
            const QRect contents =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            // Two views of the same fit: the outer width must hold the text plus padding, and the
            // rectangle the style leaves for the contents must be strictly wider than the text.
            QVERIFY2(button->width() >= padded(textWidth) && contents.width() > textWidth,
                     qPrintable(QStringLiteral("%1: %2 px wide, its text %3 px in %4 px")
                                    .arg(text)
                                    .arg(button->width())
                                    .arg(textWidth)
                                    .arg(contents.width())));
            QVERIFY2(button->width() >= padded(10 * metrics.horizontalAdvance(QLatin1Char('0'))),
                     qPrintable(text));
        }
        // Texts within ten digits leave their buttons all one width.
        QCOMPARE(ui::EraseBtn->width(), ui::ReadBtn->width());
        // Detect Device is not compared, as its longer text may need more than ten digits' width.
        QCOMPARE(ui::ExitBtn->width(), ui::ReadBtn->width());
    }

    // At a fractional scale (the test runs at 100 %, 125 % and 175 %,
    // QT_SCALE_FACTOR) each button's box ends on a whole device pixel, so that
    // the style draws all of its border, growing by no more than that takes;
    // the buttons are fitted again when the window changes screens, tried here
    // over a range of text sizes.
    void button_boxes_are_whole_device_pixels()
    {
        const qreal ratio = ui::Win->devicePixelRatio();
        // The product is a floating-point number, so it is compared with the nearest integer
        // within a small tolerance. At 125 %, a length of 100 gives 125 and passes, while 101
        // gives 126.25 and fails.
        const auto whole = [ratio](int length) {
            return qAbs(length * ratio - qRound(length * ratio)) < 1e-6;
        };
        for (int points = 8; points <= 16; ++points) {
            for (const ui::ButtonRow &row : ui::Buttons)
                (*row.widget)->setFont(QFont(QStringLiteral("Helvetica"), points));
            // Sending the event by hand stands in for a move to another screen. sendEvent returns
            // only after the window has handled it, so the fonts must be set before and the sizes
            // read after. It also leaves ownership with the caller, which is why the event can
            // live on the stack.
            QEvent moved(QEvent::ScreenChangeInternal);
            QCoreApplication::sendEvent(ui::Win, &moved);
            for (const ui::ButtonRow &row : ui::Buttons) {
                QPushButton *button = *row.widget;
                const QFontMetrics metrics(button->font());
                QStyleOptionButton option;
                option.initFrom(button);
                option.text = button->text();
                // The natural width follows the wider of ten digits and the button's own text, so
                // the larger point sizes in the loop exercise longer widths as well.
                const int text = std::max(10 * metrics.horizontalAdvance(QLatin1Char('0')),
                                          metrics.horizontalAdvance(button->text()));
                const int width = button->style()
                                      ->sizeFromContents(QStyle::CT_PushButton, &option,
                                                         QSize(text, metrics.height()), button)
                                      .width();
                const int height = button->sizeHint().height();
                const QString what = QStringLiteral("%1 at %2 pt: %3x%4, natural %5x%6")
                                         .arg(button->text())
                                         .arg(points)
                                         .arg(button->width())
                                         .arg(button->height())
                                         .arg(width)
                                         .arg(height);
                QVERIFY2(whole(button->width()) && whole(button->height()), qPrintable(what));
                // Three pixels is the most that rounding up can take at the tested scales. 125 %
                // and 175 % are 5/4 and 7/4, so lengths divisible by 4 are whole: a natural 101
                // grows to 104, which is 130 or 182 device pixels. At 100 % every length is whole
                // already.
                QVERIFY2(button->width() >= width && button->width() <= width + 3 &&
                             button->height() >= height && button->height() <= height + 3,
                         qPrintable(what));
            }
        }
    }

    void print_clears_and_pauses_every_time()
    {
        QElapsedTimer timer;
        timer.start();
        ui::Print(QStringLiteral("Erase Error!"));
        // The text is repeated on purpose: if an unchanged message skipped its pause, the total
        // for the two calls would fall short.
        ui::Print(QStringLiteral("Erase Error!"));
        QVERIFY(timer.elapsed() >= 600);
        QCOMPARE(ui::Display->text(), QStringLiteral("Erase Error!"));
    }

    // The action runs as the button goes down; letting go elsewhere changes nothing.
    void press_runs_the_action_even_when_released_outside()
    {
        SimulatedPort port;
        port.device.setReply("<READ>", "n042");
        QTest::mousePress(ui::ReadBtn, Qt::LeftButton);
        // Checked before any release is sent, so the result on display can only come from the
        // press. The leading n of the reply is not shown.
        QCOMPARE(ui::Display->text(), QStringLiteral("042"));
        QVERIFY(ui::ReadBtn->isDown());
        // The release goes to the window at a corner point away from the button. The log must
        // still hold the one command from the press.
        QTest::mouseRelease(ui::Win, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(port.device.log(), QList<QByteArray>{"<READ>"});
    }

    void other_mouse_buttons_run_nothing()
    {
        SimulatedPort port;
        QTest::mouseClick(ui::ReadBtn, Qt::RightButton);
        QTest::mouseClick(ui::ReadBtn, Qt::MiddleButton);
        QVERIFY(port.device.log().isEmpty());
    }

    void keyboard_runs_nothing_on_action_buttons()
    {
        SimulatedPort port;
        for (const ui::ButtonRow &row : ui::Buttons) {
            // Rows with another trigger are passed over because a key may work there: Space on the
            // Exit button closes the window, as exit_closes_by_mouse_and_by_keyboard checks.
            if (row.trigger != ui::Trigger::Press)
                continue;
            QPushButton *button = *row.widget;
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Space);
            QTest::keyClick(button, Qt::Key_Return);
        }
        QVERIFY(port.device.log().isEmpty());
        QCOMPARE(ui::Display->text(), QStringLiteral("Connect a device"));
    }

    // Presses made while an action runs wait in the queue and each runs in turn;
    // a quick second press reaches the button as a double-click.
    void quick_presses_each_run()
    {
        SimulatedPort port;
        port.device.setReply("<ERAS>", "<Root><Root><Root><Root>");
        const QPoint at = ui::EraseBtn->rect().center();
        const QPoint global = ui::EraseBtn->mapToGlobal(at);
        // The events are posted, not sent, so that all four are waiting before the first action
        // starts. The second press has the type MouseButtonDblClick, as Qt delivers it. The queue
        // takes ownership of posted events, so each is allocated with new.
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(
                ui::EraseBtn,
                new QMouseEvent(type, at, global, Qt::LeftButton,
                                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                                Qt::NoModifier));
        QCoreApplication::processEvents();
        // Two commands in the log show that the double-click ran the action again instead of being
        // dropped or merged with the first press.
        QCOMPARE(port.device.log(), (QList<QByteArray>{"<ERAS>", "<ERAS>"}));
        QCOMPARE(ui::Display->text(), QStringLiteral("Erase Completed!"));
    }

    // Presses queued during an action run in order until the click on Exit or
    // the window manager's close is handled; none after it runs.
    void presses_around_exit_data()
    {
        QTest::addColumn<QStringList>("queued");
        QTest::addColumn<QList<QByteArray>>("sent");
        // The Erase queued behind Exit is absent from the expected commands, although its events
        // are already in the queue when Exit is handled.
        QTest::newRow("read, exit, erase")
            << QStringList{"Read", "Exit", "Erase"} << QList<QByteArray>{"<READ>"};
        QTest::newRow("read, close, erase")
            << QStringList{"Read", "close", "Erase"} << QList<QByteArray>{"<READ>"};
        // The counterpart to the rows above: with Exit last, both actions queued ahead of it must
        // still run.
        QTest::newRow("read, erase, exit")
            << QStringList{"Read", "Erase", "Exit"} << QList<QByteArray>{"<READ>", "<ERAS>"};
    }
    void presses_around_exit()
    {
        QFETCH(QStringList, queued);
        QFETCH(QList<QByteArray>, sent);
        SimulatedPort port;
        port.device.setReply("<READ>", "n042");
        port.device.setReply("<ERAS>", "<Root><Root><Root><Root>");
        const auto post = [](QWidget *button, QEvent::Type type) {
            const QPoint at = button->rect().center();
            QCoreApplication::postEvent(
                button,
                new QMouseEvent(type, at, button->mapToGlobal(at), Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                Qt::NoModifier));
        };
        for (const QString &what : queued) {
            // This entry is no button label. The close event goes to the native window handle, not
            // to the widget, and takes its place in the same queue as the presses.
            if (what == QLatin1String("close")) {
                // What the window manager's close button makes of it.
                QCoreApplication::postEvent(ui::Win->windowHandle(), new QCloseEvent);
                continue;
            }
            QPushButton *button = ButtonLabelled(what);
            post(button, QEvent::MouseButtonPress);
            // The release is needed for Exit, which closes on a completed click. For the action
            // buttons the press alone is enough.
            post(button, QEvent::MouseButtonRelease);
        }
        QCoreApplication::processEvents();
        // processEvents leaves deferred deletions pending, so they are delivered explicitly.
        // Without this step the window object would still exist and ui::Win would not be null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(port.device.log(), sent);
        QVERIFY(ui::Win.isNull());
    }

    void failure_stays_inside_the_action()
    {
        // The list is not empty: it holds one serial port that does not count as a CH340, so the
        // action fails while looking for its port.
        const ListedPorts none(PortList{{"/dev/ttyS0", "ttyS0"}});
        CapturedStderr err;
        QTest::mousePress(ui::EraseBtn, Qt::LeftButton);
        QTest::mouseRelease(ui::EraseBtn, Qt::LeftButton);
        // The failure is reported on stderr with the button's label in front, while the display
        // keeps its text and the window stays open.
        QCOMPARE(err.text(), QStringLiteral("Erase: no CH340 port found\n"));
        QCOMPARE(ui::Display->text(), QStringLiteral("Connect a device"));
        QVERIFY(ui::Win->isVisible());
    }

    void exit_closes_by_mouse_and_by_keyboard_data()
    {
        QTest::addColumn<bool>("keyboard");
        QTest::newRow("mouse") << false;
        QTest::newRow("space") << true;
    }
    void exit_closes_by_mouse_and_by_keyboard()
    {
        QFETCH(bool, keyboard);
        if (keyboard) {
            ui::ExitBtn->setFocus();
            QTest::keyClick(ui::ExitBtn, Qt::Key_Space);
        } else {
            QTest::mouseClick(ui::ExitBtn, Qt::LeftButton);
        }
        // Closing hides the window at once, but the object lives until its deferred deletion is
        // delivered. Visibility therefore has to be checked first, as ui::Win is null afterwards.
        QVERIFY(!ui::Win->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(ui::Win.isNull());
        // The label goes together with the window, and its pointer is cleared too.
        QVERIFY(ui::Display.isNull());
    }
};

// Supplies main, which creates the application object and runs the private slots, pairing each
// test with its _data function. The moc output is included below because the Q_OBJECT class is
// defined in a source file.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
