// SPDX-License-Identifier: MIT
#include "device_simulator.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// A worker thread plays the device on the master end of a pseudo-terminal, while other threads set
// replies, unplug the line or read the logs through the public methods. The state they share is
// guarded by one mutex, and openLine(), closeLine() and writeAll() leave locking to their caller.
// In run(), bytes read are gathered in partial, cut into six-byte commands, and checked against
// the line settings by Mismatches(). A command that passes is logged, and its reply or hang-up
// waits in pending until it is due.
DeviceSimulator::DeviceSimulator(LineAtStart start) : lineAtStart(start)
{
    // Opened before the worker exists, so no lock is needed, and a throw from here leaves no
    // running thread behind.
    openLine();
    worker = std::thread([this] { run(); });
}

DeviceSimulator::~DeviceSimulator()
{
    // The flag must come before the join, as it is what ends run(). Once joined, the worker no
    // longer uses master, so closeLine() needs no lock.
    stopping = true;
    worker.join();
    closeLine();
}

namespace {

struct Speed {
    speed_t code;
    int baud;
};
constexpr Speed Speeds[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                            {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                            {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
                            {B460800, 460800}, {B921600, 921600}};

QString Baud(speed_t code)
{
    for (const Speed &speed : Speeds)
        if (speed.code == code)
            return QStringLiteral("%1 baud").arg(speed.baud);
    // A speed missing from the table is shown by its raw termios code.
    return QStringLiteral("speed code %1").arg(code);
}

// How the line differs from the device's 9600 baud, 8N1, no flow control, raw.
QStringList Mismatches(const termios &line)
{
    // Differences are collected rather than stopping at the first, so one fault names them all; an
    // empty list means the device hears the command.
    QStringList wrong;
    // B0 as input speed means "same as the output speed" in termios, so it is no mismatch.
    if (cfgetospeed(&line) != B9600 || (cfgetispeed(&line) != B9600 && cfgetispeed(&line) != B0))
        wrong << Baud(cfgetospeed(&line));
    const tcflag_t size = line.c_cflag & CSIZE;
    // With CS8 ruled out, CS5, CS6 and CS7 remain, hence 7 as the last case.
    if (size != CS8)
        wrong << QStringLiteral("%1 data bits").arg(size == CS5 ? 5 : size == CS6 ? 6 : 7);
    if (line.c_cflag & PARENB)
        wrong << ((line.c_cflag & PARODD) ? QStringLiteral("odd parity")
                                          : QStringLiteral("even parity"));
    if (line.c_cflag & CSTOPB)
        wrong << QStringLiteral("2 stop bits");
    if (line.c_cflag & CRTSCTS)
        wrong << QStringLiteral("RTS/CTS flow control");
    if (line.c_iflag & (IXON | IXOFF))
        wrong << QStringLiteral("XON/XOFF flow control");
    if (line.c_lflag & (ICANON | ECHO | ISIG))
        wrong << QStringLiteral("not raw: line-by-line input, echo or signal characters");
    if ((line.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) || (line.c_oflag & OPOST))
        wrong << QStringLiteral("not raw: bytes translated");
    return wrong;
}

} // namespace

// Expects master to be closed already, since openpty() overwrites it; replug() calls closeLine()
// first for that reason.
void DeviceSimulator::openLine()
{
    char name[128] = {};
    int slave = -1;
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path = QString::fromLocal8Bit(name);
    struct stat node {};
    fstat(slave, &node);
    // The terminal's own device number, the key run() passes to framingLookup.
    line = node.st_rdev;
    termios settings{};
    tcgetattr(slave, &settings);
    if (lineAtStart == LineAtStart::NewBridge) {
        // What Linux gives a serial line: 9600 baud, line-by-line input with
        // echo, CR turned into NL, NL sent as CR NL.
        settings.c_iflag = ICRNL | IXON;
        settings.c_oflag = OPOST | ONLCR;
        settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
        settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)) |
                           CS8 | CREAD | HUPCL;
        cfsetspeed(&settings, B9600);
        tcsetattr(slave, TCSANOW, &settings);
        close(slave);
        // Non-blocking, so that the read loop in run() ends when the input is drained instead of
        // sleeping with the mutex held.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // A child process that inherited the master would keep the line alive after closeLine().
        fcntl(master, F_SETFD, FD_CLOEXEC);
        return;
    }
    // 8 data bits without parity as on a new pty, whatever a line of the same
    // number was asked for before.
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | PARODD)) | CS8 | CSTOPB | CRTSCTS;
    settings.c_iflag |= IXON | IXOFF;
    // No echo: bytes sent while nobody has the port open would come back as commands.
    settings.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
    cfsetspeed(&settings, B115200);
    tcsetattr(slave, TCSANOW, &settings);
    close(slave); // the line keeps its settings and its unread input without it
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
}

// Closing the master hangs up every slave descriptor still open.
void DeviceSimulator::closeLine()
{
    if (master >= 0)
        close(master);
    master = -1;
    // Half a command and answers not yet due belong to the old line and must not reach the next
    // one. Replies, unplug plans and logs stay, so a replugged device behaves as before.
    partial.clear();
    pending.clear();
}

QString DeviceSimulator::portPath() const
{
    std::lock_guard lock(mutex);
    return path;
}

void DeviceSimulator::setReply(const QByteArray &command, const QByteArray &reply, int delayMs)
{
    std::lock_guard lock(mutex);
    // Replaces an earlier reply to the same command. Lookups use six-byte pieces, so a key of
    // another length never matches.
    replies[command] = {reply, delayMs};
}

void DeviceSimulator::send(const QByteArray &bytes)
{
    std::lock_guard lock(mutex);
    writeAll(bytes);
}

