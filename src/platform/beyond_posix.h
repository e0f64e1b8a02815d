// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/types.h>
#include <termios.h>

// What the port code needs that POSIX does not offer, done in this system's own
// way (beyond_posix_linux.cpp: /proc, sysfs, termios flags): what it may learn
// of other processes and of a device node, and a line setting. Everything read
// here is another user's to choose and is only read, never followed to a file
// system that could stall. Processes this user may not inspect are passed
// over; the port's other claims (exclusive mode, flock) cover them.
namespace platform {

// Turns off the line's hardware flow control (RTS/CTS), which POSIX has no
// flag for.
void ClearHardwareFlowControl(termios &line);

// The first process other than this one with a descriptor on the character
// device `device`, whatever path or mount namespace it opened it through.
std::optional<qint64> FindProcessUsingDevice(dev_t device);

// The name the kernel keeps for process `pid` (15 bytes at most), as the
// process set it; empty where none is seen.
QByteArray ProcessName(qint64 pid);

// "process 1234, cat", as a diagnostic names a process: the name the kernel
// keeps (15 bytes at most), escaped; the number alone where none is seen.
QString DescribeProcess(qint64 pid);

// The file name of the program that process `pid` runs ("cat"), where this
// user may see it; empty otherwise.
QByteArray ExecutableName(qint64 pid);

// The highest process number this system gives, bounded.
qint64 HighestPid();

// Whether the character device `device` is known to be no terminal (such as
// /dev/null). A device the system does not describe (a pseudo-terminal) is
// judged once opened.
bool IsKnownNonTerminal(dev_t device);

} // namespace platform
