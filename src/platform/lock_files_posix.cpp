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
#include <optional>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// A lock file holds a process number, a program's and a host's name: a few
// dozen bytes. Anything longer is not read.
constexpr qsizetype MaxLockFileBytes = 4096;
// How long a lock file's writer is given to take its flock() after writing it.
constexpr time_t JustWrittenSeconds = 2;

// What a lock path holds: nothing, a lock file, or something that is no lock
// file (or could not be looked at), with what is wrong with it.
struct LockFileContents {
    enum Kind { Absent, Lock, Unusable } kind = Absent;
    qint64 pid = 0;
    QByteArray program; // where the file names one
    // Written by this program or Qt on this machine, which hold the file with
    // flock() for as long as they live: stale once nobody holds that flock.
    bool heldWhileAlive = false;
    // Its writer may not have taken that flock yet: they write, then lock.
    bool justWritten = false;
    bool fromAnotherBoot = false;
    QString problem; // for Unusable: "is a directory", "holds no process number", ...
    QString remedy;  // for Unusable: what the operator may do about it; empty: nothing to
};

// The operator's way out of a lock file that blocks the port and may be left over.
QString RemoveIfUnused(const QString &path)
{
    return QStringLiteral("if no program uses the port, remove it (sudo rm %1)").arg(Escaped(path));
}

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
    // Qt's and this program's five lines: process, program, host, machine, boot.
    // A flock() taken on another machine (a shared lock directory) is not seen
    // here, so only this machine's own count.
    if (first.size() == 1 && lines.size() == 6 && lines[5].isEmpty() &&
        lines[3] == QSysInfo::machineUniqueId()) {
        const QByteArray boot = QSysInfo::bootUniqueId();
        contents.heldWhileAlive = true;
        contents.fromAnotherBoot = !lines[4].isEmpty() && !boot.isEmpty() && lines[4] != boot;
    }
    return contents;
}

// Whether `error` says the system lacked something to look with (descriptors,
// memory, locks), not that anything is wrong with the file.
bool OutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN || error == ENOLCK || error == EINTR;
}

LockFileContents CannotBeRead(int error, const QString &path)
{
    if (OutOfResources(error)) {
        LockFileContents contents =
            Unusable(QStringLiteral("cannot be checked (%1)").arg(SystemWords(error)), path);
        contents.remedy.clear();
        return contents;
    }
    LockFileContents contents =
        Unusable(QStringLiteral("cannot be read (%1)").arg(SystemWords(error)), path);
    if (error == EACCES)
        contents.remedy = QStringLiteral("another user's program may hold the port; if none "
                                         "does, remove it (sudo rm %1)")
                              .arg(Escaped(path));
    return contents;
}

// What the lock path holds when it could not be opened for reading. An open
// that finds no descriptor free fails before it looks at the path: whether
// anything is there is asked apart.
LockFileContents NotOpened(int error, const QByteArray &name, const QString &path)
{
    if (error == ENOENT)
        return {};
    if (error == ELOOP)
        return Unusable(QStringLiteral("is a symbolic link"), path);
    struct stat there;
    if (lstat(name.constData(), &there) != 0 && errno == ENOENT)
        return {};
    return CannotBeRead(error, path);
}

