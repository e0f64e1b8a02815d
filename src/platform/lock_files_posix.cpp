// SPDX-License-Identifier: MIT
#include "platform/lock_files_posix.h"

#include "platform/beyond_posix.h"
#include "platform/escaped.h"
#include "platform/refusals.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A lock file holds a process number, a program's and a host's name: a few
// dozen bytes. Anything longer is not read.
constexpr qint64 MaxLockFileBytes = 4096;

// What a lock path holds: nothing, a lock file, or something that is no lock
// file, with what is wrong with it.
struct LockFileContents {
    enum Kind { Absent, Lock, Unusable } kind = Absent;
    qint64 pid = 0;
    QByteArray program; // where the file names one
    QString problem;    // for Unusable: "is a directory", "holds no process number", ...
    QString remedy;     // for Unusable: what the operator may do about it
};

// The name under which programs lock the port: /dev/ttyUSB0 -> LCK..ttyUSB0.
QString LockName(const QString &port)
{
    QString name = port.startsWith(QLatin1String("/dev/")) ? port.mid(5) : port;
    return QStringLiteral("LCK..") + name.replace(u'/', u'_');
}

// Where QSerialPort's lock file goes: the first of Qt's lock directories that
// is readable and either holds the file already or is writable (Qt 6, unix).
QString QtLockPath(const QString &port)
{
    static const char *const directories[] = {"/var/lock",         "/etc/locks", "/var/spool/locks",
                                              "/var/spool/uucp",   "/tmp",       "/var/tmp",
                                              "/var/lock/lockdev", "/run/lock"};
    for (const char *directory : directories) {
        const QByteArray path = QByteArray(directory) + '/' + QFile::encodeName(LockName(port));
        if (access(directory, R_OK) == 0 &&
            (access(path.constData(), F_OK) == 0 || access(directory, W_OK) == 0))
            return QFile::decodeName(path);
    }
    return {};
}

LockFileContents Unusable(const QString &problem, const QString &path, bool directory = false)
{
    LockFileContents contents;
    contents.kind = LockFileContents::Unusable;
    contents.problem = problem;
    contents.remedy = QStringLiteral("remove it (sudo rm%1 %2)")
                          .arg(directory ? QStringLiteral(" -r") : QString(), Escaped(path));
    return contents;
}

QString KindOf(mode_t mode)
{
    return S_ISDIR(mode)                    ? QStringLiteral("is a directory")
           : S_ISLNK(mode)                  ? QStringLiteral("is a symbolic link")
           : S_ISFIFO(mode)                 ? QStringLiteral("is a FIFO, not a file")
           : S_ISCHR(mode) || S_ISBLK(mode) ? QStringLiteral("is a device, not a file")
           : S_ISSOCK(mode)                 ? QStringLiteral("is a socket, not a file")
                                            : QStringLiteral("is not a regular file");
}

// The lock file's words: "  1234\n" (UUCP/HDB), "1234\nprogram\nhost\n" (Qt),
// "      1234 minicom user\n" (minicom).
LockFileContents Parse(const QByteArray &bytes, const QString &path)
{
    const QList<QByteArray> lines = bytes.split('\n');
    const QList<QByteArray> first = lines.value(0).simplified().split(' ');
    const QByteArray number = first.value(0);
    const bool digits = !number.isEmpty() && number.size() <= 20 &&
                        std::all_of(number.begin() + (number.startsWith('-') ? 1 : 0), number.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || number == "-")
        return Unusable(QStringLiteral("holds no process number"), path);
    bool inRange = false;
    const qint64 pid = number.toLongLong(&inRange);
    if (!inRange || pid < 1 || pid > HighestPid())
        return Unusable(QStringLiteral("names process %1, which cannot exist (process numbers "
                                       "run from 1 to %2)")
                            .arg(QString::fromLatin1(number))
                            .arg(HighestPid()),
                        path);
    LockFileContents contents;
    contents.kind = LockFileContents::Lock;
    contents.pid = pid;
    contents.program = first.value(1);
    if (contents.program.isEmpty() && first.size() == 1)
        contents.program = lines.value(1).trimmed();
    return contents;
}