void DeviceSimulator::unplug()
{
    std::lock_guard lock(mutex);
    closeLine();
}

void DeviceSimulator::setUnplugOn(const QByteArray &command, int delayMs)
{
    std::lock_guard lock(mutex);
    if (delayMs < 0)
        unplugDelays.remove(command);
    else
        unplugDelays[command] = delayMs;
}

void DeviceSimulator::replug()
{
    std::lock_guard lock(mutex);
    closeLine();
    openLine();
}

QList<QByteArray> DeviceSimulator::log() const
{
    std::lock_guard lock(mutex);
    return received;
}

void DeviceSimulator::setGreeting(const QByteArray &bytes)
{
    std::lock_guard lock(mutex);
    greeting = bytes;
}

QByteArray DeviceSimulator::bytesReceived() const
{
    std::lock_guard lock(mutex);
    return allReceived;
}

void DeviceSimulator::clearLog()
{
    std::lock_guard lock(mutex);
    received.clear();
    allReceived.clear();
    faults.clear();
}

QStringList DeviceSimulator::lineFaults() const
{
    std::lock_guard lock(mutex);
    return faults;
}

void DeviceSimulator::writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    // A write may take part of the bytes: if 4 of 10 go out, the next starts at offset 4 with 6
    // left. A full line is retried after a millisecond, and without a line the bytes are dropped.
    while (master >= 0 && done < bytes.size()) {
        const ssize_t n = write(master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            sent += n;
        } else if (n < 0 && errno == EAGAIN)
            usleep(1000);
        else if (n < 0 && errno != EINTR)
            return;
    }
}

void DeviceSimulator::run()
{
    const QByteArray babble(256, 'x');
    while (!stopping) {
        std::unique_lock lock(mutex);
        if (master < 0) {
            // Unlocked before sleeping, so that replug() can get in.
            lock.unlock();
            usleep(5000);
            continue;
        }
        // The descriptor is copied so that poll() runs without the lock. Its 5 ms timeout also
        // bounds how long an idle pass delays a due reply or the stop flag.
        pollfd fd{master, POLLIN, 0};
        lock.unlock();
        poll(&fd, 1, babbling ? 0 : 5);
        // While nobody has the port open the master reads as hung up at once,
        // and what it writes is not all kept: a babble would count bytes nobody got.
        const bool portOpen = !(fd.revents & POLLHUP);
        // On a hung-up line poll() returns at once, so without this sleep the loop would spin.
        // Input still unread skips the sleep.
        if (!portOpen && !(fd.revents & POLLIN))
            usleep(5000);
        lock.lock();
        // unplug() may have closed the line while the lock was free.
        if (master < 0)
            continue;

        // Greets on the change from closed to open, so a port that stays open is greeted once.
        if (portOpen && !wasOpen && !greeting.isEmpty())
            writeAll(greeting);
        wasOpen = portOpen;
        char buffer[256];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) {
            partial.append(buffer, n);
            allReceived.append(buffer, n);
        }
        // Of 14 bytes, two commands are taken and 2 bytes wait for the next read. Nothing marks
        // where a command starts, so a stray byte shifts those after it until closeLine() clears
        // partial.
        while (partial.size() >= 6) {
            const QByteArray command = partial.left(6);
            partial.remove(0, 6);
            termios settings{};
            tcgetattr(master, &settings); // the port's side: what the sender set
            // The pointer is loaded once, so the test and the call use the same function. Only
            // data bits and parity are replaced; the rest still comes from the line.
            if (const FramingLookup lookup = framingLookup)
                if (const std::optional<tcflag_t> framing = lookup(line))
                    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | PARODD)) | *framing;
            const QStringList wrong = Mismatches(settings);
            if (!wrong.isEmpty()) {
                faults.append(
                    QStringLiteral("%1 arrived at %2; the device listens at 9600 baud, "
                                   "8N1, no flow control, raw, and does not answer")
                        .arg(QString::fromLatin1(command), wrong.join(QLatin1String(", "))));
                // The six bytes are already consumed: a misheard command is not logged, answered
                // or able to trigger an unplug.
                continue;
            }
            received.append(command);
            const auto now = std::chrono::steady_clock::now();
            const auto reply = replies.value(command);
            if (!reply.first.isEmpty())
                pending.append({now + std::chrono::milliseconds(reply.second), reply.first});
            if (unplugDelays.contains(command))
                pending.append({now + std::chrono::milliseconds(unplugDelays[command]), {}, true});
        }
        // Stable, so that a reply and a hang-up due at the same instant keep their order, reply
        // first. With a reply after 50 ms and a hang-up after 20 ms, closeLine() discards the
        // reply.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Pending &a, const Pending &b) { return a.due < b.due; });
        // Read again after queuing, so a reply with zero delay goes out in this same pass.
        const auto now = std::chrono::steady_clock::now();
        while (!pending.isEmpty() && pending.first().due <= now) {
            // Taken out as a copy, because closeLine() empties the list; that also ends this loop.
            const Pending due = pending.takeFirst();
            if (due.hangUp)
                closeLine();
            else
                writeAll(due.bytes);
        }
        // master is checked again because a hang-up just above may have closed it.
        if (babbling && portOpen && master >= 0) {
            // As fast as the line takes it: when full, on again as soon as the
            // other side has read.
            const ssize_t written = write(master, babble.constData(), size_t(babble.size()));
            if (written > 0)
                sent += written;
            pollfd room{master, POLLOUT, 0};
            // Released before waiting for room, so other threads can use the device while it
            // babbles.
            lock.unlock();
            if (written < 0)
                poll(&room, 1, 1);
        }
    }
}