// Up to `limit` bytes from `fd`, fewer at its end; nothing, with `error` set,
// when a read fails.
std::optional<QByteArray> ReadAtMost(int fd, qsizetype limit, int &error)
{
    QByteArray bytes(limit, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < limit) {
        const ssize_t n = read(fd, bytes.data() + got, size_t(limit - got));
        if (n > 0) {
            got += n;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            return std::nullopt;
        }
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
    int error = 0;
    const std::optional<QByteArray> bytes =
        ReadAtMost(fd, MaxLockFileBytes + 1, error); // it may grow meanwhile
    if (!bytes)
        return CannotBeRead(error, path);
    if (bytes->size() > MaxLockFileBytes)
        return tooLong(bytes->size());
    LockFileContents contents = Parse(*bytes, path);
    timespec now{};
    contents.justWritten = clock_gettime(CLOCK_REALTIME, &now) != 0 ||
                           now.tv_sec - file.st_mtim.tv_sec < JustWrittenSeconds;
    return contents;
}

// Whether process `pid` runs, as kill() tells: a process of another user,
// which this one may not signal, runs too, and so does one that cannot be asked.
enum class Liveness { Ended, Alive, Unsignalable };

Liveness LivenessOf(qint64 pid)
{
    if (kill(pid_t(pid), 0) == 0)
        return Liveness::Alive;
    return errno == ESRCH ? Liveness::Ended : Liveness::Unsignalable;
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

QString HeldBy(qint64 pid, const QString &path)
{
    return Busy(
        QStringLiteral("%1, holds its lock file %2").arg(DescribeProcess(pid), Escaped(path)));
}

// The refusal for a lock file that someone holds with flock(): its program is
// alive and has the port, whatever it is called now.
QString HeldLockRefusal(const LockFileContents &lock, const QString &path, const QString &port)
{
    if (lock.pid != getpid() && LivenessOf(lock.pid) != Liveness::Ended)
        return CannotOpen(port, HeldBy(lock.pid, path));
    return CannotOpen(
        port, Busy(QStringLiteral("another program holds its lock file %1").arg(Escaped(path))));
}

// The refusal for a live lock file that nobody holds with flock(): its process
// is running. Where the file names a program and that process visibly runs
// another, the number may have been reused since; the first process, and one
// this user may not signal, may be anything: the operator is told, and decides.
QString LiveLockRefusal(const LockFileContents &lock, Liveness liveness, const QString &path,
                        const QString &port)
{
    if (!lock.program.isEmpty() && !MayRun(lock.pid, lock.program))
        return CannotOpen(port, QStringLiteral("the lock file %1 of %2 names %3, which is running "
                                               "another program; %4")
                                    .arg(Escaped(path), Escaped(QString::fromUtf8(lock.program)),
                                         DescribeProcess(lock.pid), RemoveIfUnused(path)));
    if (lock.pid == 1 || liveness == Liveness::Unsignalable)
        return CannotOpen(port,
                          HeldBy(lock.pid, path) + QStringLiteral("; ") + RemoveIfUnused(path));
    return CannotOpen(port, HeldBy(lock.pid, path));
}

// Why a lock file that nobody holds is stale, as the end of "left by process
// 1234": for the operator who must remove it; nothing while its process may
// still be using the port.
std::optional<QString> WhyStale(const LockFileContents &lock, Liveness liveness)
{
    if (lock.fromAnotherBoot)
        return QStringLiteral(" before the system last started");
    // This process holds no lock now: a file with its number is another's,
    // left by an earlier process that had the same number.
    if (liveness == Liveness::Ended || lock.pid == getpid())
        return QStringLiteral(", which has ended");
    if (lock.heldWhileAlive && !lock.justWritten)
        return QStringLiteral(", which no longer holds it");
    return std::nullopt;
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
    const LockFileContents lock =
        file.isOpen() ? ReadOpened(file.get(), path) : NotOpened(errno, name, path);
    if (lock.kind == LockFileContents::Absent)
        return std::nullopt;
    if (lock.kind == LockFileContents::Unusable)
        return CannotOpen(
            port, QStringLiteral("the lock file %1 %2%3")
                      .arg(Escaped(path), lock.problem,
                           lock.remedy.isEmpty() ? QString() : QStringLiteral("; ") + lock.remedy));
    // Qt holds its lock file with flock() for as long as it lives, and so may a
    // program that took the file over: whoever holds it has the port.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            return HeldLockRefusal(lock, path, port);
        return CannotOpen(port, QStringLiteral("the lock file %1 cannot be checked (%2)")
                                    .arg(Escaped(path), SystemWords(error)));
    }
    if (!StillNames(name, file.get()))
        return CannotOpen(
            port,
            Busy(QStringLiteral("another program holds its lock file %1").arg(Escaped(path))));
    const Liveness liveness = LivenessOf(lock.pid);
    const std::optional<QString> stale = WhyStale(lock, liveness);
    if (!stale)
        return LiveLockRefusal(lock, liveness, path, port);
    if (unlink(name.constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    const QString leftBy =
        lock.program.isEmpty()
            ? QString::number(lock.pid)
            : QStringLiteral("%1 (%2)").arg(lock.pid).arg(Escaped(QString::fromUtf8(lock.program)));
    return CannotOpen(port, QStringLiteral("stale lock file %1 left by process %2%3; remove it "
                                           "(sudo rm %1)")
                                .arg(Escaped(path), leftBy, *stale));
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
        const int error = errno;
        if (error == EEXIST)
            return CannotOpen(port, Busy(QStringLiteral("another program has just made its lock "
                                                        "file %1")
                                             .arg(Escaped(where))));
        return CannotOpen(port, cannot.arg(Escaped(where), SystemWords(error)));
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
