// SPDX-License-Identifier: MIT
// Linked into a test program, these two stand in front of the C library's
// read(): every read in the process passes here. Built without
// _FORTIFY_SOURCE, whose inline read() this file could not define again.
#undef _FORTIFY_SOURCE
#include "endless_line.h"

#include <QFile>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<dev_t> endlessLine{0}; // 0: none

bool IsEndless(int fd)
{
    const dev_t endless = endlessLine;
    struct stat node {};
    return endless != 0 && fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) &&
           node.st_rdev == endless;
}

ssize_t ReadEndless(void *buffer, size_t count)
{
    std::memset(buffer, 'x', count);
    return ssize_t(count);
}

} // namespace

EndlessLine::EndlessLine(const QString &port)
{
    struct stat node {};
    ok = stat(QFile::encodeName(port).constData(), &node) == 0 && S_ISCHR(node.st_mode);
    if (ok)
        endlessLine = node.st_rdev;
}

EndlessLine::~EndlessLine()
{
    endlessLine = 0;
}

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    static const auto next =
        reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    return IsEndless(fd) ? ReadEndless(buffer, count) : next(fd, buffer, count);
}

// What read() becomes in a fortified build when the buffer's size is known.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size)
{
    static const auto next =
        reinterpret_cast<ssize_t (*)(int, void *, size_t, size_t)>(dlsym(RTLD_NEXT, "__read_chk"));
    return IsEndless(fd) && count <= size ? ReadEndless(buffer, count)
                                          : next(fd, buffer, count, size);
}
