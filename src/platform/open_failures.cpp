// SPDX-License-Identifier: MIT
#include "platform/open_failures.h"

#include <QSerialPort>

namespace platform {

// The program's own words for a failure it recognises, with the system's in
// parentheses; the system's words alone, once, for any other.
QString QtOpenFailure(const QSerialPort &serial, const QString &port, const QString &refused)
{
    QString cause;
    switch (serial.error()) {
    case QSerialPort::DeviceNotFoundError:
        cause = NoSuchPort;
        break;
    case QSerialPort::PermissionError:
        cause = refused;
        break;
    default:
        return CannotOpen(port, Escaped(serial.errorString()));
    }
    return CannotOpen(port, QStringLiteral("%1 (%2)").arg(cause, Escaped(serial.errorString())));
}

} // namespace platform
