// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A program's stop handling, as a process of its own: this test program run
// again as `--wait-for-stop HOW MS`. It prepares the process as the program
// does, says "ready", waits up to MS milliseconds and says "waited out" or
// "stopped".
// HOW: "plain"; "no-pipe", with no descriptor left for the stop pipe while it
// is made; "no-thread", with no thread to be had for the watcher.
int WaitForStop(const char *how, int ms)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (std::strcmp(how, "no-pipe") == 0) {
        rlimit none = files;
        none.rlim_cur = 3; // the standard descriptors, no more
        setrlimit(RLIMIT_NOFILE, &none);
    } else if (std::strcmp(how, "no-thread") == 0) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
    }
    platform::PrepareProcess();
    setrlimit(RLIMIT_NOFILE, &files);
    std::puts("ready");
    (void)std::fflush(stdout);
    std::puts(platform::WaitUnlessStopped(ms) ? "waited out" : "stopped");
    return 0;
}

} // namespace

// The signals that ask the program to end, sent to a process of its own.
class StopSignalsTest : public QObject {
    Q_OBJECT
private slots:
    // A signal that asks the program to end ends its wait at once, also when
    // the stop pipe or the watcher thread could not be made; one ignored when
    // the program started (nohup) stays ignored.
    void signals_end_a_wait_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("hangUpIgnored");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("outcome");
        QTest::newRow("SIGTERM") << "plain" << false << int(SIGTERM) << QByteArray("stopped");
        QTest::newRow("SIGHUP") << "plain" << false << int(SIGHUP) << QByteArray("stopped");
        QTest::newRow("SIGHUP under nohup")
            << "plain" << true << int(SIGHUP) << QByteArray("waited out");
        QTest::newRow("SIGTERM under nohup")
            << "plain" << true << int(SIGTERM) << QByteArray("stopped");
        QTest::newRow("SIGTERM without a stop pipe")
            << "no-pipe" << false << int(SIGTERM) << QByteArray("stopped");
        QTest::newRow("SIGINT without a watcher thread")
            << "no-thread" << false << int(SIGINT) << QByteArray("stopped");
    }
    void signals_end_a_wait()
    {
        QFETCH(QString, how);
        QFETCH(bool, hangUpIgnored);
        QFETCH(int, signal);
        QFETCH(QByteArray, outcome);
        // Root may make threads beyond any limit: the process runs as nobody.
        const bool asNobody = how == QLatin1String("no-thread");
        if (asNobody && geteuid() != 0)
            QSKIP("needs root, to run as another user whose process limit can be set");
#ifdef __SANITIZE_THREAD__
        // Without the watcher the signals are handled on the main thread, and
        // ThreadSanitizer's runtime holds a signal back there until it can run
        // the handler safely: only once the wait is over.
        if (how != QLatin1String("plain"))
            QSKIP("ThreadSanitizer defers signals handled on the main thread");
#endif
        QProcess waiting;
        waiting.setChildProcessModifier([hangUpIgnored, asNobody] {
            if (hangUpIgnored)
                (void)std::signal(SIGHUP, SIG_IGN);
            constexpr uid_t Nobody = 65534;
            if (asNobody &&
                (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0))
                _exit(3);
        });
        // A wait the signal must cut short is a minute, which no load comes
        // near; one it must not cut short is waited out in full.
        const bool stops = outcome == "stopped";
        const int waitMs = stops ? 60000 : 5000;
        waiting.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--wait-for-stop"), how, QString::number(waitMs)});
        if (asNobody && !waiting.waitForStarted(60000))
            QSKIP(qPrintable(QStringLiteral("nobody cannot run this test program where it lies "
                                            "(a directory closed to other users?): ") +
                             waiting.errorString()));
        QVERIFY(waiting.waitForReadyRead(60000));
        QCOMPARE(waiting.readLine().trimmed(), QByteArray("ready"));
        QElapsedTimer timer;
        timer.start();
        kill(pid_t(waiting.processId()), signal);
        QVERIFY(waiting.waitForFinished(waitMs + 60000));
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(waiting.readAllStandardOutput().trimmed(), outcome);
        // A stop cut the wait short; one waited out took all of it (nearly:
        // the timer starts once "ready" is read).
        if (stops)
            QVERIFY2(elapsed < waitMs, qPrintable(QString::number(elapsed)));
        else
            QVERIFY2(elapsed >= waitMs - 500, qPrintable(QString::number(elapsed)));
    }
};

int main(int argc, char *argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--wait-for-stop") == 0)
        return WaitForStop(argv[2], std::atoi(argv[3]));
    QCoreApplication app(argc, argv);
    StopSignalsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_stop_signals.moc"
