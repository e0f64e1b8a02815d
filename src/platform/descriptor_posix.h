// SPDX-License-Identifier: MIT
#pragma once

#include <unistd.h>
#include <utility>

namespace platform {

// A file descriptor, closed when this goes. -1 holds nothing.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) noexcept : fd(descriptor) {}
    Descriptor(Descriptor &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }
    void reset() noexcept
    {
        if (fd >= 0)
            ::close(fd); // closed whatever it returns: retrying may close another's
        fd = -1;
    }

private:
    int fd;
};

} // namespace platform
