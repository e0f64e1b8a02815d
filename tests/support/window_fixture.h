// SPDX-License-Identifier: MIT
#pragma once

#include "window/window.h"

#include <QWidget>
#include <QtTest>

// A test of the window: each test function gets the window anew, built and
// shown as the program shows it, and closed after it.
class WindowFixture : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        ui::BuildWindow();
        ui::Win->show();
        QVERIFY(QTest::qWaitForWindowExposed(ui::Win));
    }
    void cleanup() { delete ui::Win; }
};
