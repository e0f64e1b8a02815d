// SPDX-License-Identifier: MIT
#pragma once

// Tools for the fault tests: what a bench does to a port (another program holds
// it, the user may not open it) and what the process holds afterwards.

#include "fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSerialPort>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

// Everything written to file descriptor 2 while it lives, Qt's and the C
// library's output included, not only std::cerr.
class StderrCapture {
public:
    StderrCapture()
    {
        file.open();
        (void)std::fflush(stderr);
        saved = dup(2);
        dup2(file.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    QString text()
    {
        restore();
        file.seek(0);
        return QString::fromUtf8(file.readAll());
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        (void)std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};

// The descriptors of this process, by number, with what each refers to.
inline QMap<int, QString> OpenDescriptors()
{
    QMap<int, QString> fds;
    const QDir dir(QStringLiteral("/proc/self/fd"));
    for (const QString &name : dir.entryList(QDir::Files | QDir::System))
        fds.insert(name.toInt(), QFile::symLinkTarget(dir.filePath(name)));
    return fds;
}

// Descriptors open on the port, also one whose device node has gone.
inline QSet<int> DescriptorsOn(const QString &port)
{
    QSet<int> found;
    const QMap<int, QString> fds = OpenDescriptors();
    for (auto fd = fds.begin(); fd != fds.end(); ++fd) {
        if (fd.value() == port || fd.value() == port + QStringLiteral(" (deleted)"))
            found.insert(fd.key());
    }
    return found;
}

// Where programs put lock files for serial ports; Qt takes the first.
inline const QStringList LockDirectories{QStringLiteral("/var/lock"), QStringLiteral("/run/lock")};

// The name other programs expect for a lock on the port: LCK.. and the device
// name under /dev, slashes turned into underscores.
inline QString LockName(const QString &port)
{
    QString name = port.startsWith(QLatin1String("/dev/")) ? port.mid(5) : port;
    return QStringLiteral("LCK..") + name.replace(u'/', u'_');
}

// Lock files that name this process as their owner, left behind by a port
// that was not released.
inline QStringList LockFilesOfThisProcess()
{
    QStringList found;
    for (const QString &path : LockDirectories) {
        const QDir dir(path);
        for (const QString &name : dir.entryList({QStringLiteral("LCK..*")}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly) &&
                file.readLine().trimmed().toLongLong() == QCoreApplication::applicationPid())
                found << file.fileName();
        }
    }
    return found;
}

// Sets or clears, for the calling thread only, the capabilities with which
// root ignores file permissions.
inline bool OverrideFilePermissions(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const __u32 mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & mask) : data[0].effective & ~mask;
    return syscall(SYS_capset, &header, data) == 0;
}

// While it lives, the port belongs to another user and group and the calling
// thread may not open it, as for an operator outside the group that may; with
// `readable`, it may read it but not write. Root gives up overriding file
// permissions on the calling thread for that time.
class AccessDenied {
public:
    explicit AccessDenied(const QString &port, bool readable = false)
        : node(QFile::encodeName(port))
    {
        stat(node.constData(), &saved);
        if (geteuid() != 0) {
            ok = chmod(node.constData(), readable ? 0444 : 0) == 0;
            return;
        }
        constexpr uid_t Nobody = 65534;
        ok = chown(node.constData(), Nobody, Nobody) == 0 &&
             chmod(node.constData(), readable ? 0664 : 0660) == 0 && OverrideFilePermissions(false);
    }
    ~AccessDenied()
    {
        if (geteuid() == 0)
            OverrideFilePermissions(true);
        if (chown(node.constData(), saved.st_uid, saved.st_gid) != 0 ||
            chmod(node.constData(), saved.st_mode & 07777) != 0)
            std::perror("restoring the port's owner");
    }
    bool ok = false;

private:
    QByteArray node;
    struct stat saved {};
};

// Another program holding the port, in a process of its own: this test program
// run again as `--hold MODE PORT` (see HoldPort). It lets go when the object dies.
// A program `name` runs, in the kernel's eyes: a link of that name to it.
inline QString ProgramNamed(const QTemporaryDir &dir, const QByteArray &name,
                            const QString &program)
{
    const QString link = dir.filePath(QString::fromLatin1(name));
    return QFile::link(program, link) ? link : QString();
}

class PortHolder {
public:
    // `name`, if any, is the holder program's name as the kernel keeps it.
    PortHolder(const QString &mode, const QString &port, const QByteArray &name = {})
    {
        const QString program =
            name.isEmpty() ? QCoreApplication::applicationFilePath()
                           : ProgramNamed(dir, name, QCoreApplication::applicationFilePath());
        holder.start(program, {QStringLiteral("--hold"), mode, port});
        ok = holder.waitForReadyRead(10000) && holder.readLine().trimmed() == "held";
    }
    // The holder's line as it sees it: speed, framing, exclusive mode.
    QByteArray line()
    {
        holder.write("?");
        return holder.waitForReadyRead(10000) ? holder.readLine().trimmed() : QByteArray();
    }
    qint64 pid() const { return holder.processId(); }
    ~PortHolder()
    {
        holder.closeWriteChannel();
        if (!holder.waitForFinished(10000))
            holder.kill();
    }
    bool ok = false;

private:
    QTemporaryDir dir;
    QProcess holder;
};

// The other program, as the child process of a PortHolder. MODE says how it
// holds the port, as programs do on Linux:
//   qt        a QSerialPort: Qt's lock file and the line opened exclusively
//   uucp      a LCK.. file with its PID in ten characters, as minicom writes it
//   flock     an exclusive flock() on the open line, as picocom takes it
//   open      the line open and nothing else, as cat or pyserial have it
//   exclusive a terminal program's line: 115200 7E1, exclusive mode and flock()
//   qt-named  a QSerialPort in a Qt program whose application name is not its
//             executable's: Qt's lock file names the program otherwise
//   bind      the line open and nothing else, through a bind mount of its node
//             outside /dev, in a mount namespace of its own (needs root)
//   renamed   the line open and nothing else, under another name (/dev/ttyACM7)
//             on a /dev of its own, in a mount namespace of its own, as a
//             container sees its devices (needs root)
// It says "held" on its standard output and holds the port until its standard
// input ends; each "?" it reads is answered with its line's state.
inline int HoldPort(const QString &mode, const QString &port)
{
    int fd = -1;
    // Between questions the holder keeps looking at its line, so that a change
    // undone before the next question (a line set and restored by another
    // program's open and close) is still told.
    const auto hold = [&fd] {
        std::puts("held");
        (void)std::fflush(stdout);
        const auto state = [&fd] {
            termios line{};
            int exclusive = -1;
            tcgetattr(fd, &line);
            ioctl(fd, TIOCGEXCL, &exclusive);
            return std::make_tuple(cfgetospeed(&line), line.c_cflag, line.c_iflag, line.c_oflag,
                                   line.c_lflag, exclusive);
        };
        const auto first = state();
        int changes = 0;
        bool changed = false;
        for (;;) {
            pollfd in{0, POLLIN, 0};
            if (poll(&in, 1, 0) == 1) {
                char c;
                if (read(0, &c, 1) <= 0)
                    break;
                const auto now = state();
                int waiting = -1; // bytes received and not yet read: another's flush drops them
                ioctl(fd, FIONREAD, &waiting);
                std::printf("speed %u, framing %#x, exclusive %d, changed %d times, %d bytes "
                            "waiting\n",
                            unsigned(std::get<0>(now)),
                            unsigned(std::get<1>(now) & (CSIZE | PARENB | PARODD | CSTOPB)),
                            std::get<5>(now), changes, waiting);
                (void)std::fflush(stdout);
            }
            const bool differs = state() != first;
            changes += differs && !changed;
            changed = differs;
        }
    };
    if (mode == QLatin1String("qt") || mode == QLatin1String("qt-named")) {
        if (mode == QLatin1String("qt-named"))
            QCoreApplication::setApplicationName(QStringLiteral("bench-terminal"));
        QSerialPort serial(port);
        if (!serial.open(QIODevice::ReadWrite))
            return 1;
        hold();
        return 0;
    }
    QByteArray path = QFile::encodeName(port);
    QTemporaryDir mountPoint;
    if (mode == QLatin1String("bind") || mode == QLatin1String("renamed")) {
        struct stat node {};
        QFile target(mountPoint.filePath(QStringLiteral("port")));
        if (stat(path.constData(), &node) != 0 || !target.open(QIODevice::WriteOnly) ||
            unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 1;
        // A bind mount of the node: a pseudo-terminal opens only through its
        // own file system's node, which a node made with mknod() is not.
        const QByteArray name = QFile::encodeName(target.fileName());
        if (mount(path.constData(), name.constData(), nullptr, MS_BIND, nullptr) != 0)
            return 1;
        path = name;
        if (mode == QLatin1String("renamed")) {
            path = "/dev/ttyACM7";
            if (mount("container-dev", "/dev", "tmpfs", 0, "mode=755") != 0 ||
                close(open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660)) != 0 ||
                mount(name.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
                return 1;
        }
    }
    fd = open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    QFile lock(QStringLiteral("/var/lock/") + LockName(port));
    if (mode == QLatin1String("exclusive")) {
        termios line{};
        tcgetattr(fd, &line);
        cfmakeraw(&line);
        line.c_cflag = (line.c_cflag & ~(CSIZE | CSTOPB | PARODD)) | CS7 | PARENB;
        cfsetspeed(&line, B115200);
        if (tcsetattr(fd, TCSANOW, &line) != 0 || ioctl(fd, TIOCEXCL) != 0)
            return 1;
    }
    if ((mode == QLatin1String("flock") || mode == QLatin1String("exclusive")) &&
        flock(fd, LOCK_EX | LOCK_NB) != 0)
        return 1;
    if (mode == QLatin1String("uucp")) {
        if (!lock.open(QIODevice::NewOnly | QIODevice::WriteOnly))
            return 1;
        lock.write(QByteArray::number(getpid()).rightJustified(10, ' ') + '\n');
        lock.close();
    }
    hold();
    if (mode == QLatin1String("uucp"))
        lock.remove();
    close(fd);
    if (mode == QLatin1String("bind") || mode == QLatin1String("renamed"))
        umount2(QFile::encodeName(mountPoint.filePath(QStringLiteral("port"))).constData(),
                MNT_DETACH); // so that the file under it can go
    return 0;
}

// A lock file the test writes for the port under another program's name.
inline bool WriteLockFile(const QString &port, const QByteArray &contents)
{
    QFile lock(LockDirectories.first() + u'/' + LockName(port));
    return lock.open(QIODevice::NewOnly | QIODevice::WriteOnly) &&
           lock.write(contents) == contents.size();
}

// What an exchange run by an operator who is not root says: this test program
// run again as `--exchange PORT` (see ExchangeAsOperator) under the user
// nobody, a member of the port's group only, the port set as udev sets it:
// read and write for its owner root and its group dialout.
struct OperatorRun {
    bool ok = false;
    QString diagnostic;
    qint64 ms = 0;
    qint64 bytesRead = -1; // what its reads returned, shared libraries' headers too
};

// What root (another user) did to the lock directory before the operator's
// press: run in the operator's process before it becomes the operator, on a
// lock directory of its own (a tmpfs of `lockDirectoryBytes` on /run/lock, in
// a mount namespace of its own), with the lock file's path. It may only make
// system calls: it runs between fork and exec.
using LockDirectorySetup = void (*)(const char *lockFile, const char *port);

inline OperatorRun RunAsOperator(const QString &port, bool writableByGroup = true,
                                 LockDirectorySetup setup = nullptr,
                                 qint64 lockDirectoryBytes = qint64(1024) * 1024)
{
    OperatorRun run;
    group entry{};
    group *dialout = nullptr;
    char names[4096];
    getgrnam_r("dialout", &entry, names, sizeof names, &dialout);
    const QByteArray node = QFile::encodeName(port);
    if (!dialout || chown(node.constData(), 0, dialout->gr_gid) != 0 ||
        chmod(node.constData(), writableByGroup ? 0660 : 0640) != 0)
        return run;
    const gid_t gid = dialout->gr_gid;
    const QByteArray lockFile = QFile::encodeName(QStringLiteral("/run/lock/") + LockName(port));
    const QByteArray options = "mode=1777,size=" + QByteArray::number(lockDirectoryBytes);
    QProcess child;
    child.setChildProcessModifier([gid, setup, node, lockFile, options] {
        if (setup && (unshare(CLONE_NEWNS) != 0 ||
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("operator-lock", "/run/lock", "tmpfs", 0, options.constData()) != 0))
            _exit(4);
        if (setup)
            setup(lockFile.constData(), node.constData());
        constexpr uid_t Nobody = 65534;
        if (setgroups(1, &gid) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)
            _exit(3);
    });
    QElapsedTimer timer;
    timer.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--exchange"), port});
    // A sanity limit only: a press blocked for good (on a FIFO, say) never ends.
    run.ok = child.waitForFinished(60000) && child.exitCode() == 0;
    run.ms = timer.elapsed();
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished();
    }
    run.diagnostic = QString::fromUtf8(child.readAllStandardError());
    run.bytesRead = child.readAllStandardOutput().trimmed().toLongLong();
    return run;
}

// Another program holding another line under the port's own name, as a
// container sees its own devices: this test program run again as
// `--alias PORT OTHER`, which in a mount namespace of its own puts the line
// OTHER where PORT is and opens it (needs root).
class AliasHolder {
public:
    AliasHolder(const QString &port, const QString &other)
    {
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--alias"), port, other});
        ok = process.waitForReadyRead(10000) && process.readLine().trimmed() == "held";
    }
    ~AliasHolder()
    {
        process.kill();
        process.waitForFinished();
    }
    bool ok = false;

private:
    QProcess process;
};

// The process of an AliasHolder.
inline int HoldUnderAlias(const QString &port, const QString &other)
{
    const QByteArray name = QFile::encodeName(port);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(QFile::encodeName(other).constData(), name.constData(), nullptr, MS_BIND, nullptr) !=
            0)
        return 1;
    if (open(name.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC) < 0)
        return 1;
    std::puts("held");
    (void)std::fflush(stdout);
    pause();
    return 0;
}

// A file system that has stopped answering, as a network or FUSE mount whose
// server is gone, with a descriptor on it held by a process: this test program
// run again as `--stall`, in a mount namespace of its own (needs root). Any
// stat() through that descriptor waits until the file system gives up, which it
// does after `stallMs`: a stall the test can see, not a hung test.
class StalledMount {
public:
    explicit StalledMount(int stallMs)
    {
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--stall"), QString::number(stallMs)});
        ok = process.waitForReadyRead(10000) && process.readLine().trimmed() == "stalled";
    }
    ~StalledMount()
    {
        process.kill();
        process.waitForFinished();
    }
    bool ok = false;

private:
    QProcess process;
};

// A descriptor on the root of a FUSE mount in `dir` whose server never
// answers, in a mount namespace of this process's own (needs root); -1 when
// none could be made. O_PATH asks nothing of the server; any stat() through
// the descriptor waits until `connection` (the FUSE device) is closed.
inline int StalledDescriptor(const QTemporaryDir &dir, int &connection)
{
    connection = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    const QByteArray options =
        "fd=" + QByteArray::number(connection) + ",rootmode=40000,user_id=0,group_id=0";
    if (connection < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("stalled", QFile::encodeName(dir.path()).constData(), "fuse", 0,
              options.constData()) != 0)
        return -1;
    return open(QFile::encodeName(dir.path()).constData(), O_PATH | O_CLOEXEC);
}

// The process of a StalledMount: the stalled descriptor held, and after
// `stallMs` the connection dropped, which fails whatever waits on it.
inline int HoldStalledMount(int stallMs)
{
    const QTemporaryDir dir;
    int connection = -1;
    if (StalledDescriptor(dir, connection) < 0)
        return 1;
    std::puts("stalled");
    (void)std::fflush(stdout);
    usleep(useconds_t(stallMs) * 1000);
    close(connection);
    pause();
    return 0;
}
