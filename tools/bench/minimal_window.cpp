// SPDX-License-Identifier: MIT
// The yardstick for start-up time and memory: about the least a Qt Widgets
// program can show, one label in a 500 x 300 window.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal Qt window"));
    window.resize(500, 300);
    QLabel label(QStringLiteral("minimal Qt window"), &window);
    window.show();
    return app.exec();
}
