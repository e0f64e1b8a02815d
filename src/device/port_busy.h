// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Whether another program has the port, judged on Linux before anything about
// the port changes: no line setting, no exclusive mode, not even Qt's lock file.

// A descriptor of the port's device, opened without touching the line; it is
// closed when this goes.
struct UntouchedPort {
    explicit UntouchedPort(int fd) : fd(fd) {}
    UntouchedPort(UntouchedPort &&other) noexcept : fd(other.fd) { other.fd = -1; }
    ~UntouchedPort();
    UntouchedPort(const UntouchedPort &) = delete;
    UntouchedPort &operator=(const UntouchedPort &) = delete;
    int fd;
};

// Throws DeviceError when the port is busy: a live lock file (one its program
// left behind is removed, or named with the remedy when it cannot be), a
// process that has the device open, exclusive mode or a flock() of a process
// this user may not inspect. Otherwise returns the port opened; holding it
// while the exchange opens its own keeps the modem lines from dropping between.
UntouchedPort CheckPortFree(const QString &port);

// A process that has the port's device open, as "process 1234, cat"; empty
// when none that this user may inspect has.
QString PortHolder(const QString &port);
