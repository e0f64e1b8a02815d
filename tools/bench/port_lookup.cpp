// SPDX-License-Identifier: MIT
// Times the port lookup.
//   bench-port-lookup            COM_Number() through the port-list seam with 1 and
//                                32 ports listed (the CH340 last, so the whole list
//                                is searched), then the lookup of this machine's ports
//   bench-port-lookup --present  the lookup of the ports the system presents (the
//                                bench runs it among simulated USB bridges)
//   bench-port-lookup --busy [N] the checks that the port is free, made before
//                                each opening: the search of every process's
//                                descriptors, and all of them together; with N,
//                                while this process holds N more descriptors (files,
//                                /dev/null, pipes and sockets, as a browser has them)
// A real lookup is timed three ways: Qt's enumerator, the program's sysfs walk,
// and COM_Number() as a press runs it (the walk and the match).
#include "device/ports.h"
#include "device_simulator.h"
#include "median.h"
#include "platform/platform.h"
#include "platform/port_linux.h"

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

void RealLookup(const char *what)
{
    const qsizetype found = SystemPorts().size();
    const std::optional<QString> port = COM_Number();
    const double qt = MedianMicroseconds([] { (void)EnumeratorPorts(); }, 21);
    const double sysfs = MedianMicroseconds([] { (void)platform::NativePorts(); }, 21);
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

// Opens `count` more descriptors, a quarter each of a regular file, /dev/null,
// pipe ends and sockets, as a browser holds them, in child processes (as many
// as the descriptor limit asks), which hold them until they are killed.
std::vector<pid_t> HoldDescriptors(int count, const QString &file)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int each = std::max(1, int(limit.rlim_max) - 64);
    std::vector<pid_t> holders;
    for (int left = count; left > 0; left -= each) {
        const pid_t child = fork();
        if (child != 0) {
            holders.push_back(child);
            continue;
        }
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        const int regular = open(QFile::encodeName(file).constData(), O_RDONLY);
        const int null = open("/dev/null", O_RDWR);
        for (int held = 0; held < std::min(left, each);) {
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
    QThread::msleep(500); // time to open them all
    return holders;
}

void Busy(int moreDescriptors)
{
    DeviceSimulator device;
    const QString port = device.portPath();
    QTemporaryFile file;
    file.open();
    const std::vector<pid_t> holders = HoldDescriptors(moreDescriptors, file.fileName());
    const auto [processes, descriptors] = Inspectable();
    const double scan = MedianMicroseconds([&port] { (void)platform::FindPortHolder(port); }, 51);
    const double all = MedianMicroseconds([&port] { (void)platform::ClaimPort(port); }, 51);
    std::printf("  processes searched: %d, their descriptors: %d\n", processes, descriptors);
    std::printf(
        "  search for another process with the port open: %10.1f us (%.2f us a descriptor)\n", scan,
        descriptors ? scan / descriptors : 0.0);
    std::printf("  all checks (lock files, search, open, flock):   %10.1f us\n", all);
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
    else if (argc > 1 && std::strcmp(argv[1], "--busy") == 0) {
        Busy(argc > 2 ? std::atoi(argv[2]) : 0);
    } else
        Seam();
    return 0;
}
