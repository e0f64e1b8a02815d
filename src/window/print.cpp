// SPDX-License-Identifier: MIT
#include "window/print.h"

#include "window/accessibility.h"
#include "window/window.h"

#include <QLabel>
#include <QThread>

void Print(const QString &Text)
{
    constexpr int PauseMs = 300;
    ui::Display->setText(QString());
    QThread::msleep(PauseMs);
    ui::Display->setText(Text);
    AnnounceStatus(Text);
}
