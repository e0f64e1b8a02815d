// SPDX-License-Identifier: MIT
// The serial line on Windows, through Qt's QSerialPort: Windows gives a COM
// port to one program at a time and refuses it to the others, so opening it is
// the whole claim.
#include "platform/platform.h"
#include "platform/refusals.h"

#include <QSerialPort>

namespace platform {

namespace {

constexpr int WriteTimeoutMs = 1000;

// The program's own words for a failure it recognises, with the system's in
// parentheses; the system's words alone, once, for any other. "COM5" is no
// file whose rights could be checked: a refusal means another program has it.
[[nodiscard]] QString OpenFailure(const QSerialPort &serial, const QString &port)
{
    QString cause;
    switch (serial.error()) {
    case QSerialPort::DeviceNotFoundError:
        cause = NoSuchPort;
        break;
    case QSerialPort::PermissionError:
        cause = Busy(HeldByAnotherProgram);
        break;
    default:
        return CannotOpen(port, Escaped(serial.errorString()));
    }
    return CannotOpen(port, QStringLiteral("%1 (%2)").arg(cause, Escaped(serial.errorString())));
}

// A device removed under an open handle shows as a resource error.
QString LostCause(const QSerialPort &serial)
{
    return serial.error() == QSerialPort::ResourceError ? PortHasGone
                                                        : Escaped(serial.errorString());
}

} // namespace

struct SerialLine::Open {
    QString port;
    QSerialPort serial; // closes the port when this goes
};

SerialLine::SerialLine() = default;
SerialLine::~SerialLine() = default;

Refusal SerialLine::OpenExclusively(const QString &port)
{
    open.reset();
    auto opening = std::make_unique<Open>();
    opening->port = port;
    QSerialPort &serial = opening->serial;
    serial.setPortName(port);
    serial.setBaudRate(QSerialPort::Baud9600);
    serial.setDataBits(QSerialPort::Data8);
    serial.setParity(QSerialPort::NoParity);
    serial.setStopBits(QSerialPort::OneStop);
    serial.setFlowControl(QSerialPort::NoFlowControl);
    if (!serial.open(QIODevice::ReadWrite))
        return OpenFailure(serial, port);
    // A reply belongs to its command: what arrived before we asked is dropped.
    serial.clear(QSerialPort::Input);
    open = std::move(opening);
    return std::nullopt;
}

Refusal SerialLine::WriteAll(const QByteArray &bytes)
{
    if (!open)
        return QStringLiteral("cannot write: no port is open");
    QSerialPort &serial = open->serial;
    if (serial.write(bytes) == bytes.size() && serial.waitForBytesWritten(WriteTimeoutMs))
        return std::nullopt;
    if (serial.error() == QSerialPort::ResourceError)
        return Lost(open->port, PortHasGone);
    return CannotWrite(open->port, Escaped(serial.errorString()));
}

Refusal SerialLine::ReadWaiting(QByteArray &bytes, qsizetype limit)
{
    if (!open)
        return QStringLiteral("cannot read: no port is open");
    QSerialPort &serial = open->serial;
    do {
        bytes += serial.read(limit - bytes.size());
    } while (bytes.size() < limit && serial.waitForReadyRead(0));
    if (serial.error() != QSerialPort::NoError && serial.error() != QSerialPort::TimeoutError)
        return Lost(open->port, LostCause(serial));
    return std::nullopt;
}

} // namespace platform
