// SPDX-License-Identifier: MIT
#include "platform/port_linux.h"

#include "platform/escaped.h"
#include "platform/lock_files.h"
#include "platform/open_failures.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// What the kernel keeps of a program's name: 15 bytes.
constexpr int CommLength = 15;

QByteArray ProcessName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readLine().trimmed() : QByteArray();
}

// "process 1234, cat", as a diagnostic names a process.
QString DescribeProcess(qint64 pid)
{
    const QByteArray name = ProcessName(pid);
    return name.isEmpty()
               ? QStringLiteral("process %1").arg(pid)
               : QStringLiteral("process %1, %2").arg(pid).arg(Escaped(QString::fromUtf8(name)));
}

// A process of another user, which kill() may not signal, is alive too.
bool IsAlive(qint64 pid)
{
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// The file name of the program that process `pid` runs, where this user may
// see it. The link is only read: following it could reach a stalled mount.
QByteArray ExecutableName(qint64 pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%lld/exe", static_cast<long long>(pid));
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n <= 0)
        return {};
    QByteArray exe(target, qsizetype(n));
    if (exe.endsWith(" (deleted)")) // replaced on disk since it started: upgraded
        exe.chop(10);
    return exe.mid(exe.lastIndexOf('/') + 1);
}

// Whether the process now under `pid` runs `program`. Its executable decides
// where this user may see it, else the name the kernel keeps.
bool RunsProgram(qint64 pid, const QByteArray &program)
{
    const QByteArray wanted = program.mid(program.lastIndexOf('/') + 1);
    const QByteArray exe = ExecutableName(pid);
    if (!exe.isEmpty())
        return exe == wanted;
    return ProcessName(pid) == wanted.left(CommLength);
}

// A live lock makes the port busy. A stale one (its process has ended, or the
// number now belongs to another program) is deleted, as Qt would, or named
// with the remedy where this user may not delete it. Anything else at a lock
// path is named with what is wrong with it, and so is a lock directory where
// no lock can be made: Qt's own lock code (in QSerialPort::open) never reads
// what is not a lock file. Returns why the port is refused, or nothing.
std::optional<QString> DeleteStaleLockFiles(const QString &port)
{
    for (const QString &path : LockPaths(port)) {
        const LockFileContents lock = ReadLockFile(path);
        if (lock.kind == LockFileContents::Unusable)
            return CannotOpen(port, QStringLiteral("the lock file %1 %2; %3")
                                        .arg(Escaped(path), lock.problem, lock.remedy));
        if (lock.kind == LockFileContents::Absent || lock.pid == getpid())
            continue;
        const bool alive = IsAlive(lock.pid);
        if (alive && (lock.program.isEmpty() || RunsProgram(lock.pid, lock.program)))
            return CannotOpen(port, Busy(QStringLiteral("%1, holds its lock file %2")
                                             .arg(DescribeProcess(lock.pid), Escaped(path))));
        struct stat left;
        if (QFile::remove(path) || lstat(QFile::encodeName(path).constData(), &left) != 0)
            continue;
        const QString leftBy = lock.program.isEmpty()
                                   ? QString::number(lock.pid)
                                   : QStringLiteral("%1 (%2)").arg(lock.pid).arg(
                                         Escaped(QString::fromUtf8(lock.program)));
        const QString now = alive ? QStringLiteral(" (that number now belongs to %1)")
                                        .arg(Escaped(QString::fromUtf8(ProcessName(lock.pid))))
                                  : QString();
        return CannotOpen(port, QStringLiteral("stale lock file %1 left by process %2, which "
                                               "has ended%3; remove it (sudo rm %1)")
                                    .arg(Escaped(path), leftBy, now));
    }
    const QString cannotLock = LockFileCannotBeMade(port);
    if (!cannotLock.isEmpty())
        return CannotOpen(port, cannotLock);
    return std::nullopt;
}

// Whether the descriptor `fd` in the process directory `fds`, whose link reads
// `target`, is on the character device `device`. Only a link under /dev/ may
// be: a descriptor elsewhere (on a stalled network or FUSE mount, say) is
// never followed. A link whose /dev node here is that device is then
// followed, to tell it from a node of that name in another mount namespace (a
// container's); `seen` keeps what each name's node is (a browser holds
// /dev/null many times).
bool IsOnDevice(int fds, const char *fd, const char *target, dev_t device,
                std::unordered_map<std::string, bool> &seen)
{
    if (std::strncmp(target, "/dev/", 5) != 0)
        return false;
    auto known = seen.find(target);
    if (known == seen.end()) {
        struct stat node;
        known = seen.emplace(target, stat(target, &node) == 0 && S_ISCHR(node.st_mode) &&
                                         node.st_rdev == device)
                    .first;
    }
    struct stat file;
    return known->second && fstatat(fds, fd, &file, 0) == 0 && S_ISCHR(file.st_mode) &&
           file.st_rdev == device;
}

