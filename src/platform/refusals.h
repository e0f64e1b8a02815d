// SPDX-License-Identifier: MIT
#pragma once

#include "platform/escaped.h"

#include <QString>
#include <system_error>

// How every platform words what stops an exchange, naming the port: "cannot
// open PORT: CAUSE", "cannot write to PORT: CAUSE", "lost PORT during the
// exchange (unplugged?): CAUSE".
namespace platform {

[[nodiscard]] inline QString CannotOpen(const QString &port, const QString &cause)
{
    return QStringLiteral("cannot open %1: %2").arg(Escaped(port), cause);
}

[[nodiscard]] inline QString CannotWrite(const QString &port, const QString &cause)
{
    return QStringLiteral("cannot write to %1: %2").arg(Escaped(port), cause);
}

[[nodiscard]] inline QString Lost(const QString &port, const QString &cause)
{
    return QStringLiteral("lost %1 during the exchange (unplugged?): %2").arg(Escaped(port), cause);
}

// The system's words for an error number. (std::strerror() may not be called
// from two threads at once.)
inline QString SystemWords(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

inline const QString NoSuchPort = QStringLiteral("no such port (unplugged?)");
inline const QString NoAccess = QStringLiteral("no access (is the user in the dialout group?)");
inline const QString NotASerialPort = QStringLiteral("not a serial port");
inline const QString PortHasGone = QStringLiteral("the port has gone");

// "the port is busy (process 1234, cat, has it open)"
[[nodiscard]] inline QString Busy(const QString &because)
{
    return QStringLiteral("the port is busy (%1)").arg(because);
}

// "cannot tell whether another program has /dev/ttyUSB0 open: Too many open
// files": the search for one could not be made.
[[nodiscard]] inline QString CannotTellIfHeld(const QString &port, const QString &cause)
{
    return QStringLiteral("cannot tell whether another program has %1 open: %2")
        .arg(Escaped(port), cause);
}

inline const QString HeldByAnotherProgram = QStringLiteral("another program holds it");
inline const QString LockedByAnotherProgram = QStringLiteral("another program holds a lock on it");
inline const QString HeldExclusively = QStringLiteral("another program has it in exclusive mode");

} // namespace platform
