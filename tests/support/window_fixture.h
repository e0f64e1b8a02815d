// SPDX-License-Identifier: MIT
#pragma once

#include "window/buttons.h"
#include "window/window.h"

#include <QPushButton>
#include <QWidget>
#include <QtTest>

// The window's button of that label, from the list the window is built from.
inline QPushButton *ButtonLabelled(const QString &text)
{
    for (const ui::ButtonRow &row : ui::Buttons)
        if (QLatin1String(row.text) == text)
            return *row.widget;
    return nullptr;
}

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
