// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "window/window.h"

#include <QApplication>
#include <QWidget>
#include <memory>

int main(int argc, char *argv[])
{
    platform::PrepareProcess();
    std::unique_ptr<QApplication> application;
    if (!platform::StartWindowSystem(
            argc, argv, [&] { application = std::make_unique<QApplication>(argc, argv); }))
        return 1;
    QApplication &app = *application;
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
