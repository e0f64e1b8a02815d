// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "window/window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    platform::PrepareProcess();
    QApplication app(argc, argv);
    // Lets Wayland compositors match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.comdt.ComDataTransmission"));
    ui::BuildWindow();
    ui::Win->show();
    // kill, Ctrl-C and logging out end the program as Exit does.
    platform::OnStopRequest(&app, [] {
        if (ui::Win)
            ui::Exit();
        else
            QCoreApplication::quit();
    });
    return app.exec();
}
