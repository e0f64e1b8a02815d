// SPDX-License-Identifier: MIT
#include "device/device_error.h"
#include "device/exchange.h"

#include <QtTest>

// How Windows' own answers to opening a COM port read.
class WindowsOpenTest : public QObject {
    Q_OBJECT
private slots:
    // Relies on the machine having no COM99. Exchange() must report the failed open by throwing
    // DeviceError; returning normally reaches QFAIL.
    void missing_port_reads_as_unplugged()
    {
        try {
            Exchange(QStringLiteral("COM99"), "<GO!!>");
            QFAIL("a missing port opened");
        } catch (const DeviceError &e) {
            const QString what = QString::fromUtf8(e.what());
            // Only the start is compared, so more text may follow; a failure prints the whole
            // message.
            QVERIFY2(what.startsWith(QLatin1String("cannot open COM99: no such port (unplugged?)")),
                     e.what());
        }
    }
};

QTEST_GUILESS_MAIN(WindowsOpenTest)
#include "test_windows_open.moc"
