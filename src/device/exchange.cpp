// SPDX-License-Identifier: MIT
#include "device/exchange.h"

#include "device/device_error.h"
#include "device/pause.h"
#include "device/replies.h"
#include "platform/escaped.h"
#include "platform/platform.h"

#include <QSerialPort>

namespace {

constexpr int ReplyWaitMs = 1000;
constexpr int WriteTimeoutMs = 1000;

// Takes the bytes that are waiting now, without waiting for more.
QByteArray Drain(QSerialPort &serial)
{
    QByteArray bytes = serial.readAll();
    while (bytes.size() <= MaxReplyBytes && serial.waitForReadyRead(0))
        bytes += serial.readAll();
    return bytes;
}

[[noreturn]] void ThrowLineLost(QSerialPort &serial, const QString &port)
{
    const QString cause =
        platform::LineGone(serial, port) ? QStringLiteral("the port has gone") : serial.errorString();
    throw DeviceError(QStringLiteral("lost %1 during the exchange (unplugged?): %2")
                          .arg(platform::Escaped(port), cause));
}

QString HexPreview(const QByteArray &bytes)
{
    constexpr qsizetype Shown = 16;
    QString hex = QString::fromLatin1(bytes.left(Shown).toHex(' '));
    if (bytes.size() > Shown)
        hex += QStringLiteral(" ...");
    return hex;
}

} // namespace

QString Exchange(const std::optional<QString> &port, const QByteArray &command)
{
    if (!port)
        throw DeviceError(QStringLiteral("no CH340 port found"));

    QSerialPort serial; // closes the port on every way out of this function
    serial.setBaudRate(QSerialPort::Baud9600);
    serial.setDataBits(QSerialPort::Data8);
    serial.setParity(QSerialPort::NoParity);
    serial.setStopBits(QSerialPort::OneStop);
    serial.setFlowControl(QSerialPort::NoFlowControl);
    if (const std::optional<QString> refusal = platform::OpenPortExclusively(serial, *port))
        throw DeviceError(*refusal);
    // A reply belongs to its command: drop whatever arrived before we asked.
    serial.clear(QSerialPort::Input);

    if (serial.write(command) != command.size() || !serial.waitForBytesWritten(WriteTimeoutMs)) {
        if (platform::LineGone(serial, *port))
            ThrowLineLost(serial, *port);
        throw DeviceError(QStringLiteral("cannot write to %1: %2")
                              .arg(platform::Escaped(*port), serial.errorString()));
    }

    Pause(ReplyWaitMs);

    const QByteArray bytes = Drain(serial);
    if (serial.error() != QSerialPort::NoError && serial.error() != QSerialPort::TimeoutError)
        ThrowLineLost(serial, *port);
    if (bytes.size() > MaxReplyBytes)
        throw DeviceError(QStringLiteral("the reply from %1 is longer than %2 KiB, the device "
                                         "keeps sending; reply dropped")
                              .arg(platform::Escaped(*port))
                              .arg(MaxReplyBytes / 1024));
    const std::optional<QString> text = DecodeUtf8(bytes);
    if (!text)
        throw DeviceError(QStringLiteral("the reply from %1 is not valid UTF-8 (%2 bytes: %3)")
                              .arg(platform::Escaped(*port))
                              .arg(bytes.size())
                              .arg(HexPreview(bytes)));
    return text->trimmed();
}
