// SPDX-License-Identifier: MIT
// com-devsim: the simulated device as a process of its own, for tests of the
// built program. Prints the port's path on its first line, then serves until
// SIGTERM or SIGINT.
//
//   com-devsim [--reply COMMAND TEXT [DELAY_MS]]... [--log FILE]
//
// TEXT takes C escapes (\r \n \t \\ \xHH), so any bytes can be sent. Each command
// received is appended to FILE, one per line, as it arrives. A command sent
// with other line settings than the device's is named on standard error.

#include "device_simulator.h"

#include <QFile>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

QByteArray Unescape(const char *text)
{
    QByteArray out;
    for (const char *p = text; *p; ++p) {
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            const QByteArray hex(p + 1, qsizetype(qstrnlen(p + 1, 2)));
            out += char(hex.toInt(nullptr, 16));
            p += hex.size();
            break;
        }
        default:
            out += *p;
        }
    }
    return out;
}

int Usage()
{
    (void)std::fputs("usage: com-devsim [--reply COMMAND TEXT [DELAY_MS]]... [--log FILE]\n",
                     stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    DeviceSimulator device;
    QString logPath;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--reply" && i + 2 < argc) {
            const QByteArray command = argv[++i];
            const QByteArray reply = Unescape(argv[++i]);
            int delay = 0;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                delay = std::atoi(argv[++i]);
            device.setReply(command, reply, delay);
        } else if (arg == "--log" && i + 1 < argc) {
            logPath = QString::fromLocal8Bit(argv[++i]);
        } else {
            return Usage();
        }
    }

    for (int signal : {SIGTERM, SIGINT})
        if (std::signal(signal, [](int) { stopRequested = 1; }) == SIG_ERR)
            return 1;
    (void)std::printf("%s\n", qPrintable(device.portPath()));
    (void)std::fflush(stdout);

    QFile log(logPath);
    if (!logPath.isEmpty() && !log.open(QIODevice::Append | QIODevice::Unbuffered)) {
        (void)std::fprintf(stderr, "com-devsim: cannot write %s\n", qPrintable(logPath));
        return 1;
    }
    qsizetype logged = 0;
    qsizetype faultsShown = 0;
    while (!stopRequested) {
        usleep(10000);
        const QList<QByteArray> received = device.log();
        for (; logged < received.size(); ++logged)
            if (log.isOpen())
                log.write(received[logged] + '\n');
        const QStringList faults = device.lineFaults();
        for (; faultsShown < faults.size(); ++faultsShown)
            (void)std::fprintf(stderr, "com-devsim: %s\n", qPrintable(faults[faultsShown]));
    }
    return 0;
}
