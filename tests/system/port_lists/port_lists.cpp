// SPDX-License-Identifier: MIT
// Prints the serial ports as Qt's enumerator lists them beside the program's own
// list (read from sysfs, or Qt's again where sysfs cannot be read), row by row,
// and fails unless the two agree in every element: name, description as the
// program computes it, and order.
//   port-lists [--after COMMAND]   with COMMAND (which changes the ports) run after
//                                  a first lookup of the program's, so that what
//                                  the lookup kept must be read again
#include "device/ports.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString Row(const PortList &ports, qsizetype i)
{
    return i < ports.size() ? ports[i].name + QStringLiteral(" \"") + ports[i].description + u'"'
                            : QStringLiteral("-");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--after") == 0) {
        (void)SystemPorts();
        // posix_spawn, not QProcess: this also runs under qemu-user (the ARM
        // stage), which refuses the clone() that Qt 6.4 starts processes with.
        char shell[] = "/bin/sh";
        char option[] = "-c";
        char *const words[] = {shell, option, argv[2], nullptr};
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, shell, nullptr, nullptr, words, environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 2;
    }
    const PortList qt = EnumeratorPorts();
    const PortList own = SystemPorts();
    bool same = qt.size() == own.size();
    std::optional<QList<platform::NativePort>> native;
    const bool ownWay = !platform::ReadNativePorts(native) && native;
    std::printf("   %-44s %s\n", "Qt's enumerator",
                ownWay ? "the program (sysfs)" : "the program (no sysfs: Qt's enumerator)");
    for (qsizetype i = 0; i < std::max(qt.size(), own.size()); ++i) {
        const QString left = Row(qt, i), right = Row(own, i);
        same = same && left == right;
        std::printf("%s %-44s %s\n", left == right ? "  " : "!=", qPrintable(left),
                    qPrintable(right));
    }
    std::printf("%lld and %lld ports: %s\n", static_cast<long long>(qt.size()),
                static_cast<long long>(own.size()), same ? "the same" : "DIFFERENT");
    return same ? 0 : 1;
}
