// SPDX-License-Identifier: MIT
#include "platform/beyond_posix.h"

#include "platform/descriptor_posix.h"
#include "platform/escaped.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// A block of directory entries, read with one getdents64() call.
struct EntryBlock {
    alignas(dirent64) char bytes[8192];
    long size = 0;
    long at = 0;

    // Reads the next block of the directory `dir`: its length in bytes, 0 at
    // the end, -1 on failure (errno says why).
    long read(int dir)
    {
        at = 0;
        size = syscall(SYS_getdents64, dir, bytes, sizeof bytes);
        return size;
    }

    // The next entry's name other than . and .., nullptr once the block is read.
    const char *next()
    {
        while (at < size) {
            const auto *entry = reinterpret_cast<const dirent64 *>(bytes + at);
            at += entry->d_reclen;
            if (entry->d_name[0] != '.')
                return entry->d_name;
        }
        return nullptr;
    }
};

// Whether a failure to look at a process or one of its descriptors means only
// that there is nothing there to see: it has gone (or closed it), or it is not
// this user's to inspect. Any other failure leaves the search unable to tell.
bool NothingToSee(int error)
{
    return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

// A process whose descriptors the threads of a search share, a block each.
struct SharedProcess {
    qint64 pid = 0;
    Descriptor fds; // its /proc/PID/fd
    std::mutex reading;
    bool ended = false; // its last block read; guarded by `reading`
};

// The search for a process with a descriptor on a device. Each descriptor
// asked about costs the kernel a few microseconds (a lookup under /proc and a
// permission check), tens of thousands of them a fraction of a second. The
// calling thread searches alone until it has asked about so many that more
// threads pay; then they share the processes one by one, and the descriptors
// of a process that holds many in blocks. Whatever the machine holds, the
// search holds /proc, and a block of entries and a process's directory a thread.
class DeviceSearch {
public:
    static constexpr size_t MostThreads = 8;

    DeviceSearch(int procDir, dev_t wanted) : proc(procDir), device(wanted) {}

    // Searches until the search is over, or, with `alone`, until this thread
    // has asked about that many descriptors, leaving the rest to be shared.
    void run(size_t alone = SIZE_MAX) noexcept
    {
        try {
            search(alone);
        } catch (const std::bad_alloc &) {
            fail(ENOMEM);
        } catch (const std::system_error &exception) {
            fail(exception.code().value());
        }
    }

    // Whether nothing is left to search: found, failed, or every process seen.
    bool over() const { return stop || (listed && sharedNow == 0); }

    // From now on a process with many descriptors is shared with other threads.
    void shareBigProcesses() { sharing = true; }

    HolderSearch result() const
    {
        const qint64 pid = found;
        return pid ? HolderSearch{pid, 0} : HolderSearch{0, failure};
    }

private:
    // Blocks of a process's descriptors one thread reads before sharing it.
    static constexpr int BlocksAlone = 2;

    void search(size_t alone)
    {
        while (!stop && looked < alone) {
            if (const std::shared_ptr<SharedProcess> process = nextShared()) {
                (void)searchShared(*process);
                continue;
            }
            const qint64 pid = nextPid();
            if (!pid)
                return;
            searchProcess(pid, alone);
        }
    }

    // The next process to search from /proc, 0 when all have been taken.
    qint64 nextPid()
    {
        const std::lock_guard lock(listing);
        while (!listed && !stop) {
            if (const char *name = processes.next()) {
                char *end = nullptr;
                const long long pid = std::strtoll(name, &end, 10);
                if (!*end && pid > 0 && pid != self)
                    return pid;
                continue;
            }
            const long n = processes.read(proc);
            if (n < 0)
                fail(errno);
            listed = n <= 0;
        }
        return 0;
    }

    void searchProcess(qint64 pid, size_t alone)
    {
        char path[32];
        (void)std::snprintf(path, sizeof path, "%lld/fd", static_cast<long long>(pid));
        Descriptor fds(openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds.isOpen()) {
            passOverOrFail(errno);
            return;
        }
        EntryBlock block;
        for (int blocks = 0; !stop; ++blocks) {
            if (looked >= alone || (sharing && blocks == BlocksAlone)) {
                if (const std::shared_ptr<SharedProcess> process = share(pid, fds)) {
                    // Its own to the end, so that every directory open is
                    // some thread's: one each at most.
                    while (looked < alone && searchShared(*process)) {
                    }
                    return;
                }
            }
            const long n = block.read(fds.get());
            if (n <= 0) {
                if (n < 0)
                    passOverOrFail(errno);
                return;
            }
            searchBlock(block, fds.get(), pid);
        }
    }

    // Hands the process `pid` over to be shared, with `fds` and the rest of its
    // listing, unless there is no room (there is: each thread shares one
    // process at a time).
    std::shared_ptr<SharedProcess> share(qint64 pid, Descriptor &fds)
    {
        auto process = std::make_shared<SharedProcess>();
        const std::lock_guard lock(mutex);
        const auto room = std::find(shared.begin(), shared.end(), nullptr);
        if (room == shared.end())
            return nullptr;
        process->pid = pid;
        process->fds = std::move(fds);
        *room = process;
        ++sharedNow;
        return process;
    }

    std::shared_ptr<SharedProcess> nextShared()
    {
        if (!sharedNow)
            return nullptr;
        const std::lock_guard lock(mutex);
        const auto process =
            std::find_if(shared.begin(), shared.end(), [](const auto &p) { return p != nullptr; });
        return process != shared.end() ? *process : nullptr;
    }

    // Searches the next block of a shared process's descriptors; false once
    // there are no more (or the search is over).
    bool searchShared(SharedProcess &process)
    {
        EntryBlock block;
        long n = 0;
        int readError = 0;
        {
            const std::lock_guard lock(process.reading);
            n = process.ended ? 0 : block.read(process.fds.get());
            readError = errno;
            process.ended = n <= 0;
        }
        if (n > 0) {
            searchBlock(block, process.fds.get(), process.pid);
            return !stop;
        }
        if (n < 0)
            passOverOrFail(readError);
        const std::lock_guard lock(mutex);
        const auto done = std::find_if(shared.begin(), shared.end(),
                                       [&process](const auto &p) { return p.get() == &process; });
        if (done != shared.end()) {
            done->reset();
            --sharedNow;
        }
        return false;
    }

    // Whether the descriptors named in `block`, of the process `pid` whose
    // /proc/PID/fd is `fds`, are on the device. Each link is followed to the
    // open file itself, not through its path, so a node of another name, a bind
    // mount or another mount namespace's node still shows the device. Asking
    // with AT_STATX_DONT_SYNC takes what the kernel knows already: a network or
    // FUSE file system is never asked, and a server that no longer answers
    // cannot stall the search.
    void searchBlock(EntryBlock &block, int fds, qint64 pid)
    {
        size_t asked = 0;
        for (const char *name; !stop && (name = block.next()); ++asked) {
            struct statx file;
            if (statx(fds, name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &file) != 0) {
                passOverOrFail(errno);
                continue;
            }
            if (S_ISCHR(file.stx_mode) &&
                makedev(file.stx_rdev_major, file.stx_rdev_minor) == device) {
                qint64 none = 0;
                found.compare_exchange_strong(none, pid);
                stop = true;
            }
        }
        looked += asked;
    }

    void passOverOrFail(int cause)
    {
        if (!NothingToSee(cause))
            fail(cause);
    }

    void fail(int cause)
    {
        int none = 0;
        failure.compare_exchange_strong(none, cause);
        stop = true;
    }

    const int proc;
    const dev_t device;
    const pid_t self = getpid();
    std::atomic<bool> stop{false};
    std::atomic<qint64> found{0};
    std::atomic<int> failure{0};   // the first error that left the search unable to tell
    std::atomic<size_t> looked{0}; // descriptors asked about
    std::atomic<bool> sharing{false};
    std::mutex listing;              // guards `processes`
    EntryBlock processes;            // of /proc, being handed out
    std::atomic<bool> listed{false}; // every process handed out
    std::mutex mutex;                // guards `shared`
    std::array<std::shared_ptr<SharedProcess>, MostThreads> shared;
    std::atomic<int> sharedNow{0}; // how many of `shared` hold a process
};

// How many descriptors, up to `most`, are left to open: found by opening them.
size_t SpareDescriptors(int any, size_t most)
{
    std::array<Descriptor, DeviceSearch::MostThreads> spare;
    size_t n = 0;
    while (n < std::min(most, spare.size()) &&
           (spare[n] = Descriptor(fcntl(any, F_DUPFD_CLOEXEC, 0))).isOpen())
        ++n;
    return n;
}

// Runs `search` on up to `helpers` more threads beside the calling one until
// it is over, as many as the descriptors left allow: each thread has one
// process's directory open at a time. Threads that cannot be made leave the
// work to those there are.
void RunOnThreads(DeviceSearch &search, int proc, size_t helpers) noexcept
{
    std::array<std::thread, DeviceSearch::MostThreads - 1> threads;
    helpers = std::min(helpers, threads.size());
    helpers = std::min(helpers, std::max<size_t>(SpareDescriptors(proc, helpers + 1), 1) - 1);
    size_t started = 0;
    for (; started < helpers; ++started) {
        try {
            threads[started] = std::thread([&search] { search.run(); });
            search.shareBigProcesses();
        } catch (const std::system_error &) {
            break;
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    search.run();
    for (size_t i = 0; i < started; ++i)
        threads[i].join();
}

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

HolderSearch FindProcessUsingDevice(dev_t device) noexcept
{
    // Descriptors one thread asks about before the others are worth starting:
    // a few milliseconds' work. An operator who may inspect only their own
    // processes seldom gets that far.
    constexpr size_t AloneUpTo = 4096;
    const Descriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.isOpen())
        return {0, errno};
    DeviceSearch search(proc.get(), device);
    search.run(AloneUpTo);
    // The threads all end before this returns: nothing else in the program
    // runs meanwhile.
    if (!search.over())
        RunOnThreads(search, proc.get(), std::max(1u, std::thread::hardware_concurrency()) - 1);
    return search.result();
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
