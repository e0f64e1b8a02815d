// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <termios.h>
#include <thread>

// A stand-in for the target device on a pseudo-terminal. The program opens the
// slave side like any serial port; this side reads six-byte commands from the
// master and answers each with the bytes set for it, after a chosen delay.
// Like a real device it keeps no descriptor of the port's side open, so that
// anyone who has the port open is a program using it. Like a real device it
// hears only a line set to 9600 baud, 8N1, no flow control, raw: a command sent
// otherwise gets no answer and is noted in lineFaults(). The line starts as
// another program might have left it (115200 baud, 2 stop bits, both flow controls,
// line-by-line input), so a program must set all of it.
class DeviceSimulator {
public:
    // How the line is set when the device is plugged in (and at each replug).
    enum class LineAtStart {
        LeftByAnotherProgram, // as above; no echo, so stray bytes cannot come back
        NewBridge,            // a bridge's driver's defaults: line-by-line input, echo on
    };
    explicit DeviceSimulator(LineAtStart start = LineAtStart::LeftByAnotherProgram);
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator &) = delete;
    DeviceSimulator &operator=(const DeviceSimulator &) = delete;

    // The line's slave path; replug() moves the device to a new one.
    QString portPath() const;

    // Answers `command` with `reply` after `delayMs`; an empty reply is silence.
    void setReply(const QByteArray &command, const QByteArray &reply, int delayMs = 0);
    // Writes bytes now, whether or not anyone has the port open.
    void send(const QByteArray &bytes);
    // Writes without pause while on, as a device stuck in a loop would.
    void setBabbling(bool on) { babbling = on; }
    // Hangs up the line, as pulling the cable would: the slave side sees the
    // connection end and the port is gone for good.
    void unplug();
    // Hangs up the line `delayMs` after `command` arrives, after any reply due
    // before then: the cable pulled while the program waits for the answer.
    // A negative delay takes the plan back.
    void setUnplugOn(const QByteArray &command, int delayMs);
    // Plugs the device in again. A pty cannot come back once hung up, so this
    // opens a new line and portPath() names it, as a bridge plugged in again
    // may come back under another name.
    void replug();
    // How many bytes the device has put on the line so far.
    qint64 bytesSent() const { return sent; }

    // Sends `bytes` each time the port is opened, as a board that resets and
    // greets when DTR rises (a pty has no DTR: the first open after a close).
    void setGreeting(const QByteArray &bytes);

    // Every byte received so far, commands and anything else (an echo of
    // what the device sent, for one), in order.
    QByteArray bytesReceived() const;

    // Every six-byte command received so far, in order.
    QList<QByteArray> log() const;
    void clearLog();
    // Commands ignored because the line was set otherwise, each with what differed.
    QStringList lineFaults() const;

    // A pty carries 8 data bits without parity whatever its user asks for, so
    // the line itself cannot show those two. A process that keeps what was
    // asked for each line, by the line's device number, tells it here (the
    // CSIZE, PARENB and PARODD bits, nothing if it knows of no request), and
    // every device in the process then judges data bits and parity by that.
    using FramingLookup = std::optional<tcflag_t> (*)(dev_t line);
    static void setFramingLookup(FramingLookup lookup) { framingLookup = lookup; }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        QByteArray bytes;
        bool hangUp = false;
    };
    void run();
    void openLine();
    void closeLine();
    void writeAll(const QByteArray &bytes);

    static inline std::atomic<FramingLookup> framingLookup{nullptr};

    LineAtStart lineAtStart;
    QByteArray greeting;
    bool wasOpen = false;
    QByteArray allReceived;
    int master = -1;
    QString path;
    dev_t line = 0;
    mutable std::mutex mutex;
    QMap<QByteArray, QPair<QByteArray, int>> replies;
    QMap<QByteArray, int> unplugDelays;
    QList<QByteArray> received;
    QStringList faults;
    QList<Pending> pending;
    QByteArray partial;
    std::atomic<qint64> sent{0};
    std::atomic<bool> babbling{false};
    std::atomic<bool> stopping{false};
    std::thread worker;
};
