// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include "platform/escaped.h"
#include "platform/lock_files_posix.h"

#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Set by a signal handler on whichever thread takes the signal, read by the
// main thread: an atomic that needs no lock is safe for both.
std::atomic<bool> stopRequested{false};
std::atomic<bool> stopSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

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

// How long a request to end may take to be met; beyond it the program ends
// at once, wherever it waits.
constexpr std::chrono::seconds StopDeadline{1};
// How often the stop flag is looked at where no pipe tells of a request, or
// no watcher thread takes the signals (a handler on this thread may then run
// only once the wait is over).
constexpr std::chrono::milliseconds StopPollInterval{50};
std::atomic<bool> watcherRunning{false};

// The signals that ask the program to end, but for those ignored when it
// started: a program started under nohup keeps running when its user logs out.
sigset_t StopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now = {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&stops, signal);
    }
    return stops;
}

const char TooLate[] = "com-data-transmission: stopped: the program was asked to end and did "
                       "not finish within a second\n";

// Ends the program at once, saying why; its lock file goes first, as a close
// would have removed it. Safe in a signal handler.
[[noreturn]] void EndTooLate() noexcept
{
    DeleteOwnLockFileNow();
    if (write(STDERR_FILENO, TooLate, sizeof TooLate - 1) < 0) {
        // Nowhere to say it.
    }
    _exit(1);
}

// The thread that takes the signals `stops`: once one has asked the program to
// end (the stop pipe's read end `stop` turns readable), it gives the program
// the deadline to end, then ends it.
void EndAfterDeadline(int stop, sigset_t stops)
{
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    pollfd watched{stop, POLLIN, 0};
    while (!stopSignalled && (poll(&watched, 1, -1) < 0 || !(watched.revents & POLLIN))) {
    }
    if (!stopSignalled)
        return; // the program asked itself to end: it knows how long that takes
    std::this_thread::sleep_for(StopDeadline);
    EndTooLate();
}

// kill, Ctrl-C and logging out end the program as Exit does; an action under
// way cuts its pause short and closes its port first. They must end it within
// a second even when its one thread waits in a call that no handled signal
// interrupts (a file system that no longer answers, for one): so they reach a
// thread of their own, blocked in every other, which ends the program a second
// after the request if it has not ended by then (exiting ends every thread,
// wherever it waits). A reader of the diagnostics that has gone away is no
// reason to end.
void EndOnSignals()
{
    const sigset_t stops = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr); // here and in every thread made later
    struct sigaction end = {};
    end.sa_handler = [](int) {
        stopSignalled = true;
        RequestStop();
    };
    sigemptyset(&end.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigismember(&stops, signal) == 1)
            sigaction(signal, &end, nullptr);
    }
    (void)std::signal(SIGPIPE, SIG_IGN);
    const int stop = StopReadEnd();
    try {
        if (stop >= 0) {
            std::thread(EndAfterDeadline, stop, stops).detach();
            watcherRunning = true;
            return;
        }
    } catch (const std::system_error &) {
        // No thread to be had: as below.
    }
    // Without the watcher (no stop pipe for it to watch, or no thread), the
    // signals reach this thread: the handler sets the flag, which every wait
    // looks at, and arms an alarm that ends the program a second later if it
    // has not ended by then.
    end.sa_handler = [](int) {
        stopSignalled = true;
        RequestStop();
        alarm(1);
    };
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigismember(&stops, signal) == 1)
            sigaction(signal, &end, nullptr);
    }
    struct sigaction tooLate = {};
    tooLate.sa_handler = [](int) { EndTooLate(); };
    sigemptyset(&tooLate.sa_mask);
    sigaction(SIGALRM, &tooLate, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

// What a diagnostic may say of the DISPLAY it could not reach.
QString DisplayNamed()
{
    const QByteArray display = qgetenv("DISPLAY");
    return display.isEmpty()
               ? QStringLiteral("DISPLAY is not set")
               : QStringLiteral("DISPLAY is %1").arg(Escaped(QString::fromLocal8Bit(display)));
}

const char *const HowToStart = "start it from the desktop's menu, or from a terminal in the "
                               "desktop session";

// Whether Qt is told which platform to use (-platform, QT_QPA_PLATFORM, a
// Wayland session): then Qt alone can tell whether it is there.
bool PlatformChosen(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0 ||
            qstrncmp(argv[i], "-platform=", 10) == 0 || qstrncmp(argv[i], "--platform=", 11) == 0)
            return true;
    }
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qgetenv("XDG_SESSION_TYPE") == "wayland";
}