// The first other process found with a descriptor on the character device
// `device`, as fuser finds it. Processes this user may not inspect are skipped.
std::optional<qint64> FindOpener(dev_t device)
{
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return std::nullopt;
    std::optional<qint64> found;
    std::unordered_map<std::string, bool> seen;
    DIR *pids = fdopendir(proc);
    char buffer[16384];
    char target[256];
    while (!found) {
        const dirent *entry = readdir(pids);
        if (!entry)
            break;
        char *end = nullptr;
        const qint64 pid = std::strtoll(entry->d_name, &end, 10);
        if (*end || pid <= 0 || pid == getpid())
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
                if (fd->d_name[0] == '.')
                    continue;
                const ssize_t length = readlinkat(fds, fd->d_name, target, sizeof target - 1);
                if (length <= 0)
                    continue;
                target[length] = '\0';
                if (IsOnDevice(fds, fd->d_name, target, device, seen)) {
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

QString OpenRefusal(const QString &port, int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return CannotOpen(port, NoSuchPort);
    case EACCES:
    case EPERM:
        return CannotOpen(port, NoAccess);
    case EBUSY:
        return CannotOpen(port, Busy(QStringLiteral("another program has it in exclusive mode")));
    case ENOTTY:
        return CannotOpen(port, NotASerialPort);
    default:
        return CannotOpen(port, QString::fromLocal8Bit(std::strerror(error)));
    }
}

// Whether the character device `device` is known to be no terminal (such as
// /dev/null): its class in sysfs says so. A device sysfs does not list (a
// pseudo-terminal) is judged once opened.
bool NotATerminal(dev_t device)
{
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
    char target[256];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char *name = std::strrchr(target, '/');
    return std::strcmp(name ? name + 1 : target, "tty") != 0;
}

// Other programs (picocom, for one) hold a port with flock() instead of a lock
// file. Takes the lock on `fd`, or returns false when another holds it.
bool TakeFlock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether this process may read and write the port's device node: the effective
// user and capabilities decide, as they decide the open itself.
bool MayOpen(const QString &port)
{
    return faccessat(AT_FDCWD, QFile::encodeName(port).constData(), R_OK | W_OK, AT_EACCESS) == 0;
}

} // namespace

HeldDescriptor::~HeldDescriptor()
{
    if (fd >= 0)
        close(fd);
}

QString FindPortHolder(const QString &port)
{
    struct stat node;
    if (stat(QFile::encodeName(port).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return {};
    const std::optional<qint64> pid = FindOpener(node.st_rdev);
    return pid ? DescribeProcess(*pid) : QString();
}

Claim ClaimPort(const QString &port)
{
    if (std::optional<QString> refusal = DeleteStaleLockFiles(port))
        return {*refusal, HeldDescriptor()};
    struct stat node;
    if (stat(QFile::encodeName(port).constData(), &node) != 0)
        return {OpenRefusal(port, errno), HeldDescriptor()};
    if (!S_ISCHR(node.st_mode) || NotATerminal(node.st_rdev))
        return {OpenRefusal(port, ENOTTY), HeldDescriptor()};
    const QString holder = FindPortHolder(port);
    if (!holder.isEmpty())
        return {CannotOpen(port, Busy(holder + QStringLiteral(", has it open"))), HeldDescriptor()};
    // Opening a line that is open already changes nothing on it.
    HeldDescriptor line(
        open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const int openError = errno;
    if (line.fd >= 0 && !isatty(line.fd))
        return {OpenRefusal(port, ENOTTY), HeldDescriptor()};
    if (line.fd < 0)
        return {OpenRefusal(port, openError), HeldDescriptor()};
    if (!TakeFlock(line.fd))
        return {CannotOpen(port, Busy(LockedByAnotherProgram)), HeldDescriptor()};
    flock(line.fd, LOCK_UN);
    return {QString(), std::move(line)};
}

std::optional<QString> OpenPortExclusively(QSerialPort &serial, const QString &port)
{
    const Claim claim = ClaimPort(port);
    if (!claim.refusal.isEmpty())
        return claim.refusal;
    serial.setPortName(port);
    if (!serial.open(QIODevice::ReadWrite)) {
        // Qt reports a lock held by another program and a refused open alike.
        return QtOpenFailure(serial, port,
                             QFileInfo::exists(port) && !MayOpen(port) ? NoAccess
                                                                       : Busy(HeldByAnotherProgram));
    }
    if (!TakeFlock(int(serial.handle()))) {
        serial.close();
        return CannotOpen(port, Busy(LockedByAnotherProgram));
    }
    return std::nullopt;
}

// A line that hung up (the bridge unplugged) reads as ended and Qt then
// reports whatever errno an earlier call left, so the line itself is asked.
bool LineGone(QSerialPort &serial, const QString &port)
{
    pollfd line{int(serial.handle()), POLLIN, 0};
    if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return true;
    return !QFileInfo::exists(port);
}

} // namespace platform
