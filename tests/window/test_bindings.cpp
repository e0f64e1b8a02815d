// SPDX-License-Identifier: MIT
#include "window/bindings.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest>

// A bound button on its own: which mouse presses run its action.
class BindingsTest : public QObject {
    Q_OBJECT
private slots:
    // Each press in turn, with the buttons pressed before it still held: only
    // button 1 going down runs the action, whatever else is held meanwhile.
    void only_the_first_button_going_down_runs_data()
    {
        QTest::addColumn<QList<Qt::MouseButton>>("presses");
        QTest::addColumn<int>("runs");
        QTest::newRow("left") << QList<Qt::MouseButton>{Qt::LeftButton} << 1;
        QTest::newRow("right while left held")
            << QList<Qt::MouseButton>{Qt::LeftButton, Qt::RightButton} << 1;
        QTest::newRow("middle while left held")
            << QList<Qt::MouseButton>{Qt::LeftButton, Qt::MiddleButton} << 1;
        QTest::newRow("left while right held")
            << QList<Qt::MouseButton>{Qt::RightButton, Qt::LeftButton} << 1;
    }
    void only_the_first_button_going_down_runs()
    {
        QFETCH(QList<Qt::MouseButton>, presses);
        QFETCH(int, runs);
        QPushButton button(QStringLiteral("Read"));
        int ran = 0;
        BindPress(&button, "Read", [&ran] { ++ran; });
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        const QPointF at = button.rect().center();
        Qt::MouseButtons held;
        for (const Qt::MouseButton pressed : presses) {
            held |= pressed;
            QMouseEvent press(QEvent::MouseButtonPress, at, button.mapToGlobal(at), pressed, held,
                              Qt::NoModifier);
            QApplication::sendEvent(&button, &press);
        }
        QCOMPARE(ran, runs);
    }
};

QTEST_MAIN(BindingsTest)
#include "test_bindings.moc"
