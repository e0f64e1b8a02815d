// SPDX-License-Identifier: MIT
#include "device/port_open.h"

#include "device/device_error.h"
#ifdef Q_OS_LINUX
#include "device/port_busy.h"
#endif

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// Whether this process may read and write the port's device node: the effective
// user and capabilities decide, as they decide the open itself.
bool MayOpen(const QString &port)
{
    return faccessat(AT_FDCWD, QFile::encodeName(port).constData(), R_OK | W_OK, AT_EACCESS) == 0;
}
#endif

#ifndef Q_OS_LINUX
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
#endif

QString OpenFailure(const QSerialPort &serial, const QString &port)
{
    QString cause;
    switch (serial.error()) {
    case QSerialPort::DeviceNotFoundError:
        cause = QStringLiteral("no such port (unplugged?)");
        break;
    case QSerialPort::PermissionError:
#ifdef Q_OS_WIN
        // Windows gives a COM port to one program at a time and refuses it to
        // the others; "COM5" is no file whose rights could be checked.
        cause = QStringLiteral("the port is busy (another program holds it)");
#else
        // Qt reports a lock held by another program and a refused open alike.
        cause = QFileInfo::exists(port) && !MayOpen(port)
                    ? QStringLiteral("no access (is the user in the dialout group?)")
                    : QStringLiteral("the port is busy (another program holds it)");
#endif
        break;
    default:
        cause = serial.errorString();
    }
    return QStringLiteral("cannot open %1: %2 (%3)").arg(port, cause, serial.errorString());
}

} // namespace

void OpenPort(QSerialPort &serial, const QString &port)
{
#ifdef Q_OS_LINUX
    const UntouchedPort untouched = CheckPortFree(port);
#else
    if (const std::optional<qint64> holder = ForeignLockHolder(port))
        throw DeviceError(QStringLiteral("cannot open %1: the port is busy (process %2 holds "
                                         "its lock file)")
                              .arg(port)
                              .arg(*holder));
#endif
    serial.setPortName(port);
    if (!serial.open(QIODevice::ReadWrite))
        throw DeviceError(OpenFailure(serial, port));
#ifdef Q_OS_UNIX
    // Other programs (picocom, for one) hold a port with flock() instead.
    if (flock(int(serial.handle()), LOCK_EX | LOCK_NB) != 0)
        throw DeviceError(QStringLiteral("cannot open %1: the port is busy (another program "
                                         "holds a lock on it)")
                              .arg(port));
#endif
}
