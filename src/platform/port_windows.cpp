// SPDX-License-Identifier: MIT
#include "platform/open_failures.h"
#include "platform/platform.h"

#include <QSerialPort>

namespace platform {

std::optional<QString> OpenPortExclusively(QSerialPort &serial, const QString &port)
{
    serial.setPortName(port);
    if (!serial.open(QIODevice::ReadWrite)) {
        // Windows gives a COM port to one program at a time and refuses it to
        // the others; "COM5" is no file whose rights could be checked.
        return QtOpenFailure(serial, port, Busy(HeldByAnotherProgram));
    }
    return std::nullopt;
}

// "COM5" is no file: a device removed under an open handle shows as a resource
// error instead.
bool LineGone(QSerialPort &serial, const QString &)
{
    return serial.error() == QSerialPort::ResourceError;
}

} // namespace platform
