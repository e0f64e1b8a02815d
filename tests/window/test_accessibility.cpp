// SPDX-License-Identifier: MIT
#include "fixture.h"
#include "window/print.h"
#include "window/window.h"
#include "window_fixture.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace {

// Qt caches one interface per object and owns it, so callers must not delete the result. Asking
// twice for the same object gives the same pointer, which is why the tests below can compare
// parents by address.
QAccessibleInterface *Accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

void PressByAssistiveTechnology(QPushButton *button)
{
    // No mouse event is sent: the press goes through the accessibility action alone, and the
    // button's action has not run yet when doAction() returns.
    Accessible(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

} // namespace

// The window as assistive technology (a screen reader, voice control) meets it.
class AccessibilityTest : public WindowFixture {
    Q_OBJECT
private slots:
    void roles_and_names()
    {
        QCOMPARE(Accessible(ui::Win)->role(), QAccessible::Window);
        QCOMPARE(Accessible(ui::Win)->text(QAccessible::Name),
                 QStringLiteral("COM data transmission"));

        QAccessibleInterface *status = Accessible(ui::Display);
        QCOMPARE(status->role(), QAccessible::StatusBar);
        QCOMPARE(status->parent()->object(), ui::Win.data());
        QCOMPARE(status->childCount(), 1);
        // The notification is a child of the status bar in the accessible tree, so the links down,
        // up and by index must all agree.
        QAccessibleInterface *notification = status->child(0);
        QCOMPARE(notification->role(), QAccessible::Notification);
        QCOMPARE(notification->parent(), status);
        QCOMPARE(status->indexOfChild(notification), 0);
        // Set after both interfaces were fetched: their names must follow the label's current
        // text, line break included, not the text it had when they were made.
        ui::Display->setText(QStringLiteral("Connected! \n/dev/ttyUSB0"));
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Connected! \n/dev/ttyUSB0"));
        QCOMPARE(notification->text(QAccessible::Name),
                 QStringLiteral("Connected! \n/dev/ttyUSB0"));

        QAccessibleInterface *window = Accessible(ui::Win);
        // One child for the status line plus one for each row of ui::Buttons; an extra accessible
        // child in the window fails here.
        QCOMPARE(window->childCount(), 1 + int(std::size(ui::Buttons)));
        for (const ui::ButtonRow &row : ui::Buttons) {
            QPushButton *button = *row.widget;
            QAccessibleInterface *accessible = Accessible(button);
            QCOMPARE(accessible->parent(), window);
            QCOMPARE(accessible->role(), QAccessible::PushButton);
            QCOMPARE(accessible->text(QAccessible::Name), button->text());
            QVERIFY(accessible->actionInterface()->actionNames().contains(
                QAccessibleActionInterface::pressAction()));
        }
    }

    void press_action_runs_the_action_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        // The message column is only a prefix, checked with startsWith().
        QTest::newRow("detect") << "Detect Device" << QByteArray("<GO!!>") << QByteArray("<Root>")
                                << "Connected! \n";
        QTest::newRow("read") << "Read" << QByteArray("<READ>") << QByteArray("n042") << "042";
        QTest::newRow("erase") << "Erase" << QByteArray("<ERAS>")
                               << QByteArray("<Root><Root><Root><Root>") << "Erase Completed!";
    }
    // As a mouse press does, but from the event loop: the caller is answered first.
    void press_action_runs_the_action()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        SimulatedPort port;
        port.device.setReply(command, reply);
        PressByAssistiveTechnology(ButtonLabelled(button));
        // Must come before events are processed: an empty log here shows that the press was
        // queued, not run inside the caller's request.
        QVERIFY(port.device.log().isEmpty());
        // The queued action runs to its end within this call, so the log and the message can be
        // checked straight after it.
        QCoreApplication::processEvents();
        QCOMPARE(port.device.log(), QList<QByteArray>{command});
        QVERIFY(ui::Display->text().startsWith(message));
    }

    void press_action_on_exit_closes()
    {
        PressByAssistiveTechnology(ui::ExitBtn);
        // Hiding the window is not enough: ui::Win becomes null only once the window is deleted.
        QVERIFY(QTest::qWaitFor([] { return ui::Win.isNull(); }));
    }

    void press_action_after_the_window_closed_runs_nothing()
    {
        SimulatedPort port;
        PressByAssistiveTechnology(ui::ReadBtn);
        // Deleted while the press is still queued. The pending action must be dropped with the
        // window, or the next line would send a read command to the port.
        delete ui::Win;
        QCoreApplication::processEvents();
        QVERIFY(port.device.log().isEmpty());
    }
};

QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
