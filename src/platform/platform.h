// SPDX-License-Identifier: MIT
#pragma once

// Everything that differs from one operating system to another. The build
// compiles the files for the system at hand (*_posix.cpp and *_linux.cpp on
// Linux, *_windows.cpp on Windows; src/CMakeLists.txt lists them) beside the
// shared ones. Nothing here throws.

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace platform {

// --- The process -------------------------------------------------------------

// The first thing the program does: standard descriptors that are safe to write
// to, requests to end (SIGTERM, SIGINT, SIGHUP) turned into RequestStop, and on
// Windows the console of the program that started this one, if any.
void PrepareProcess();

// Runs `start` (which makes the QApplication) unless no window can be shown:
// no display to show it on, or (while `start` runs) none that Qt can reach.
// Then says so in one line, with how to start the program, and returns false
// or ends the program with status 1: never Qt's abort() and its core dump.
bool StartWindowSystem(int argc, char **argv, const std::function<void()> &start);

// Writes one diagnostic line where this platform's user finds it: standard error.
void WriteDiagnostic(const QString &line);

// --- Requests to end ---------------------------------------------------------

// Safe to call from a signal handler.
void RequestStop() noexcept;
bool StopRequested() noexcept;

// Blocks for `ms` milliseconds without serving events. Returns false, early, as
// soon as a stop is requested, and at once when one was requested before.
bool WaitUnlessStopped(int ms);

// Runs `handler` once, from the event loop, when a stop is requested; nothing
// where no request can arrive. The watch ends with `context`.
void OnStopRequest(QObject *context, std::function<void()> handler);

// --- Serial ports ------------------------------------------------------------

enum class Platform { Windows, Linux, MacOS };

// The platform this program was built for.
Platform ThisPlatform();

// A serial port as the system lists it, before the program describes it.
struct NativePort {
    QString name;              // what opens it: /dev/ttyUSB0, COM5
    QString shortName;         // ttyUSB0, COM5
    QString systemDescription; // the system's own description, "" when none
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
};

// The serial ports in the system's order, read in this platform's own way;
// nothing where Qt's enumerator is the way (or the own way cannot be read).
std::optional<QList<NativePort>> NativePorts();

// Why the platform could not do what was asked, as one sentence naming the
// port ("cannot open /dev/ttyUSB0: the port is busy (process 1234, cat, has it
// open)"); nothing when it could. Every function here that may be refused
// returns one.
using Refusal = std::optional<QString>;

// A serial port held for one exchange: opened at 9600 baud 8N1, raw, no flow
// control, once no other program holds it, and kept from others until this
// goes, which closes it and releases every claim on it. One verb per call; a
// call after a refusal is refused again.
class SerialLine {
public:
    SerialLine();
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens `port` and claims it; bytes that arrived before are dropped.
    [[nodiscard]] Refusal OpenExclusively(const QString &port);
    // Writes all of `bytes`, blocking for at most a second.
    Refusal WriteAll(const QByteArray &bytes);
    // Appends to `bytes` what has arrived, without waiting, until `limit` bytes
    // are there; a line that has gone (the bridge unplugged) is refused.
    Refusal ReadWaiting(QByteArray &bytes, qsizetype limit);

private:
    struct Open;
    std::unique_ptr<Open> open;
};

} // namespace platform
