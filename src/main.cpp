#include "window/window.h"

#include <QApplication>
#include <QWidget>

#ifdef Q_OS_WIN
#include "windows_console.h"
#endif

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    ReachParentConsole();
#endif
    QApplication app(argc, argv);
    // Lets Wayland compositors match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.comdt.ComDataTransmission"));
    ui::BuildWindow();
    ui::Win->show();
    return app.exec();
}
