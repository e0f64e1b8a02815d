#include "window/window.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    ui::BuildWindow();
    ui::Win->show();
    return app.exec();
}
