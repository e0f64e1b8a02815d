// SPDX-License-Identifier: MIT
#include "platform/lock_files.h"

#include "platform/escaped.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A lock file holds a process number, a program's and a user's name: a few
// dozen bytes. Anything longer is not read.
constexpr qint64 MaxLockFileBytes = 4096;
// The kernel never lets pid_max above this (PID_MAX_LIMIT on 64-bit systems).
constexpr qint64 PidMaxLimit = 4 * 1024 * 1024;

// The name under which programs lock the port: /dev/ttyUSB0 -> LCK..ttyUSB0.
QString LockName(const QString &port)
{
    // Only a leading /dev/ is dropped; slashes left in the name become underscores, so that it
    // stays one file name: /dev/pts/3 gives LCK..pts_3.
    QString name = port.startsWith(QLatin1String("/dev/")) ? port.mid(5) : port;
    return QStringLiteral("LCK..") + name.replace(u'/', u'_');
}

// Where QSerialPort's lock file goes: the first of Qt's lock directories that
// is readable and either holds the file already or is writable (Qt 6, unix).
QString QtLockPath(const QString &port)
{
    // The order decides the result: the first directory that passes is taken, even if a later one
    // holds the file.
    static const char *const directories[] = {"/var/lock",     "/etc/locks", "/var/spool/locks",
                                              "/var/spool/uucp", "/tmp",     "/var/tmp",
                                              "/var/lock/lockdev", "/run/lock"};
    for (const char *directory : directories) {
        const QByteArray path = QByteArray(directory) + '/' + QFile::encodeName(LockName(port));
        // An existing file is enough in a directory this user cannot write to. If no directory
        // passes, the result is an empty path, which callers must check for.
        if (access(directory, R_OK) == 0 &&
            (access(path.constData(), F_OK) == 0 || access(directory, W_OK) == 0))
            return QFile::decodeName(path);
    }
    return {};
}

// `problem` is worded to follow the path in a sentence. The remedy is removal by default, with -r
// for a directory, which plain rm refuses; `pid` stays 0.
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
    return S_ISDIR(mode)                     ? QStringLiteral("is a directory")
           : S_ISLNK(mode)                   ? QStringLiteral("is a symbolic link")
           : S_ISFIFO(mode)                  ? QStringLiteral("is a FIFO, not a file")
           : S_ISCHR(mode) || S_ISBLK(mode)  ? QStringLiteral("is a device, not a file")
           : S_ISSOCK(mode)                  ? QStringLiteral("is a socket, not a file")
                                             : QStringLiteral("is not a regular file");
}

// The lock file's words: "  1234\n" (UUCP/HDB), "1234\nprogram\nhost\n" (Qt),
// "      1234 minicom user\n" (minicom).
LockFileContents Parse(const QByteArray &bytes, const QString &path)
{
    // value() gives an empty array for a missing line or word, so an empty file needs no check of
    // its own and ends as "holds no process number".
    const QList<QByteArray> lines = bytes.split('\n');
    const QList<QByteArray> first = lines.value(0).simplified().split(' ');
    const QByteArray number = first.value(0);
    // Twenty characters fit any qint64, sign included. A minus sign is let through so that "-5" is
    // reported as an impossible process number; a lone "-" passes all_of over an empty range and
    // is refused below.
    const bool digits = !number.isEmpty() && number.size() <= 20 &&
                        std::all_of(number.begin() + (number.startsWith('-') ? 1 : 0),
                                    number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || number == "-")
        return Unusable(QStringLiteral("holds no process number"), path);
    // toLongLong clears this when the digits overflow qint64, as twenty nines do.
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
    // The minicom form names the program after the number, "1234 minicom user". In Qt's form the
    // first line is the number alone, so the second line is taken instead.
    contents.program = first.value(1);
    if (contents.program.isEmpty() && first.size() == 1)
        contents.program = lines.value(1).trimmed();
    return contents;
}

// `error` is an errno value the caller took right after the failing call. For EACCES the plain
// advice to remove the file is replaced, since an unreadable file may be the lock of a running
// program.
LockFileContents CannotBeRead(int error, const QString &path)
{
    LockFileContents contents = Unusable(
        QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(error))),
        path);
    if (error == EACCES)
        contents.remedy = QStringLiteral("another user's program may hold the port; if none "
                                         "does, remove it (sudo rm %1)")
                              .arg(Escaped(path));
    return contents;
}

