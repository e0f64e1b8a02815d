// SPDX-License-Identifier: MIT
// Times the port lookup.
//   bench-port-lookup            COM_Number() through the port-list seam with 1 and
//                                32 ports listed (the CH340 last, so the whole list
//                                is searched), then the lookup of this machine's ports
//   bench-port-lookup --present  the lookup of the ports the system presents (the
//                                bench runs it among simulated USB bridges)
//   bench-port-lookup --busy     the checks that the port is free, made before
//                                each opening: the search of every process's
//                                descriptors, and all of them together
// A real lookup is timed three ways: Qt's enumerator, the program's sysfs walk,
// and COM_Number() as a press runs it (the walk and the match).
#include "median.h"
#include "device/ports.h"
#include "platform/port_linux.h"
#include "platform/platform.h"
#include "device_simulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

double MedianMicroseconds(const std::function<void()> &run, int repeats)
{
    std::vector<double> us;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        us.push_back(timer.nsecsElapsed() / 1e3);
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
        const PortList ports = Listed(count);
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
        descriptors += int(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    }
    return {processes, descriptors};
}

void Busy()
{
    DeviceSimulator device;
    const QString port = device.portPath();
    const auto [processes, descriptors] = Inspectable();
    const double scan = MedianMicroseconds([&port] { (void)platform::FindPortHolder(port); }, 51);
    const double all = MedianMicroseconds([&port] { (void)platform::ClaimPort(port); }, 51);
    std::printf("  processes searched: %d, their descriptors: %d\n", processes, descriptors);
    std::printf("  search for another process with the port open: %10.1f us (%.2f us a descriptor)\n",
                scan, descriptors ? scan / descriptors : 0.0);
    std::printf("  all checks (lock files, search, open, flock):   %10.1f us\n", all);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--present") == 0)
        RealLookup("ports present");
    else if (argc > 1 && std::strcmp(argv[1], "--busy") == 0)
        Busy();
    else
        Seam();
    return 0;
}
