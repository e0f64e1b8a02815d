// SPDX-License-Identifier: MIT
#include "device/port_busy.h"

#include "device/device_error.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the kernel keeps of a program's name: 15 bytes.
constexpr int CommLength = 15;

QByteArray ProcessName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readLine().trimmed() : QByteArray();
}

// "process 1234, cat", as a diagnostic names a process.
QString Process(qint64 pid)
{
    const QByteArray name = ProcessName(pid);
    return name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                          : QStringLiteral("process %1, %2").arg(pid).arg(QString::fromUtf8(name));
}

// Whether the process now under `pid` runs `program`. Its executable decides
// where this user may see it, else the name the kernel keeps.
bool Runs(qint64 pid, const QByteArray &program)
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    const QByteArray wanted = QFile::encodeName(QFileInfo(QFile::decodeName(program)).fileName());
    if (!exe.isEmpty())
        return QFile::encodeName(QFileInfo(exe).fileName()) == wanted;
    return ProcessName(pid) == wanted.left(CommLength);
}

// A lock file LCK..<name>: its PID, and the program it names where it does
// (Qt writes it on the second line, minicom after the PID).
struct LockFile {
    QString path;
    qint64 pid = 0;
    QByteArray program;
};

std::optional<LockFile> ReadLockFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.read(4096).split('\n');
    const QList<QByteArray> first = lines.value(0).simplified().split(' ');
    bool isNumber = false;
    LockFile lock{path, first.value(0).toLongLong(&isNumber), first.value(1)};
    if (!isNumber || lock.pid <= 0)
        return std::nullopt;
    if (lock.program.isEmpty() && first.size() == 1)
        lock.program = lines.value(1).trimmed();
    return lock;
}

// The lock files that programs put for the port, under both names of the
// lock directory.
QStringList LockPaths(const QString &port)
{
    QString name = port.startsWith(QLatin1String("/dev/")) ? port.mid(5) : port;
    name.replace(u'/', u'_');
    QStringList paths;
    QStringList seen;
    for (const char *dir : {"/var/lock", "/run/lock"}) {
        const QString canonical = QFileInfo(QLatin1String(dir)).canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        paths << QLatin1String(dir) + QLatin1String("/LCK..") + name;
    }
    return paths;
}

// A live lock makes the port busy. A stale one (its process has ended, or the
// number now belongs to another program) is removed, as Qt would, or named
// with the remedy where this user may not remove it.
void CheckLockFiles(const QString &port)
{
    for (const QString &path : LockPaths(port)) {
        const std::optional<LockFile> lock = ReadLockFile(path);
        if (!lock || lock->pid == getpid())
            continue;
        const bool exists = kill(pid_t(lock->pid), 0) == 0 || errno == EPERM;
        if (exists && (lock->program.isEmpty() || Runs(lock->pid, lock->program)))
            throw DeviceError(QStringLiteral("cannot open %1: the port is busy (%2, holds its "
                                             "lock file %3)")
                                  .arg(port, Process(lock->pid), path));
        if (QFile::remove(path) || !QFile::exists(path))
            continue;
        const QString left = lock->program.isEmpty()
                                 ? QString::number(lock->pid)
                                 : QStringLiteral("%1 (%2)").arg(lock->pid).arg(
                                       QString::fromUtf8(lock->program));
        const QString now = exists ? QStringLiteral(" (that number now belongs to %1)")
                                         .arg(QString::fromUtf8(ProcessName(lock->pid)))
                                   : QString();
        throw DeviceError(QStringLiteral("cannot open %1: stale lock file %2 left by process "
                                         "%3, which has ended%4; remove it (sudo rm %2)")
                              .arg(port, path, left, now));
    }
}

// The first process found with a descriptor on the character device `device`,
// as fuser finds it. Processes this user may not inspect are skipped.
std::optional<qint64> FindOpener(dev_t device)
{
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return std::nullopt;
    std::optional<qint64> found;
    DIR *pids = fdopendir(proc);
    char buffer[16384];
    while (!found) {
        const dirent *entry = readdir(pids);
        if (!entry)
            break;
        char *end = nullptr;
        const qint64 pid = std::strtoll(entry->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        char path[32];
        std::snprintf(path, sizeof path, "%lld/fd", static_cast<long long>(pid));
        const int fds = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds < 0)
            continue;
        long n;
        while (!found && (n = syscall(SYS_getdents64, fds, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < n;) {
                const auto *fd = reinterpret_cast<const dirent64 *>(buffer + at);
                at += fd->d_reclen;
                struct stat file;
                if (fd->d_name[0] != '.' && fstatat(fds, fd->d_name, &file, 0) == 0 &&
                    S_ISCHR(file.st_mode) && file.st_rdev == device) {
                    found = pid;
                    break;
                }
            }
        }
        close(fds);
    }
    closedir(pids);
    return found;
}

[[noreturn]] void CannotOpen(const QString &port, int error)
{
    QString cause;
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        cause = QStringLiteral("no such port (unplugged?)");
        break;
    case EACCES:
    case EPERM:
        cause = QStringLiteral("no access (is the user in the dialout group?)");
        break;
    case EBUSY:
        cause = QStringLiteral("the port is busy (another program has it in exclusive mode)");
        break;
    default:
        cause = QString::fromLocal8Bit(std::strerror(error));
    }
    throw DeviceError(QStringLiteral("cannot open %1: %2").arg(port, cause));
}

} // namespace

UntouchedPort::~UntouchedPort()
{
    if (fd >= 0)
        close(fd);
}

QString PortHolder(const QString &port)
{
    struct stat node;
    if (stat(QFile::encodeName(port).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return {};
    const std::optional<qint64> pid = FindOpener(node.st_rdev);
    return pid ? Process(*pid) : QString();
}

UntouchedPort CheckPortFree(const QString &port)
{
    CheckLockFiles(port);
    const QByteArray node = QFile::encodeName(port);
    if (!QFileInfo::exists(port))
        CannotOpen(port, ENOENT);
    const QString holder = PortHolder(port);
    if (!holder.isEmpty())
        throw DeviceError(
            QStringLiteral("cannot open %1: the port is busy (%2, has it open)").arg(port, holder));
    // Opening a line that is open already changes nothing on it.
    UntouchedPort opened(open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (opened.fd < 0)
        CannotOpen(port, errno);
    if (flock(opened.fd, LOCK_EX | LOCK_NB) != 0)
        throw DeviceError(QStringLiteral("cannot open %1: the port is busy (another program "
                                         "holds a lock on it)")
                              .arg(port));
    flock(opened.fd, LOCK_UN);
    return opened;
}
