// SPDX-License-Identifier: MIT
// Presses the window's real buttons against the simulated CH340 and measures,
// from the press to the status line having painted the message, how long each
// action takes; beside it, the pauses that the action prescribes (0.5 s before a
// probe, 1 s in every exchange, 0.3 s in Print) and the overhead above them, split
// into the time spent inside the press handler and the repaint after it; beside
// them the processor time that the handler's thread used, which a loaded machine
// does not inflate as it does the waits.
//   bench-press-to-message [RUNS]            the simulated CH340 in this process,
//                                            listed through the port-list seam
//   bench-press-to-message RUNS --present    the CH340 that the real lookup finds
//                                            (the bench runs it among simulated
//                                            bridges, com-devsim behind the CH340)
//   bench-press-to-message RUNS --present-qt the same, found by Qt's enumerator
//                                            in place of the program's sysfs walk
#include "device/ports.h"
#include "device_simulator.h"
#include "median.h"
#include "window/window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLockFile>
#include <QPushButton>
#include <QStorageInfo>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace {

// Notes when the status line paints while showing the awaited text.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QLabel *watched) : label(watched) { label->installEventFilter(this); }

    void await(const QString &text)
    {
        awaited = text;
        painted = false;
    }
    bool done() const { return painted; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && label->text() == awaited)
            painted = true;
        return false;
    }

private:
    QLabel *label;
    QString awaited;
    bool painted = false;
};

struct Action {
    const char *name;
    QPushButton *button;
    QString message;
    double prescribedMs;
};

// Runs the event loop until the watch has seen its paint, or five seconds pass.
double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

bool WaitForPaint(const PaintWatch &watch)
{
    QElapsedTimer waited;
    waited.start();
    while (!watch.done() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return watch.done();
}

// QSerialPort takes a lock file (LCK..<port>) around every open port: created,
// written, synced to disk, and removed on close. Times that alone in `dir`.
double LockFileMs(const QString &dir)
{
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
        QLockFile lock(
            QStringLiteral("%1/LCK..bench%2").arg(dir).arg(QCoreApplication::applicationPid()));
        QElapsedTimer timer;
        timer.start();
        if (!lock.tryLock(0))
            return -1;
        lock.unlock();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return Median(ms);
}

void PrintLockFileCost()
{
    for (const QString &dir : {QStringLiteral("/var/lock"), QStringLiteral("/dev/shm")}) {
        const double ms = LockFileMs(dir);
        if (ms >= 0)
            std::printf("  the serial port's lock file alone, in %s (%s): %.2f ms per exchange\n",
                        qPrintable(dir), QStorageInfo(dir).fileSystemType().constData(), ms);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool qtLookup = argc > 2 && std::strcmp(argv[2], "--present-qt") == 0;
    const bool present = qtLookup || (argc > 2 && std::strcmp(argv[2], "--present") == 0);
    if (qtLookup)
        SetPortLister(EnumeratorPorts);

    std::optional<DeviceSimulator> device;
    QString port;
    if (present) {
        port = COM_Number().value_or(QString());
        if (port.isEmpty()) {
            (void)std::fprintf(stderr, "no CH340 port present\n");
            return 1;
        }
    } else {
        device.emplace();
        device->setReply("<GO!!>", "root\r\n");
        device->setReply("<READ>", "n042\r\n");
        device->setReply("<ERAS>", "<Root><Root><Root><Root>");
        port = device->portPath();
        SetPortLister([port] {
            return PortList{{port, QStringLiteral("USB-SERIAL CH340 (ttyUSB0)")}};
        });
    }

    ui::BuildWindow();
    ui::Win->show();
    if (!QTest::qWaitForWindowExposed(ui::Win)) {
        (void)std::fprintf(stderr, "the window did not appear\n");
        return 1;
    }
    PaintWatch watch(ui::Display);

    const Action actions[] = {
        {"Detect Device", ui::DetectBtn, QStringLiteral("Connected! \n") + port, 1800},
        {"Read", ui::ReadBtn, QStringLiteral("042"), 1300},
        {"Erase", ui::EraseBtn, QStringLiteral("Erase Completed!"), 1300},
    };
    std::printf("press to message, median of %d, against %s (%s)\n", runs,
                present ? qPrintable(QStringLiteral("the CH340 at %1, found by %2")
                                         .arg(port, qtLookup ? QStringLiteral("Qt's enumerator")
                                                             : QStringLiteral("the real lookup")))
                        : "the simulated CH340, listed through the seam",
                qPrintable(QGuiApplication::platformName()));
    std::printf("  %-14s %11s %12s %10s %12s %12s %12s\n", "action", "measured", "prescribed",
                "overhead", "in handler", "repaint", "handler CPU");
    double worstOverhead = 0;
    for (const Action &action : actions) {
        std::vector<double> ms, handlerMs, cpuMs;
        for (int run = 0; run < runs; ++run) {
            // Start each press from a status line that differs from its outcome.
            ui::Display->setText(QStringLiteral("Connect a device"));
            QCoreApplication::processEvents();
            watch.await(action.message);
            QElapsedTimer timer;
            const double cpuBefore = ThreadCpuMs();
            timer.start();
            QTest::mousePress(action.button, Qt::LeftButton); // runs the action
            handlerMs.push_back(double(timer.nsecsElapsed()) / 1e6);
            cpuMs.push_back(ThreadCpuMs() - cpuBefore);
            QTest::mouseRelease(action.button, Qt::LeftButton);
            if (!WaitForPaint(watch)) {
                (void)std::fprintf(
                    stderr, "%s: the status line never showed \"%s\" (it shows \"%s\")\n",
                    action.name, qPrintable(action.message), qPrintable(ui::Display->text()));
                return 1;
            }
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        const double median = Median(ms);
        const double inHandler = Median(handlerMs) - action.prescribedMs;
        worstOverhead = std::max(worstOverhead, median - action.prescribedMs);
        std::printf("  %-14s %8.1f ms %9.0f ms %7.1f ms %9.1f ms %9.1f ms %9.1f ms\n", action.name,
                    median, action.prescribedMs, median - action.prescribedMs, inHandler,
                    median - action.prescribedMs - inHandler, Median(cpuMs));
    }
    std::printf("  goal: overhead under 10 ms per action (%s)\n",
                worstOverhead < 10 ? "met" : "missed");
    PrintLockFileCost();
    return 0;
}
