// SPDX-License-Identifier: MIT
#include "platform/open_failures.h"

#include <QSerialPort>

namespace platform {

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
        cause = Escaped(serial.errorString());
    }
    return CannotOpen(port, cause);
}

} // namespace platform
