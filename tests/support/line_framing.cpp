// SPDX-License-Identifier: MIT
// A pseudo-terminal carries 8 data bits without parity whatever tcsetattr()
// asks for, so a program asking for 7 bits or for parity would go unnoticed.
// Linked into a test program, these two stand in front of the C library's and
// make each line keep the data bits and parity last asked for, as a serial
// line does: they read back as asked, and the simulated devices of the process
// judge by them. Only requests made in this process count: a line set by
// another process is judged as the pty has it.
#include "device_simulator.h"

#include <cerrno>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <termios.h>

namespace {

constexpr tcflag_t Framing = CSIZE | PARENB | PARODD;
// What a pty sets its own way: 8 bits, no parity, receiver on.
constexpr tcflag_t PtyForced = CSIZE | PARENB | CREAD;

struct Requests {
    std::mutex mutex;
    std::map<dev_t, tcflag_t> framing; // by the line's device number
};

// Made on first use, like the functions below.
Requests &Asked()
{
    static Requests requests;
    return requests;
}

std::optional<dev_t> Line(int fd)
{
    struct stat node {};
    if (fstat(fd, &node) != 0 || !S_ISCHR(node.st_mode))
        return std::nullopt;
    return node.st_rdev;
}

std::optional<tcflag_t> AskedFraming(dev_t line)
{
    Requests &asked = Asked();
    std::lock_guard lock(asked.mutex);
    const auto found = asked.framing.find(line);
    if (found == asked.framing.end())
        return std::nullopt;
    return found->second;
}

// The C library's own, looked up on first use: a library may call them
// before this file's static objects are made.
int NextGet(int fd, termios *settings)
{
    static const auto next =
        reinterpret_cast<int (*)(int, termios *)>(dlsym(RTLD_NEXT, "tcgetattr"));
    return next(fd, settings);
}

int NextSet(int fd, int when, const termios *settings)
{
    static const auto next =
        reinterpret_cast<int (*)(int, int, const termios *)>(dlsym(RTLD_NEXT, "tcsetattr"));
    return next(fd, when, settings);
}

// The C library reads a line back after setting it and reports EINVAL when a
// request changed nothing but data bits or parity and the pty put its own back:
// the line took all the rest, and a serial line would have taken the whole request.
bool PtyRefusedOnlyFraming(int fd, int when, const termios &settings)
{
    if (when != TCSANOW && when != TCSADRAIN && when != TCSAFLUSH)
        return false;
    termios now{};
    return NextGet(fd, &now) == 0 && now.c_iflag == settings.c_iflag &&
           now.c_oflag == settings.c_oflag && now.c_lflag == settings.c_lflag &&
           (now.c_cflag & ~PtyForced) == (settings.c_cflag & ~PtyForced);
}

const bool registered = (DeviceSimulator::setFramingLookup(AskedFraming), true);

} // namespace

extern "C" int tcsetattr(int fd, int when, const termios *settings)
{
    const int savedErrno = errno;
    int result = NextSet(fd, when, settings);
    if (result != 0 && errno == EINVAL && PtyRefusedOnlyFraming(fd, when, *settings)) {
        errno = savedErrno;
        result = 0;
    }
    if (result == 0)
        if (const std::optional<dev_t> line = Line(fd)) {
            Requests &asked = Asked();
            std::lock_guard lock(asked.mutex);
            asked.framing[*line] = settings->c_cflag & Framing;
        }
    return result;
}

// Qt changes one setting by reading the line's and writing them back: without
// this, the pty's 8 bits would overwrite what was asked before.
extern "C" int tcgetattr(int fd, termios *settings)
{
    const int result = NextGet(fd, settings);
    if (result == 0)
        if (const std::optional<dev_t> line = Line(fd))
            if (const std::optional<tcflag_t> framing = AskedFraming(*line))
                settings->c_cflag = (settings->c_cflag & ~Framing) | *framing;
    return result;
}