QtMessageHandler qtMessages = nullptr;
// Set once Qt has said that it has no plugin for the platform asked for: its
// fatal message that follows is then about that, not about a display.
bool noSuchPlatformPlugin = false;

void PassOn(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (qtMessages)
        qtMessages(type, context, message);
    else
        std::cerr << qPrintable(qFormatLogMessage(type, context, message)) << std::endl;
}

// Qt ends a program whose window has nowhere to go with a fatal message and
// abort() (and a core dump): this says it in one line instead, and ends. Any
// other fatal message is shown as Qt wrote it (its lines escaped), and ends the
// program the same way.
void EndIfNoWindow(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        if (message.contains(QLatin1String("Could not find the Qt platform plugin")))
            noSuchPlatformPlugin = true;
        PassOn(type, context, message);
        return;
    }
    if (message.contains(QLatin1String("no Qt platform plugin could be initialized")) &&
        !noSuchPlatformPlugin) {
        WriteDiagnostic(QStringLiteral("com-data-transmission: cannot show the window: no display "
                                       "could be reached (%1); %2")
                            .arg(DisplayNamed(), QLatin1String(HowToStart)));
    } else {
        QString text = qFormatLogMessage(type, context, message);
        while (text.endsWith(u'\n'))
            text.chop(1);
        QStringList lines = text.split(u'\n');
        for (QString &line : lines)
            line = Escaped(line);
        WriteDiagnostic(lines.join(u'\n'));
    }
    _exit(1);
}

} // namespace

void PrepareProcess()
{
    OpenStandardDescriptors();
    StopReadEnd();
    EndOnSignals();
}

bool StartWindowSystem(int argc, char **argv, const std::function<void()> &start)
{
    if (!PlatformChosen(argc, argv) && qEnvironmentVariableIsEmpty("DISPLAY")) {
        WriteDiagnostic(QStringLiteral("com-data-transmission: no display to show the window on "
                                       "(neither DISPLAY nor WAYLAND_DISPLAY is set); %1")
                            .arg(QLatin1String(HowToStart)));
        return false;
    }
    qtMessages = qInstallMessageHandler(EndIfNoWindow);
    start();
    qInstallMessageHandler(qtMessages);
    return true;
}

void WriteDiagnostic(const QString &line)
{
    std::cerr << line.toStdString() << std::endl;
}

void RequestStop() noexcept
{
    stopRequested = true;
    const int saved = errno;
    if (stopPipe[1] >= 0 && write(stopPipe[1], "x", 1) < 0) {
        // Full: a stop is already pending.
    }
    errno = saved;
}

bool StopRequested() noexcept
{
    return stopRequested;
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
        const auto slice =
            stop >= 0 && watcherRunning ? left : std::min<Clock::duration>(left, StopPollInterval);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd watched{stop, POLLIN, 0};
        ppoll(&watched, stop >= 0 ? 1 : 0, &timeout, nullptr);
    }
}

void OnStopRequest(QObject *context, std::function<void()> handler)
{
    const int stop = StopReadEnd();
    if (stop < 0) {
        // No pipe to watch: the flag is looked at instead.
        auto *timer = new QTimer(context);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, handler = std::move(handler)] {
            if (!StopRequested())
                return;
            timer->stop();
            handler();
        });
        timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(StopPollInterval));
        return;
    }
    auto *notifier = new QSocketNotifier(stop, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, handler = std::move(handler)] {
                         notifier->setEnabled(false);
                         handler();
                     });
}

} // namespace platform
