#include "device_simulator.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

DeviceSimulator::DeviceSimulator()
{
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path = QString::fromLocal8Bit(name);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    worker = std::thread([this] { run(); });
}

DeviceSimulator::~DeviceSimulator()
{
    stopping = true;
    worker.join();
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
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
    if (slave >= 0) {
        close(slave);
        slave = -1;
    }
    if (master >= 0) {
        close(master);
        master = -1;
    }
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
        const ssize_t n = write(master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EAGAIN)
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
        poll(&fd, 1, babbling ? 0 : 5);
        lock.lock();
        if (master < 0)
            continue;

        char buffer[256];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            partial.append(buffer, n);
        while (partial.size() >= 6) {
            const QByteArray command = partial.left(6);
            partial.remove(0, 6);
            received.append(command);
            const auto reply = replies.value(command);
            if (!reply.first.isEmpty())
                pending.append({std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(reply.second),
                                reply.first});
        }
        const auto now = std::chrono::steady_clock::now();
        for (qsizetype i = 0; i < pending.size();) {
            if (pending[i].due <= now) {
                writeAll(pending[i].bytes);
                pending.removeAt(i);
            } else {
                ++i;
            }
        }
        if (babbling) {
            const ssize_t written = write(master, babble.constData(), size_t(babble.size()));
            lock.unlock();
            if (written < 0)
                usleep(1000);
        }
    }
}
