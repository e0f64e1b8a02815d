#include "device/exchange.h"

#include "device/device_error.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QStringDecoder>
#include <QThread>

namespace {

constexpr int ReplyWaitMs = 1000;
constexpr int WriteTimeoutMs = 1000;

QString OpenFailure(const QSerialPort &serial, const QString &port)
{
    QString cause;
    switch (serial.error()) {
    case QSerialPort::DeviceNotFoundError:
        cause = QStringLiteral("no such port");
        break;
    case QSerialPort::PermissionError: {
        // Qt reports a lock held by another program and a refused open alike.
        const QFileInfo node(port);
        cause = node.exists() && !(node.isReadable() && node.isWritable())
                    ? QStringLiteral("no access (is the user in the dialout group?)")
                    : QStringLiteral("the port is busy (another program holds it)");
        break;
    }
    default:
        cause = serial.errorString();
    }
    return QStringLiteral("cannot open %1: %2 (%3)").arg(port, cause, serial.errorString());
}

// Takes the bytes that are waiting now, without waiting for more.
QByteArray Drain(QSerialPort &serial)
{
    QByteArray bytes = serial.readAll();
    while (bytes.size() <= MaxReplyBytes && serial.waitForReadyRead(0))
        bytes += serial.readAll();
    return bytes;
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

std::optional<QString> DecodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString Exchange(const std::optional<QString> &port, const QByteArray &command)
{
    if (!port)
        throw DeviceError(QStringLiteral("no CH340 port found"));

    QSerialPort serial(*port); // closes the port on every way out of this function
    serial.setBaudRate(QSerialPort::Baud9600);
    serial.setDataBits(QSerialPort::Data8);
    serial.setParity(QSerialPort::NoParity);
    serial.setStopBits(QSerialPort::OneStop);
    serial.setFlowControl(QSerialPort::NoFlowControl);
    if (!serial.open(QIODevice::ReadWrite))
        throw DeviceError(OpenFailure(serial, *port));
    // A reply belongs to its command: drop whatever arrived before we asked.
    serial.clear(QSerialPort::Input);

    if (serial.write(command) != command.size() || !serial.waitForBytesWritten(WriteTimeoutMs))
        throw DeviceError(QStringLiteral("cannot write to %1: %2").arg(*port, serial.errorString()));

    QThread::msleep(ReplyWaitMs);

    const QByteArray bytes = Drain(serial);
    if (serial.error() != QSerialPort::NoError && serial.error() != QSerialPort::TimeoutError)
        throw DeviceError(QStringLiteral("lost %1 during the exchange (unplugged?): %2")
                              .arg(*port, serial.errorString()));
    if (bytes.size() > MaxReplyBytes)
        throw DeviceError(QStringLiteral("the reply from %1 is longer than %2 KiB, the device "
                                         "keeps sending; reply dropped")
                              .arg(*port)
                              .arg(MaxReplyBytes / 1024));
    const std::optional<QString> text = DecodeUtf8(bytes);
    if (!text)
        throw DeviceError(QStringLiteral("the reply from %1 is not valid UTF-8 (%2 bytes: %3)")
                              .arg(*port)
                              .arg(bytes.size())
                              .arg(HexPreview(bytes)));
    return text->trimmed();
}
