// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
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

// What a search for a process holding a device came to: the process found;
// none; or, with an error, that it cannot tell.
struct HolderSearch {
    qint64 holder = 0; // the process found, 0 when none was
    int error = 0;     // the error number of the call that left the search
                       // unable to tell (out of descriptors or memory,
                       // /proc unreadable), 0 when it could
};

// Searches for the first process other than this one with a descriptor on the
// character device `device`, whatever path or mount namespace it opened it
// through. Only a process that has gone or that this user may not inspect is
// passed over; any other failure makes the search unable to tell, unless
// another thread of it finds a holder first.
[[nodiscard]] HolderSearch FindProcessUsingDevice(dev_t device) noexcept;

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