// Up to `limit` bytes from `fd`, fewer at its end.
QByteArray ReadAtMost(int fd, qint64 limit)
{
    // Not initialized, as read() fills it; the truncate below drops the part that was never
    // written. An interrupted read is tried again, while another error ends the loop as the end of
    // the file does, keeping what was read so far.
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
    // Asked of the descriptor, not the path, so the type and size checked belong to the very file
    // that is read, even if the path is replaced meanwhile.
    struct stat file;
    if (fstat(fd, &file) != 0)
        return CannotBeRead(errno, path);
    if (!S_ISREG(file.st_mode))
        return Unusable(KindOf(file.st_mode), path, S_ISDIR(file.st_mode));
    const auto tooLong = [&path](qint64 size) {
        return Unusable(QStringLiteral("is %1 bytes long, too long for a lock file").arg(size), path);
    };
    if (file.st_size > MaxLockFileBytes)
        return tooLong(file.st_size);
    // The one byte over the limit shows growth after fstat: 4096 bytes are still parsed, while
    // 4097 mean the file is too long.
    const QByteArray bytes = ReadAtMost(fd, MaxLockFileBytes + 1); // it may grow meanwhile
    return bytes.size() > MaxLockFileBytes ? tooLong(bytes.size()) : Parse(bytes, path);
}

} // namespace

// Read once, at the first call, and kept for the life of the process. If the setting cannot be
// read or is out of bounds, the limit 4194304 stands in, so that no possible process number is
// refused.
qint64 HighestPid()
{
    static const qint64 highest = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/pid_max"));
        bool ok = false;
        const qint64 value =
            file.open(QIODevice::ReadOnly) ? file.read(32).trimmed().toLongLong(&ok) : 0;
        return ok && value > 0 && value <= PidMaxLimit ? value : PidMaxLimit;
    }();
    return highest;
}

LockFileContents ReadLockFile(const QString &path)
{
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open, O_NOFOLLOW makes a symbolic
    // link fail with ELOOP, and O_NOCTTY keeps a terminal found here from becoming the controlling
    // one.
    const int fd = open(QFile::encodeName(path).constData(),
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // No file is the normal case of a free port: the default contents have the kind Absent.
        if (error == ENOENT)
            return {};
        return error == ELOOP ? Unusable(QStringLiteral("is a symbolic link"), path)
                              : CannotBeRead(error, path);
    }
    // ReadOpened leaves the descriptor open on each of its returns; it is closed here, once.
    const LockFileContents contents = ReadOpened(fd, path);
    close(fd);
    return contents;
}

QStringList LockPaths(const QString &port)
{
    QStringList paths;
    QStringList seen;
    const QString name = LockName(port);
    for (const QString &path : {QStringLiteral("/var/lock/") + name,
                                QStringLiteral("/run/lock/") + name, QtLockPath(port)}) {
        // Directories are compared by canonical path, so where /var/lock links to /run/lock only
        // the first spelling is kept and one file is not reported twice. A directory that does not
        // exist has an empty canonical path and is skipped.
        const QString directory = QFileInfo(path).absolutePath();
        const QString canonical = QFileInfo(directory).canonicalFilePath();
        if (path.isEmpty() || canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        paths << path;
    }
    return paths;
}

QString LockFileCannotBeMade(const QString &port)
{
    const QString path = QtLockPath(port);
    // Without a directory there is no path to name, so this message stands apart from the "cannot
    // be made" form.
    if (path.isEmpty())
        return QStringLiteral("no lock directory is writable for this user");
    const QString cannot = QStringLiteral("the lock file %1 cannot be made (%2)");
    // A file of our own beside it, written as Qt writes its lock, then removed:
    // a full or read-only directory refuses it.
    QByteArray probe = QFile::encodeName(QFileInfo(path).absolutePath()) + "/.LCK-probe-XXXXXX";
    // mkostemp replaces the X's in `probe` itself with a unique name, which unlink needs below.
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return cannot.arg(Escaped(path), QString::fromLocal8Bit(std::strerror(errno)));
    const QByteArray text = QByteArray::number(getpid()) + "\ncom-data-transmission\nlocalhost\n";
    // Making the file is not proof enough: a full disk may still allow an empty file and refuse
    // its bytes. A short write counts as failure too.
    const bool written = write(fd, text.constData(), size_t(text.size())) == text.size();
    // Kept before close and unlink, which may change errno.
    const int error = errno;
    close(fd);
    unlink(probe.constData());
    return written ? QString()
                   : cannot.arg(Escaped(path),
                                QString::fromLocal8Bit(std::strerror(error ? error : ENOSPC)));
}

} // namespace platform
