/*
 * Emulates a serial device on a pseudo-terminal. A worker thread reads the master side, cuts the
 * input into six-byte commands, logs them, and queues replies and hang-ups by due time. Callers'
 * methods change the same descriptors, tables and queues, so both sides take one mutex, which the
 * worker releases while it polls. A master of -1 means unplugged, and the worker then idles until
 * a line is opened again.
 */
#include "device_simulator.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

DeviceSimulator::DeviceSimulator()
{
    // The line is opened before the thread starts, so a throw here leaves no running thread
    // behind.
    openLine();
    worker = std::thread([this] { run(); });
}

DeviceSimulator::~DeviceSimulator()
{
    stopping = true;
    // Joining first means closeLine can run without the mutex, since the worker no longer uses the
    // descriptors.
    worker.join();
    closeLine();
}

void DeviceSimulator::openLine()
{
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path = QString::fromLocal8Bit(name);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Non-blocking mode lets the read loop in run() end once the input is drained, and makes a
    // full line show up as EAGAIN.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
}

// Closing the master hangs up every slave descriptor still open.
void DeviceSimulator::closeLine()
{
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
    slave = master = -1;
    // Half a command or a queued reply must not carry over to the next line; the log and the reply
    // table stay.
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

void DeviceSimulator::clearLog()
{
    std::lock_guard lock(mutex);
    received.clear();
}

void DeviceSimulator::writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (master >= 0 && done < bytes.size()) {
        // A write may take only part: if 200 of 300 bytes go out, the next pass starts at offset
        // 200.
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
            lock.unlock();
            usleep(5000);
            continue;
        }
        pollfd fd{master, POLLIN, 0};
        lock.unlock();
        // The timeout bounds how late a queued reply can go out on an idle line, about 5 ms.
        poll(&fd, 1, babbling ? 0 : 5);
        lock.lock();
        // The line may have been closed while the mutex was free.
        if (master < 0)
            continue;

        char buffer[256];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            partial.append(buffer, n);
        // With 14 bytes buffered, two commands are taken and 2 bytes wait for the next read.
        while (partial.size() >= 6) {
            const QByteArray command = partial.left(6);
            partial.remove(0, 6);
            received.append(command);
            const auto now = std::chrono::steady_clock::now();
            const auto reply = replies.value(command);
            if (!reply.first.isEmpty())
                pending.append({now + std::chrono::milliseconds(reply.second), reply.first});
            if (unplugDelays.contains(command))
                pending.append({now + std::chrono::milliseconds(unplugDelays[command]), {}, true});
        }
        // Stable order matters on equal due times: a reply queued before a hang-up is still
        // written first.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Pending &a, const Pending &b) { return a.due < b.due; });
        const auto now = std::chrono::steady_clock::now();
        while (!pending.isEmpty() && pending.first().due <= now) {
            const Pending due = pending.takeFirst();
            // Closing also empties the queue, so this loop ends and later replies are dropped.
            if (due.hangUp)
                closeLine();
            else
                writeAll(due.bytes);
        }
        if (babbling && master >= 0) {
            // As fast as the line takes it: when full, on again as soon as the
            // other side has read.
            const ssize_t written = write(master, babble.constData(), size_t(babble.size()));
            if (written > 0)
                sent += written;
            pollfd room{master, POLLOUT, 0};
            lock.unlock();
            if (written < 0)
                poll(&room, 1, 1);
        }
    }
}
