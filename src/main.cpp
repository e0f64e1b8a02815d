// SPDX-License-Identifier: MIT
#include "device/pause.h"
#include "window/window.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#ifdef Q_OS_WIN
#include "windows_console.h"
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// A standard descriptor left closed would go to the next file opened, the X
// connection for one, and a diagnostic would then be written into it.
void OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR); // takes the lowest free number: fd
    }
}

// kill, Ctrl-C and logging out end the program as Exit does; an action under
// way cuts its pause short and closes its port first. A reader of the
// diagnostics that has gone away is no reason to end.
void EndOnSignals()
{
    struct sigaction end = {};
    end.sa_handler = [](int) { RequestStop(); };
    end.sa_flags = SA_RESTART;
    sigemptyset(&end.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &end, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

} // namespace

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    ReachParentConsole();
#endif
#ifdef Q_OS_UNIX
    OpenStandardDescriptors();
    EndOnSignals();
#endif
    QApplication app(argc, argv);
    // Lets Wayland compositors match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.comdt.ComDataTransmission"));
    ui::BuildWindow();
    ui::Win->show();

    QSocketNotifier stop(StopNotifier(), QSocketNotifier::Read);
    stop.setEnabled(StopNotifier() >= 0);
    QObject::connect(&stop, &QSocketNotifier::activated, [&stop] {
        stop.setEnabled(false);
        if (ui::Win)
            ui::Exit();
        else
            QCoreApplication::quit();
    });
    return app.exec();
}
