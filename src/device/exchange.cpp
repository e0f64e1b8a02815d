#include "device/exchange.h"

#include "device/device_error.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QStringDecoder>
#include <QThread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

constexpr int ReplyWaitMs = 1000;
constexpr int WriteTimeoutMs = 1000;

// Whether this process may read and write the port's device node. On Unix the
// effective user and capabilities decide, as they decide the open itself.
bool MayOpen(const QString &port)
{
#ifdef Q_OS_UNIX
    return faccessat(AT_FDCWD, QFile::encodeName(port).constData(), R_OK | W_OK, AT_EACCESS) == 0;
#else
    const QFileInfo node(port);
    return node.isReadable() && node.isWritable();
#endif
}

// The PID of another running program that holds the port by a lock file
// LCK..<name>, as minicom and other programs announce it. Qt's own locking
// cannot read their files, takes them for stale and would remove them.
std::optional<qint64> ForeignLockHolder(const QString &port)
{
#ifdef Q_OS_UNIX
    QString name = port.startsWith(QLatin1String("/dev/")) ? port.mid(5) : port;
    name.replace(u'/', u'_');
    for (const char *dir : {"/var/lock", "/run/lock"}) {
        QFile lock(QLatin1String(dir) + QLatin1String("/LCK..") + name);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool isNumber = false;
        const qint64 pid = lock.readLine(64).trimmed().toLongLong(&isNumber);
        if (isNumber && pid > 0 && pid != getpid() && (kill(pid_t(pid), 0) == 0 || errno == EPERM))
            return pid;
    }
#else
    Q_UNUSED(port);
#endif
    return std::nullopt;
}

QString OpenFailure(const QSerialPort &serial, const QString &port)
{
    QString cause;
    switch (serial.error()) {
    case QSerialPort::DeviceNotFoundError:
        cause = QStringLiteral("no such port (unplugged?)");
        break;
    case QSerialPort::PermissionError:
        // Qt reports a lock held by another program and a refused open alike.
        cause = QFileInfo::exists(port) && !MayOpen(port)
                    ? QStringLiteral("no access (is the user in the dialout group?)")
                    : QStringLiteral("the port is busy (another program holds it)");
        break;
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
    if (const std::optional<qint64> holder = ForeignLockHolder(*port))
        throw DeviceError(QStringLiteral("cannot open %1: the port is busy (process %2 holds "
                                         "its lock file)")
                              .arg(*port)
                              .arg(*holder));
    if (!serial.open(QIODevice::ReadWrite))
        throw DeviceError(OpenFailure(serial, *port));
#ifdef Q_OS_UNIX
    // Other programs (picocom, for one) hold a port with flock() instead.
    if (flock(int(serial.handle()), LOCK_EX | LOCK_NB) != 0)
        throw DeviceError(QStringLiteral("cannot open %1: the port is busy (another program "
                                         "holds a lock on it)")
                              .arg(*port));
#endif
    // A reply belongs to its command: drop whatever arrived before we asked.
    serial.clear(QSerialPort::Input);

    if (serial.write(command) != command.size() || !serial.waitForBytesWritten(WriteTimeoutMs))
        throw DeviceError(QStringLiteral("cannot write to %1: %2").arg(*port, serial.errorString()));

    QThread::msleep(ReplyWaitMs);

    const QByteArray bytes = Drain(serial);
    if (serial.error() != QSerialPort::NoError && serial.error() != QSerialPort::TimeoutError) {
        // A line hung up reads as ended, and Qt then reports whatever errno was left.
        const QString cause = QFileInfo::exists(*port) ? serial.errorString()
                                                       : QStringLiteral("the port has gone");
        throw DeviceError(QStringLiteral("lost %1 during the exchange (unplugged?): %2")
                              .arg(*port, cause));
    }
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
