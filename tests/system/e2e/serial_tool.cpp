// SPDX-License-Identifier: MIT
// e2e-serial: what the end-to-end tests need from Qt's serial-port module, as a
// program of its own.
//
//   e2e-serial list        prints each port Qt finds: location|description|vid|pid
//   e2e-serial hold PORT   opens PORT the way the program does, prints "held",
//                          and keeps it open until its standard input closes
#include <QCoreApplication>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <cstdio>
#include <cstring>

namespace {

QString Hex(bool present, quint16 id)
{
    return present ? QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')) : QString();
}

int List()
{
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        std::printf("%s|%s|%s|%s\n", qPrintable(port.systemLocation()),
                    qPrintable(port.description()),
                    qPrintable(Hex(port.hasVendorIdentifier(), port.vendorIdentifier())),
                    qPrintable(Hex(port.hasProductIdentifier(), port.productIdentifier())));
    return 0;
}

int Hold(const char *name)
{
    QSerialPort port(QString::fromLocal8Bit(name));
    if (!port.open(QIODevice::ReadWrite)) {
        (void)std::fprintf(stderr, "e2e-serial: cannot open %s: %s\n", name,
                           qPrintable(port.errorString()));
        return 1;
    }
    (void)std::printf("held\n");
    (void)std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "list") == 0)
        return List();
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return Hold(argv[2]);
    (void)std::fputs("usage: e2e-serial list | e2e-serial hold PORT\n", stderr);
    return 2;
}
