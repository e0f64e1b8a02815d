// SPDX-License-Identifier: MIT
// The serial line on a Unix: one descriptor of the program's own from claim to
// close, set with termios. No library code opens the port or reads its lock
// path: whatever another user puts there is read by the bounded reader alone.
#include "platform/beyond_posix.h"
#include "platform/descriptor_posix.h"
#include "platform/lock_files_posix.h"
#include "platform/platform.h"
#include "platform/refusals.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::chrono::milliseconds WriteTimeout{1000};

[[nodiscard]] QString OpenRefusal(const QString &port, int error)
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
        return CannotOpen(port, Busy(HeldExclusively));
    case ENOTTY:
        return CannotOpen(port, NotASerialPort);
    default:
        return CannotOpen(port, SystemWords(error));
    }
}

// Whether this process may read and write the port's device node: the
// effective user and capabilities decide, as they decide the open itself.
// Nothing when it may; else why not.
[[nodiscard]] Refusal RefuseUnlessMayOpen(const QByteArray &node, const QString &port)
{
    if (faccessat(AT_FDCWD, node.constData(), R_OK | W_OK, AT_EACCESS) == 0)
        return std::nullopt;
    const int error = errno;
    if (error == EACCES || error == EPERM)
        return CannotOpen(port, NoAccess);
    return OpenRefusal(port, error);
}

// Refuses the line when another descriptor has put it in exclusive mode, or
// when the line fails the question. Root opens such a line anyway; asking
// keeps root's press off it too. Where the question itself is unknown (a
// kernel before 3.8, an emulator that does not pass it on), the tty layer's
// own refusal of every other opener is all there is.
[[nodiscard]] Refusal RefuseIfExclusive(int fd, const QString &port)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        const int error = errno;
        if (error == ENOTTY || error == EINVAL || error == ENOSYS)
            return std::nullopt;
        return CannotOpen(port, QStringLiteral("whether another program has it in exclusive mode "
                                               "cannot be checked (%1)")
                                    .arg(SystemWords(error)));
    }
    if (exclusive)
        return CannotOpen(port, Busy(HeldExclusively));
#else
    (void)fd;
    (void)port;
#endif
    return std::nullopt;
}

// The number of baud that `speed` stands for; 0 for one not listed here.
long Baud(speed_t speed)
{
    static const struct {
        speed_t code;
        long baud;
    } speeds[] = {
        {B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},
        {B134, 134},     {B150, 150},       {B200, 200},       {B300, 300},
        {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
        {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
#ifdef B57600
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
#endif
    };
    for (const auto &known : speeds)
        if (known.code == speed)
            return known.baud;
    return 0;
}

QString SpeedWords(speed_t speed)
{
    const long baud = Baud(speed);
    return baud > 0 || speed == B0 ? QStringLiteral("%1 baud").arg(baud)
                                   : QStringLiteral("an unlisted speed");
}

// What of 9600 8N1 raw the driver left out, as read back from the line: "the
// driver kept 19200 baud, 7 data bits"; empty when it took it all.
// (tcsetattr() succeeds when the driver took any part of the request.)
QString NotTaken(const termios &now)
{
    QStringList kept;
    if (cfgetospeed(&now) != B9600)
        kept << SpeedWords(cfgetospeed(&now));
    else if (cfgetispeed(&now) != B9600)
        kept << QStringLiteral("%1 for input").arg(SpeedWords(cfgetispeed(&now)));
    const tcflag_t size = now.c_cflag & CSIZE;
    if (size != CS8)
        kept << QStringLiteral("%1 data bits").arg(size == CS5 ? 5 : size == CS6 ? 6 : 7);
    if (now.c_cflag & PARENB)
        kept << ((now.c_cflag & PARODD) ? QStringLiteral("odd parity")
                                        : QStringLiteral("even parity"));
    if (now.c_cflag & CSTOPB)
        kept << QStringLiteral("2 stop bits");
    if (now.c_lflag & ECHO)
        kept << QStringLiteral("echo");
    if (now.c_lflag & ICANON)
        kept << QStringLiteral("line editing");
    return kept.isEmpty() ? QString()
                          : QStringLiteral("the driver kept ") + kept.join(QStringLiteral(", "));
}

// 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control, raw: no
// echo, no line editing, no translation of either direction's bytes. A read
// returns what has arrived, or fails with EAGAIN when nothing has (VMIN 1 on a
// non-blocking descriptor), so that end of file means the line hung up.
// Returns why the line could not be set: the failed call's cause, or what the
// driver did not take.
[[nodiscard]] std::optional<QString> SetRaw9600(int fd)
{
    termios line{};
    if (tcgetattr(fd, &line) != 0)
        return SystemWords(errno);
    line.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                              IXOFF | IXANY | INPCK);
    line.c_oflag &= ~tcflag_t(OPOST);
    line.c_lflag &= ~tcflag_t(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
    ClearHardwareFlowControl(line);
    line.c_cflag |= CS8 | CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, B9600) != 0 || cfsetospeed(&line, B9600) != 0 ||
        tcsetattr(fd, TCSANOW, &line) != 0)
        return SystemWords(errno);
    termios now{};
    if (tcgetattr(fd, &now) != 0)
        return SystemWords(errno);
    const QString notTaken = NotTaken(now);
    if (!notTaken.isEmpty())
        return notTaken;
    return std::nullopt;
}

// Whether the open line has gone (the bridge unplugged): hung up, or its node
// removed, as opposed to failing while still there.
bool LineGone(int fd, const QString &port)
{
    pollfd line{fd, POLLIN, 0};
    if (poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return true;
    struct stat node;
    return stat(QFile::encodeName(port).constData(), &node) != 0;
}

} // namespace

