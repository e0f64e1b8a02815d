#include "window/window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Lets Wayland compositors match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.comdt.ComDataTransmission"));
    ui::BuildWindow();
    ui::Win->show();
    return app.exec();
}
