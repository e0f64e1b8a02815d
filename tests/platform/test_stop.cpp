// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

// The interruptible wait behind every pause: it keeps its time, and a request
// to end (what SIGTERM, SIGINT and SIGHUP make) cuts it short at once. A stop
// cannot be taken back, so the functions run in the order written.
class StopTest : public QObject {
    Q_OBJECT
private slots:
    void wait_keeps_its_time()
    {
        QElapsedTimer timer;
        timer.start();
        QVERIFY(platform::WaitUnlessStopped(300));
        QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
    }

    // From another thread, as a signal handler may run on any thread. A wait
    // that missed the request would run its whole minute.
    void stop_request_ends_a_wait()
    {
        // A std::thread, which ThreadSanitizer sees start and end (Qt's own
        // threads are not built for it).
        QElapsedTimer timer;
        timer.start();
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            platform::RequestStop();
        });
        constexpr int WaitMs = 60000;
        const bool waitedOut = platform::WaitUnlessStopped(WaitMs);
        const qint64 elapsed = timer.elapsed();
        stopper.join();
        QVERIFY(!waitedOut);
        QVERIFY2(elapsed >= 200 && elapsed < WaitMs, qPrintable(QString::number(elapsed)));
    }

    void every_later_wait_ends_at_once()
    {
        QVERIFY(platform::StopRequested());
        QElapsedTimer timer;
        timer.start();
        constexpr int WaitMs = 60000;
        QVERIFY(!platform::WaitUnlessStopped(WaitMs));
        QVERIFY2(timer.elapsed() < WaitMs, qPrintable(QString::number(timer.elapsed())));
    }

    // Signals may come by the thousand (a held key, a script's kill loop):
    // once the pipe that tells of them is full, a request must not wait for
    // room in it, in a signal handler least of all.
    void many_requests_never_block()
    {
        std::unique_ptr<QThread> requester(QThread::create([] {
            for (int i = 0; i < 200000; ++i)
                platform::RequestStop();
        }));
        requester->start();
        const bool ended = requester->wait(10000);
        if (!ended) {
            (void)std::fputs("FAIL: a stop request blocked once the pipe was full\n", stderr);
            std::_Exit(1); // the thread cannot be ended
        }
        QVERIFY(!platform::WaitUnlessStopped(5000));
    }
};

QTEST_GUILESS_MAIN(StopTest)
#include "test_stop.moc"
