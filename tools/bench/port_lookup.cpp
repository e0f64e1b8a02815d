// SPDX-License-Identifier: MIT
// Times the port lookup.
//   bench-port-lookup            COM_Number() through the port-list seam with 1 and
//                                32 ports listed (the CH340 last, so the whole list
//                                is searched), then the lookup of this machine's ports
//   bench-port-lookup --present  the lookup of the ports the system presents (the
//                                bench runs it among simulated USB bridges)
//   bench-port-lookup --walks N  the program's sysfs walk N times and nothing else,
//                                for counting its system calls (the bench runs it
//                                under strace with N = 0, 1 and 11)
//   bench-port-lookup --busy [N [--per-process=P] [--shm] [--other-user]]
//                                the checks that the port is free, made before
//                                each opening: the search of every process's
//                                descriptors, and a whole open and close; with N,
//                                while child processes hold N more descriptors
//                                (files, /dev/null, pipes and sockets, as a browser
//                                has them), P in each, each on a /dev/shm file of
//                                its own, or held by the user nobody
// A real lookup is timed three ways: Qt's enumerator, the program's sysfs walk,
// and COM_Number() as a press runs it (the walk and the match).
#include "device/ports.h"
#include "device_simulator.h"
#include "median.h"
#include "platform/beyond_posix.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double MedianMicroseconds(const std::function<void()> &run, int repeats)
{
    std::vector<double> us;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        us.push_back(double(timer.nsecsElapsed()) / 1e3);
    }
    return Median(us);
}

PortList Listed(int count)
{
    PortList ports;
    for (int i = 0; i < count - 1; ++i)
        ports.append({QStringLiteral("/dev/ttyS%1").arg(i), QStringLiteral("ttyS%1").arg(i)});
    ports.append({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("USB-SERIAL CH340 (ttyUSB0)")});
    return ports;
}

