// SPDX-License-Identifier: MIT
// Linked into a test program, these stand in front of the C library's
// tcgetattr() and tcsetattr(): see kept_line_settings.h.
#include "kept_line_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <sys/ioctl.h>

namespace {

// The setters store a fault here and the ioctl(), tcsetattr() and tcgetattr() below load it on
// each call, so it can change while lines are open. With no fault set (B0 or 0), calls pass
// straight to the next definition of the same function.
std::atomic<speed_t> keptSpeed{B0};
std::atomic<int> settingsError{0};
std::atomic<int> exclusiveQuestionError{0};

} // namespace

void KeepLineSpeed(speed_t speed)
{
    keptSpeed = speed;
}

void FailLineSettings(int error)
{
    settingsError = error;
}

void FailExclusiveModeQuestion(int error)
{
    exclusiveQuestionError = error;
}

// Every request the program makes passes one pointer or none.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    // RTLD_NEXT skips this definition; calling ioctl() by name here would recurse.
    static const auto next =
        reinterpret_cast<int (*)(int, unsigned long, void *)>(dlsym(RTLD_NEXT, "ioctl"));
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    // Only the query fails: TIOCEXCL, which sets the mode, still reaches the line.
    if (const int error = exclusiveQuestionError; error && request == TIOCGEXCL) {
        errno = error;
        return -1;
    }
    return next(fd, request, argument);
}

extern "C" int tcsetattr(int fd, int when, const termios *settings)
{
    static const auto next =
        reinterpret_cast<int (*)(int, int, const termios *)>(dlsym(RTLD_NEXT, "tcsetattr"));
    // Returns before the real call, so the line keeps its former settings.
    if (const int error = settingsError) {
        errno = error;
        return -1;
    }
    return next(fd, when, settings);
}

extern "C" int tcgetattr(int fd, termios *settings)
{
    static const auto next =
        reinterpret_cast<int (*)(int, termios *)>(dlsym(RTLD_NEXT, "tcgetattr"));
    const int result = next(fd, settings);
    // After KeepLineSpeed(B9600), setting B115200 succeeds and reaches the line, yet reads back as
    // B9600; the other settings read back unaltered.
    if (const speed_t speed = keptSpeed; result == 0 && speed != B0) {
        cfsetispeed(settings, speed);
        cfsetospeed(settings, speed);
    }
    return result;
}
