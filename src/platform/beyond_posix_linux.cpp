// SPDX-License-Identifier: MIT
#include "platform/beyond_posix.h"

#include "platform/descriptor_posix.h"
#include "platform/escaped.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Reads the directory `dir` in blocks of entries, calling `visit` with each
// name until it returns true; returns whether one did.
template <typename Visit> bool AnyEntry(int dir, Visit visit)
{
    alignas(dirent64) char buffer[32768];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] != '.' && visit(entry->d_name))
                return true;
        }
    }
    return false;
}

// Whether the descriptor `fd` of a process, listed in its /proc/PID/fd as
// `fds`, is on `device`. The link is followed to the open file itself, not
// through its path, so a node of another name, a bind mount or another mount
// namespace's node still shows the device. Asking with AT_STATX_DONT_SYNC
// takes what the kernel knows already: a network or FUSE file system is never
// asked, and a server that no longer answers cannot stall the search.
bool IsOnDevice(int fds, int fd, dev_t device)
{
    char name[16];
    (void)std::snprintf(name, sizeof name, "%d", fd);
    struct statx file;
    return statx(fds, name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &file) == 0 &&
           S_ISCHR(file.stx_mode) && makedev(file.stx_rdev_major, file.stx_rdev_minor) == device;
}

// A process's descriptors, listed, for the threads of a search to share.
struct Descriptors {
    qint64 pid = 0;
    Descriptor fds; // its /proc/PID/fd
    std::vector<int> numbers;
    std::atomic<size_t> next{0};
};

// The search for a process with a descriptor on a device. Each descriptor
// asked about costs the kernel a few microseconds (a lookup under /proc and a
// permission check), tens of thousands of them a fraction of a second, so the
// work is shared out among a few threads: processes one by one, and the
// descriptors of a process that holds many in slices.
class DeviceSearch {
public:
    DeviceSearch(int procDir, std::vector<qint64> processes, dev_t wanted)
        : proc(procDir), pids(std::move(processes)), device(wanted)
    {
    }

    // Runs on every thread of the search until it is done.
    void run()
    {
        while (!found) {
            helpWithShared();
            const size_t i = nextPid++;
            if (i >= pids.size())
                break;
            searchProcess(pids[i]);
        }
        helpWithShared();
    }

    qint64 result() const { return found; }
    size_t processes() const { return pids.size(); }

private:
    static constexpr size_t Slice = 64;

    void searchProcess(qint64 pid)
    {
        auto process = std::make_shared<Descriptors>();
        char path[32];
        (void)std::snprintf(path, sizeof path, "%lld/fd", static_cast<long long>(pid));
        process->pid = pid;
        process->fds = Descriptor(openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!process->fds.isOpen())
            return; // gone, or not this user's to inspect
        AnyEntry(process->fds.get(), [&process](const char *name) {
            process->numbers.push_back(std::atoi(name));
            return false;
        });
        if (process->numbers.size() > 8 * Slice) {
            std::lock_guard lock(mutex);
            shared.push_back(process);
        }
        searchSlices(*process);
    }

    void searchSlices(Descriptors &process)
    {
        for (size_t at; !found && (at = process.next.fetch_add(Slice)) < process.numbers.size();) {
            const size_t end = std::min(at + Slice, process.numbers.size());
            for (size_t i = at; i < end; ++i) {
                if (IsOnDevice(process.fds.get(), process.numbers[i], device)) {
                    qint64 none = 0;
                    found.compare_exchange_strong(none, process.pid);
                    return;
                }
            }
        }
    }

    void helpWithShared()
    {
        std::vector<std::shared_ptr<Descriptors>> now;
        {
            std::lock_guard lock(mutex);
            now = shared;
        }
        for (const auto &process : now)
            searchSlices(*process);
    }

    const int proc;
    const std::vector<qint64> pids;
    const dev_t device;
    std::atomic<size_t> nextPid{0};
    std::atomic<qint64> found{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<Descriptors>> shared; // processes with many descriptors
};

} // namespace

void ClearHardwareFlowControl(termios &line)
{
    line.c_cflag &= ~tcflag_t(CRTSCTS);
}

qint64 HighestPid()
{
    // The kernel never lets pid_max above this (PID_MAX_LIMIT on 64-bit systems).
    constexpr qint64 PidMaxLimit = qint64(4) * 1024 * 1024;
    static const qint64 highest = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/pid_max"));
        bool ok = false;
        const qint64 value =
            file.open(QIODevice::ReadOnly) ? file.read(32).trimmed().toLongLong(&ok) : 0;
        return ok && value > 0 && value <= PidMaxLimit ? value : PidMaxLimit;
    }();
    return highest;
}

std::optional<qint64> FindProcessUsingDevice(dev_t device)
{
    const Descriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.isOpen())
        return std::nullopt;
    const pid_t self = getpid();
    std::vector<qint64> pids;
    AnyEntry(proc.get(), [&pids, self](const char *name) {
        char *end = nullptr;
        const long long pid = std::strtoll(name, &end, 10);
        if (!*end && pid > 0 && pid != self)
            pids.push_back(pid);
        return false;
    });
    DeviceSearch search(proc.get(), std::move(pids), device);
    // The threads all end before this returns: nothing else in the program
    // runs meanwhile.
    constexpr size_t ProcessesPerThread = 64;
    const size_t helpers = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                             search.processes() / ProcessesPerThread + 2}) -
                           1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back([&search] { search.run(); });
        } catch (const std::system_error &) {
            break; // fewer hands, the same search
        }
    }
    search.run();
    for (std::thread &thread : threads)
        thread.join();
    return search.result() ? std::optional<qint64>(search.result()) : std::nullopt;
}

QByteArray ProcessName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.read(64).trimmed() : QByteArray();
}

QString DescribeProcess(qint64 pid)
{
    const QByteArray name = ProcessName(pid);
    return name.isEmpty()
               ? QStringLiteral("process %1").arg(pid)
               : QStringLiteral("process %1, %2").arg(pid).arg(Escaped(QString::fromUtf8(name)));
}

// The link is only read: following it could reach a stalled mount.
QByteArray ExecutableName(qint64 pid)
{
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%lld/exe", static_cast<long long>(pid));
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n <= 0)
        return {};
    QByteArray exe(target, qsizetype(n));
    if (exe.endsWith(" (deleted)")) // replaced on disk since it started: upgraded
        exe.chop(10);
    return exe.mid(exe.lastIndexOf('/') + 1);
}

bool IsKnownNonTerminal(dev_t device)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/subsystem", major(device),
                        minor(device));
    char target[256];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char *name = std::strrchr(target, '/');
    return std::strcmp(name ? name + 1 : target, "tty") != 0;
}

} // namespace platform
