// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace platform {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

// Written to once a stop is requested; a wait watches its read end, so a
// signal that lands just before the wait still ends it.
int stopPipe[2] = {-1, -1};

// A standard descriptor left closed would go to the next file opened (the stop
// pipe, the X connection), and a diagnostic would then be written into it.
void OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR); // takes the lowest free number: fd
    }
}

// The pipe's read end, made on first use. The program makes it in
// PrepareProcess, after the standard descriptors; a signal handler never does.
int StopReadEnd()
{
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        stopPipe[0] = stopPipe[1] = -1;
    return stopPipe[0];
}

// kill, Ctrl-C and logging out end the program as Exit does; an action under
// way cuts its pause short and closes its port first. A reader of the
// diagnostics that has gone away is no reason to end.
void EndOnSignals()
{
    struct sigaction end = {};
    end.sa_handler = [](int) { RequestStop(); };
    end.sa_flags = SA_RESTART;
    sigemptyset(&end.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &end, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

void PrepareProcess()
{
    OpenStandardDescriptors();
    StopReadEnd();
    EndOnSignals();
}

void WriteDiagnostic(const QString &line)
{
    std::cerr << line.toStdString() << std::endl;
}

void RequestStop() noexcept
{
    stopRequested = 1;
    const int saved = errno;
    if (stopPipe[1] >= 0 && write(stopPipe[1], "x", 1) < 0) {
        // Full: a stop is already pending.
    }
    errno = saved;
}

bool StopRequested() noexcept
{
    return stopRequested != 0;
}

bool WaitUnlessStopped(int ms)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    const int stop = StopReadEnd();
    for (;;) {
        if (StopRequested())
            return false;
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd watched{stop, POLLIN, 0};
        ppoll(&watched, stop >= 0 ? 1 : 0, &timeout, nullptr);
    }
}

void OnStopRequest(QObject *context, std::function<void()> handler)
{
    const int stop = StopReadEnd();
    if (stop < 0)
        return;
    auto *notifier = new QSocketNotifier(stop, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, handler = std::move(handler)] {
                         notifier->setEnabled(false);
                         handler();
                     });
}

} // namespace platform
