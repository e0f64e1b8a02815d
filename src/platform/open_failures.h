// SPDX-License-Identifier: MIT
#pragma once

#include "platform/escaped.h"

#include <QString>

class QSerialPort;

// How every platform words a port it cannot open: "cannot open PORT: CAUSE".
namespace platform {

inline QString CannotOpen(const QString &port, const QString &cause)
{
    return QStringLiteral("cannot open %1: %2").arg(Escaped(port), cause);
}

inline const QString NoSuchPort = QStringLiteral("no such port (unplugged?)");
inline const QString NoAccess = QStringLiteral("no access (is the user in the dialout group?)");
inline const QString NotASerialPort = QStringLiteral("not a serial port");

// "the port is busy (process 1234, cat, has it open)"
inline QString Busy(const QString &because)
{
    return QStringLiteral("the port is busy (%1)").arg(because);
}

inline const QString HeldByAnotherProgram = QStringLiteral("another program holds it");
inline const QString LockedByAnotherProgram = QStringLiteral("another program holds a lock on it");

// Why Qt could not open `serial` on `port`, one cause: `refused` is what a
// refusal (QSerialPort::PermissionError) means on this platform; a failure
// without words of ours keeps the system's.
QString QtOpenFailure(const QSerialPort &serial, const QString &port, const QString &refused);

} // namespace platform