LockFileContents CannotBeRead(int error, const QString &path)
{
    LockFileContents contents =
        Unusable(QStringLiteral("cannot be read (%1)").arg(SystemWords(error)), path);
    if (error == EACCES)
        contents.remedy = QStringLiteral("another user's program may hold the port; if none "
                                         "does, remove it (sudo rm %1)")
                              .arg(Escaped(path));
    return contents;
}

// Up to `limit` bytes from `fd`, fewer at its end.
QByteArray ReadAtMost(int fd, qint64 limit)
{
    QByteArray bytes(limit, Qt::Uninitialized);
    qint64 got = 0;
    while (got < limit) {
        const ssize_t n = read(fd, bytes.data() + got, size_t(limit - got));
        if (n > 0)
            got += n;
        else if (n == 0 || errno != EINTR)
            break;
    }
    bytes.truncate(got);
    return bytes;
}

// What the lock path `path`, open as `fd`, holds: read only if it is a small
// regular file.
LockFileContents ReadOpened(int fd, const QString &path)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return CannotBeRead(errno, path);
    if (!S_ISREG(file.st_mode))
        return Unusable(KindOf(file.st_mode), path, S_ISDIR(file.st_mode));
    const auto tooLong = [&path](qint64 size) {
        return Unusable(QStringLiteral("is %1 bytes long, too long for a lock file").arg(size),
                        path);
    };
    if (file.st_size > MaxLockFileBytes)
        return tooLong(file.st_size);
    const QByteArray bytes = ReadAtMost(fd, MaxLockFileBytes + 1); // it may grow meanwhile
    return bytes.size() > MaxLockFileBytes ? tooLong(bytes.size()) : Parse(bytes, path);
}

