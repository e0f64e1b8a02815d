// SPDX-License-Identifier: MIT
#include "device/pause.h"

#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <csignal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#else
#include <QThread>
#endif

namespace {

volatile std::sig_atomic_t stopRequested = 0;

#ifdef Q_OS_UNIX
// Written to once a stop is requested; a pause waits on its read end, so a
// signal that lands just before the wait still ends it.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe()
    {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            fds[0] = fds[1] = -1;
    }
};

StopPipe stopPipe; // made before main, so a signal handler never makes it
#endif

} // namespace

void RequestStop() noexcept
{
    stopRequested = 1;
#ifdef Q_OS_UNIX
    const int saved = errno;
    if (stopPipe.fds[1] >= 0 && write(stopPipe.fds[1], "x", 1) < 0) {
        // Full: a stop is already pending.
    }
    errno = saved;
#endif
}

bool StopRequested() noexcept
{
    return stopRequested != 0;
}

int StopNotifier()
{
#ifdef Q_OS_UNIX
    return stopPipe.fds[0];
#else
    return -1;
#endif
}

void Pause(int ms)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (StopRequested())
            throw Stopped();
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero())
            return;
#ifdef Q_OS_UNIX
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd stop{StopNotifier(), POLLIN, 0};
        ppoll(&stop, stop.fd >= 0 ? 1 : 0, &timeout, nullptr);
#else
        QThread::msleep(
            ulong(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
#endif
    }
}