struct SerialLine::Open {
    QString port;
    OwnLockFile lock; // declared first: removed after the line is closed
    Descriptor line;
    bool claimed = false; // set raw and exclusive by us: ours to flush and release

    // The line is left raw, as set, when it closes. A reply that arrives after
    // this waits in the chip or the driver until the next opening, and the
    // tty's default settings (echo, canonical input) would then send it back to
    // the device before any program could set the line: a raw line takes it
    // quietly. Input and output still queued are dropped, so nothing of this
    // exchange reaches the next, and closing does not wait to drain them.
    // A line found held by another program is closed untouched.
    ~Open()
    {
        if (!claimed)
            return;
        tcflush(line.get(), TCIOFLUSH);
#ifdef TIOCNXCL
        ioctl(line.get(), TIOCNXCL);
#endif
    }
};

SerialLine::SerialLine() = default;
SerialLine::~SerialLine() = default;

// Why the claim goes in this order. Programs keep others off a port in four
// ways, and each covers what the others miss:
// - lock files LCK..NAME (UUCP-style tools, minicom, and Qt's QSerialPort,
//   which also holds its file with flock()): ours is made with an exclusive
//   create before the port is touched, so such a program sees it as live and
//   refuses, and theirs refuses us; a lock file is deleted only when it is
//   provably stale (its process gone and no flock() on it);
// - a search of every process's descriptors for the port's device number,
//   for programs with no lock at all (cat, pyserial), whatever path or mount
//   namespace they opened it through; it runs before our open, which would
//   otherwise change the holder's line settings and modem lines;
// - flock() on the line itself (picocom), and exclusive mode (TIOCEXCL), which
//   the tty layer enforces for every non-root opener, also the processes of
//   other users the search may not inspect. We take both.
// Once the line is open, nothing else runs before it is set raw: a device that
// talks as DTR rises would otherwise hear its words echoed back.
Refusal SerialLine::OpenExclusively(const QString &port)
{
    open.reset();
    const QByteArray node = QFile::encodeName(port);
    struct stat named;
    if (stat(node.constData(), &named) != 0)
        return OpenRefusal(port, errno);
    if (!S_ISCHR(named.st_mode) || IsKnownNonTerminal(named.st_rdev))
        return OpenRefusal(port, ENOTTY);
    if (Refusal refusal = RefuseUnlessMayOpen(node, port))
        return refusal;

    auto opening = std::make_unique<Open>();
    opening->port = port;
    for (const QString &path : LockPaths(port)) {
        if (Refusal refusal = DeleteLockFileUnlessLive(path, port))
            return refusal;
    }
    if (Refusal refusal = opening->lock.CreateExclusively(port))
        return refusal;
    const HolderSearch search = FindProcessUsingDevice(named.st_rdev);
    if (search.holder)
        return CannotOpen(port,
                          Busy(DescribeProcess(search.holder) + QStringLiteral(", has it open")));
    if (search.error)
        return CannotTellIfHeld(port, SystemWords(search.error));

    opening->line =
        Descriptor(::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const int fd = opening->line.get();
    if (fd < 0)
        return OpenRefusal(port, errno);
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_rdev != named.st_rdev)
        return CannotOpen(port, NoSuchPort); // another device under the name since
    if (!isatty(fd))
        return OpenRefusal(port, ENOTTY);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return CannotOpen(
            port, error == EWOULDBLOCK
                      ? Busy(LockedByAnotherProgram)
                      : QStringLiteral("its lock cannot be taken (%1)").arg(SystemWords(error)));
    }
    if (Refusal refusal = RefuseIfExclusive(fd, port))
        return refusal;
    if (const std::optional<QString> why = SetRaw9600(fd))
        return CannotOpen(port,
                          QStringLiteral("the line cannot be set to 9600 baud 8N1 (%1)").arg(*why));
#ifdef TIOCEXCL
    ioctl(fd, TIOCEXCL);
#endif
    // A reply belongs to its command: what arrived before we asked is dropped.
    tcflush(fd, TCIFLUSH);
    opening->claimed = true;
    open = std::move(opening);
    return std::nullopt;
}

Refusal SerialLine::WriteAll(const QByteArray &bytes)
{
    if (!open)
        return QStringLiteral("cannot write: no port is open");
    const int fd = open->line.get();
    const auto deadline = std::chrono::steady_clock::now() + WriteTimeout;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The line is slow to take it: wait, then try again; a line that
            // has gone fails the next write.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return CannotWrite(open->port,
                                   QStringLiteral("the line took nothing for a second"));
            pollfd line{fd, POLLOUT, 0};
            poll(&line, 1, int(left.count()));
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (LineGone(fd, open->port))
            return Lost(open->port, PortHasGone);
        return CannotWrite(open->port, SystemWords(error));
    }
    return std::nullopt;
}

Refusal SerialLine::ReadWaiting(QByteArray &bytes, qsizetype limit)
{
    if (!open)
        return QStringLiteral("cannot read: no port is open");
    const int fd = open->line.get();
    char buffer[4096];
    while (bytes.size() < limit) {
        const ssize_t n =
            read(fd, buffer,
                 size_t(std::min<qsizetype>(qsizetype(sizeof buffer), limit - bytes.size())));
        if (n > 0) {
            bytes.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return std::nullopt;
        // End of file: the line hung up. EIO: its other end has gone.
        const int error = n < 0 ? errno : 0;
        if (n == 0 || LineGone(fd, open->port))
            return Lost(open->port, PortHasGone);
        return Lost(open->port, SystemWords(error));
    }
    return std::nullopt;
}

} // namespace platform
