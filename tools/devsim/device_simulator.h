#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

// A stand-in for the target device on a pseudo-terminal. The program opens the
// slave side like any serial port; this side reads six-byte commands from the
// master and answers each with the bytes set for it, after a chosen delay.
// A slave descriptor is kept open all along, so the master never reads EIO while
// the program has the port closed, and the line is raw so nothing is echoed.
class DeviceSimulator {
public:
    DeviceSimulator();
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator &) = delete;
    DeviceSimulator &operator=(const DeviceSimulator &) = delete;

    QString portPath() const { return path; }

    // Answers `command` with `reply` after `delayMs`; an empty reply is silence.
    void setReply(const QByteArray &command, const QByteArray &reply, int delayMs = 0);
    // Writes bytes now, whether or not anyone has the port open.
    void send(const QByteArray &bytes);
    // Writes without pause while on, as a device stuck in a loop would.
    void setBabbling(bool on) { babbling = on; }
    // Hangs up the line, as pulling the cable would: the slave side sees the
    // connection end and the port is gone for good.
    void unplug();

    // Every six-byte command received so far, in order.
    QList<QByteArray> log() const;
    void clearLog();

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        QByteArray bytes;
    };
    void run();
    void writeAll(const QByteArray &bytes);

    int master = -1;
    int slave = -1;
    QString path;
    mutable std::mutex mutex;
    QMap<QByteArray, QPair<QByteArray, int>> replies;
    QList<QByteArray> received;
    QList<Pending> pending;
    QByteArray partial;
    std::atomic<bool> babbling{false};
    std::atomic<bool> stopping{false};
    std::thread worker;
};
