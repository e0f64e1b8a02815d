// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// The steps of OpenPortExclusively on Linux, for the benchmarks that time them.
namespace platform {

// A descriptor, closed when this goes.
struct HeldDescriptor {
    explicit HeldDescriptor(int fd = -1) : fd(fd) {}
    HeldDescriptor(HeldDescriptor &&other) noexcept : fd(other.fd) { other.fd = -1; }
    ~HeldDescriptor();
    HeldDescriptor(const HeldDescriptor &) = delete;
    HeldDescriptor &operator=(const HeldDescriptor &) = delete;
    int fd;
};

// Whether another program has the port, judged before anything about the port
// changes: no line setting, no exclusive mode, not even Qt's lock file.
struct Claim {
    QString refusal;     // why the port cannot be had; empty when it can
    HeldDescriptor line; // when it can: the port, opened without touching the line
};

// Claims the port unless it is busy: a live lock file (a stale one is deleted,
// or named with the remedy when this user may not delete it), a process that
// has the device open, exclusive mode or a flock() of a process this user may
// not inspect. Holding `line` while the exchange opens its own keeps the modem
// lines from dropping between.
Claim ClaimPort(const QString &port);

// A process that has the port's device open, as "process 1234, cat"; empty
// when none that this user may inspect has.
QString FindPortHolder(const QString &port);

} // namespace platform