qsizetype TtyDevices()
{
    return QDir(QStringLiteral("/sys/class/tty"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
        .size();
}

// One walk of the platform's own port list, whatever it finds.
bool WalkSysfs()
{
    std::optional<QList<platform::NativePort>> ports;
    return !platform::ReadNativePorts(ports);
}

void RealLookup(const char *what)
{
    const qsizetype found = SystemPorts().size();
    const std::optional<QString> port = COM_Number();
    const double qt = MedianMicroseconds([] { (void)EnumeratorPorts(); }, 21);
    const double sysfs = MedianMicroseconds([] { (void)WalkSysfs(); }, 21);
    const double lookup = MedianMicroseconds([] { (void)COM_Number(); }, 21);
    std::printf("  %s: %lld serial among %lld tty devices, %s\n", what,
                static_cast<long long>(found), static_cast<long long>(TtyDevices()),
                port ? qPrintable(QStringLiteral("the CH340 at ") + *port) : "no CH340");
    std::printf("    Qt's enumerator %8.2f ms   sysfs walk %6.2f ms   COM_Number %6.2f ms\n",
                qt / 1e3, sysfs / 1e3, lookup / 1e3);
}

void Seam()
{
    for (int count : {1, 32}) {
        PortList ports = Listed(count);
        const PortLister previous = SetPortLister([ports] { return ports; });
        const double us = MedianMicroseconds([] { (void)COM_Number(); }, 1001);
        SetPortLister(previous);
        std::printf("  COM_Number, %2d ports listed through the seam: %10.1f us\n", count, us);
    }
    RealLookup("this machine");
}

// The processes whose descriptors this user may inspect, and their descriptors.
std::pair<int, int> Inspectable()
{
    int processes = 0;
    int descriptors = 0;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir fds(proc.filePath(pid + QStringLiteral("/fd")));
        if (pid.toLongLong() <= 0 || !fds.isReadable())
            continue;
        ++processes;
        descriptors +=
            int(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    }
    return {processes, descriptors};
}

// How other processes hold descriptors for the busy check to search.
struct Layout {
    int count = 0;            // descriptors in all
    int perProcess = 0;       // at most in one process; 0: as many as the limit allows
    bool distinctShm = false; // each on a file of its own in /dev/shm, else a browser's mix
    bool otherUser = false;   // held by the user nobody, not by this one
};

// Opens the layout's descriptors in child processes, which hold them until
// they are killed. A browser's mix is a quarter each of a regular file,
// /dev/null, pipe ends and sockets.
std::vector<pid_t> HoldDescriptors(const Layout &layout, const QString &file)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int most = std::max(1, int(limit.rlim_max) - 64);
    const int each = layout.perProcess ? std::min(layout.perProcess, most) : most;
    std::vector<pid_t> holders;
    for (int left = layout.count, n = 0; left > 0; left -= each, ++n) {
        const pid_t child = fork();
        if (child != 0) {
            holders.push_back(child);
            continue;
        }
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        if (layout.otherUser && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(1);
        const int regular = open(QFile::encodeName(file).constData(), O_RDONLY);
        const int null = open("/dev/null", O_RDWR);
        for (int held = 0; held < std::min(left, each);) {
            if (layout.distinctShm) {
                char name[64];
                (void)std::snprintf(name, sizeof name, "/dev/shm/bench-busy-%d-%d-%d", getppid(), n,
                                    held);
                const int fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
                unlink(name);
                held += fd >= 0 ? 1 : left;
                continue;
            }
            int pair[2] = {-1, -1};
            switch (held % 4) {
            case 0:
                held += dup(regular) >= 0 ? 1 : left;
                break;
            case 1:
                held += dup(null) >= 0 ? 1 : left;
                break;
            case 2:
                held += pipe(pair) == 0 ? 2 : left;
                break;
            default:
                held += socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 ? 2 : left;
            }
        }
        pause();
        _exit(0);
    }
    QThread::msleep(500 + layout.count / 100); // time to open them all
    return holders;
}

void Busy(const Layout &layout)
{
    DeviceSimulator device;
    const QString port = device.portPath();
    QTemporaryFile file;
    file.open();
    if (layout.otherUser)
        fchmod(file.handle(), 0644);
    const std::vector<pid_t> holders = HoldDescriptors(layout, file.fileName());
    const auto [processes, descriptors] = Inspectable();
    struct stat node {};
    stat(QFile::encodeName(port).constData(), &node);
    const double scan =
        MedianMicroseconds([&node] { (void)platform::FindProcessUsingDevice(node.st_rdev); }, 21);
    const double all = MedianMicroseconds(
        [&port] {
            platform::SerialLine line;
            (void)line.OpenExclusively(port);
        },
        21);
    std::printf("  %d more descriptors%s%s%s\n", layout.count,
                layout.perProcess
                    ? qPrintable(QStringLiteral(", %1 a process").arg(layout.perProcess))
                    : "",
                layout.distinctShm ? ", each on a /dev/shm file of its own" : "",
                layout.otherUser ? ", held by another user" : "");
    std::printf("  processes searched: %d, their descriptors: %d\n", processes, descriptors);
    std::printf(
        "  search for another process with the port open: %10.1f us (%.2f us a descriptor)\n", scan,
        descriptors ? scan / descriptors : 0.0);
    std::printf("  open and close with every claim (lock files, search, open, settings, flock,\n"
                "  exclusive mode):                                  %10.1f us\n",
                all);
    for (pid_t holder : holders) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--present") == 0)
        RealLookup("ports present");
    else if (argc > 2 && std::strcmp(argv[1], "--walks") == 0) {
        for (int i = std::atoi(argv[2]); i > 0; --i)
            (void)WalkSysfs();
    } else if (argc > 1 && std::strcmp(argv[1], "--busy") == 0) {
        Layout layout;
        layout.count = argc > 2 ? std::atoi(argv[2]) : 0;
        for (int i = 3; i < argc; ++i) {
            if (std::strncmp(argv[i], "--per-process=", 14) == 0)
                layout.perProcess = std::atoi(argv[i] + 14);
            layout.distinctShm |= std::strcmp(argv[i], "--shm") == 0;
            layout.otherUser |= std::strcmp(argv[i], "--other-user") == 0;
        }
        Busy(layout);
    } else
        Seam();
    return 0;
}