// A process of another user, which kill() may not signal, is alive too.
bool IsAlive(qint64 pid)
{
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Whether the process now under `pid` runs `program`, as far as this user may
// see: its executable's name, else the 15 bytes of its name the kernel keeps.
// A process this user may not see at all is taken to run it.
bool MayRun(qint64 pid, const QByteArray &program)
{
    const QByteArray wanted = program.mid(program.lastIndexOf('/') + 1);
    const QByteArray exe = ExecutableName(pid);
    if (!exe.isEmpty())
        return exe == wanted;
    const QByteArray name = ProcessName(pid);
    return name.isEmpty() || name == wanted.left(15);
}

// Whether `path` still names the file open as `fd`: nobody swapped another in.
bool StillNames(const QByteArray &path, int fd)
{
    struct stat named;
    struct stat opened;
    return lstat(path.constData(), &named) == 0 && fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The refusal for a live lock file: its process is running. Where the file
// names a program and that process visibly runs another, the number may have
// been reused since: the operator is told, and decides.
QString LiveLockRefusal(const LockFileContents &lock, const QString &path, const QString &port)
{
    if (lock.program.isEmpty() || MayRun(lock.pid, lock.program))
        return CannotOpen(port, Busy(QStringLiteral("%1, holds its lock file %2")
                                         .arg(DescribeProcess(lock.pid), Escaped(path))));
    return CannotOpen(port, QStringLiteral("the lock file %1 of %2 names %3, which is running "
                                           "another program; if no program uses the port, "
                                           "remove it (sudo rm %1)")
                                .arg(Escaped(path), Escaped(QString::fromUtf8(lock.program)),
                                     DescribeProcess(lock.pid)));
}

// Where this process's own lock file is, for DeleteOwnLockFileNow: written
// before `ownLockMade` is set, read only while it is.
char ownLockPath[4096];
std::atomic<bool> ownLockMade{false};
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

QStringList LockPaths(const QString &port)
{
    QStringList paths;
    QStringList seen;
    const QString name = LockName(port);
    for (const QString &path : {QStringLiteral("/var/lock/") + name,
                                QStringLiteral("/run/lock/") + name, QtLockPath(port)}) {
        const QString directory = QFileInfo(path).absolutePath();
        const QString canonical = QFileInfo(directory).canonicalFilePath();
        if (path.isEmpty() || canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        paths << path;
    }
    return paths;
}

Refusal DeleteLockFileUnlessLive(const QString &path, const QString &port)
{
    const QByteArray name = QFile::encodeName(path);
    const Descriptor file(
        open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    const int openError = file.isOpen() ? 0 : errno;
    LockFileContents lock;
    if (file.isOpen())
        lock = ReadOpened(file.get(), path);
    else if (openError == ELOOP)
        lock = Unusable(QStringLiteral("is a symbolic link"), path);
    else if (openError != ENOENT)
        lock = CannotBeRead(openError, path);
    if (lock.kind == LockFileContents::Absent)
        return std::nullopt;
    if (lock.kind == LockFileContents::Unusable)
        return CannotOpen(port, QStringLiteral("the lock file %1 %2; %3")
                                    .arg(Escaped(path), lock.problem, lock.remedy));
    // This process holds no lock now: a file with its number is another's,
    // left by an earlier process that had the same number.
    if (lock.pid != getpid() && IsAlive(lock.pid))
        return LiveLockRefusal(lock, path, port);
    // Its process has ended, but a program that took the file over may hold
    // it with flock(), as Qt does; deleting it then would unlock the port.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0 || !StillNames(name, file.get()))
        return CannotOpen(
            port,
            Busy(QStringLiteral("another program holds its lock file %1").arg(Escaped(path))));
    if (unlink(name.constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    const QString leftBy =
        lock.program.isEmpty()
            ? QString::number(lock.pid)
            : QStringLiteral("%1 (%2)").arg(lock.pid).arg(Escaped(QString::fromUtf8(lock.program)));
    return CannotOpen(port, QStringLiteral("stale lock file %1 left by process %2, which has "
                                           "ended; remove it (sudo rm %1)")
                                .arg(Escaped(path), leftBy));
}

Refusal OwnLockFile::CreateExclusively(const QString &port)
{
    const QString where = QtLockPath(port);
    if (where.isEmpty())
        return CannotOpen(port, QStringLiteral("no lock directory is writable for this user"));
    const QString cannot = QStringLiteral("the lock file %1 cannot be made (%2)");
    const QByteArray name = QFile::encodeName(where);
    Descriptor made(open(name.constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!made.isOpen()) {
        if (errno == EEXIST)
            return CannotOpen(port, Busy(QStringLiteral("another program has just made its lock "
                                                        "file %1")
                                             .arg(Escaped(where))));
        return CannotOpen(port, cannot.arg(Escaped(where), SystemWords(errno)));
    }
    // As Qt writes its own: process, program, host, machine and boot; UUCP
    // tools read the number on the first line.
    const QByteArray text = QByteArray::number(getpid()) + '\n' + ExecutableName(getpid()) + '\n' +
                            QSysInfo::machineHostName().toUtf8() + '\n' +
                            QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
    qsizetype written = 0;
    int error = 0;
    while (written < text.size() && !error) {
        const ssize_t n =
            write(made.get(), text.constData() + written, size_t(text.size() - written));
        if (n > 0)
            written += n;
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
    }
    // Readable by all whatever the umask: other users' programs must read it.
    if (!error && (fchmod(made.get(), 0644) != 0 || flock(made.get(), LOCK_EX | LOCK_NB) != 0))
        error = errno;
    if (error) {
        unlink(name.constData());
        return CannotOpen(port, cannot.arg(Escaped(where), SystemWords(error)));
    }
    path = name;
    file = std::move(made);
    if (size_t(path.size()) < sizeof ownLockPath) {
        std::memcpy(ownLockPath, path.constData(), size_t(path.size()) + 1);
        ownLockMade = true;
    }
    return std::nullopt;
}

OwnLockFile::~OwnLockFile()
{
    if (!file.isOpen())
        return;
    ownLockMade = false;
    // Root may have replaced it; anyone else cannot, in a sticky directory.
    if (StillNames(path, file.get()))
        unlink(path.constData());
}

void DeleteOwnLockFileNow() noexcept
{
    if (ownLockMade.exchange(false))
        unlink(ownLockPath);
}

} // namespace platform
