// SPDX-License-Identifier: MIT
#include "device/ports.h"
#include "listed_ports.h"

#include <QtTest>

// QtTest stores table cells as QVariant, so the types used as columns here need to be known to the
// meta-type system.
Q_DECLARE_METATYPE(Platform)
Q_DECLARE_METATYPE(PortEntry)
using OptId = std::optional<quint16>;
Q_DECLARE_METATYPE(OptId)

class PortsTest : public QObject {
    Q_OBJECT
private slots:
    // Rows for description(): on Linux and macOS the CH340's vendor and product ids replace the
    // system's text with a fixed name plus the port name. In the other rows the system's text
    // comes back unchanged.
    void description_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<OptId>("vendor");
        QTest::addColumn<OptId>("product");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        const QString ch340 = QStringLiteral("USB-SERIAL CH340 (ttyUSB0)");
        QTest::newRow("linux ch340 7523")
            << Platform::Linux << OptId(0x1a86) << OptId(0x7523) << "USB Serial" << ch340;
        QTest::newRow("linux ch340 7522")
            << Platform::Linux << OptId(0x1a86) << OptId(0x7522) << "USB2.0-Serial" << ch340;
        QTest::newRow("macos ch340")
            << Platform::MacOS << OptId(0x1a86) << OptId(0x7523) << "USB Serial" << ch340;
        // The driver's own text already holds the name that COM_Number() looks for, so it stays as
        // it is, with no port name added.
        QTest::newRow("windows keeps driver text")
            << Platform::Windows << OptId(0x1a86) << OptId(0x7523) << "USB-SERIAL CH340"
            << "USB-SERIAL CH340";
        QTest::newRow("other qinheng product")
            << Platform::Linux << OptId(0x1a86) << OptId(0x55d4) << "USB Single Serial"
            << "USB Single Serial";
        // The product id alone is not enough: 0x7523 under another vendor keeps the system's text.
        QTest::newRow("other vendor, CH340's product id")
            << Platform::Linux << OptId(0x067b) << OptId(0x7523) << "USB Serial"
            << "USB Serial";
        QTest::newRow("ftdi") << Platform::Linux << OptId(0x0403) << OptId(0x6001)
                              << "FT232R USB UART"
                              << "FT232R USB UART";
        QTest::newRow("no usb ids") << Platform::Linux << OptId() << OptId() << ""
                                    << "";
        // An absent id counts as no match, even when the vendor is the right one.
        QTest::newRow("vendor without product")
            << Platform::Linux << OptId(0x1a86) << OptId() << "USB Serial"
            << "USB Serial";
    }
    void description()
    {
        QFETCH(Platform, platform);
        QFETCH(OptId, vendor);
        QFETCH(OptId, product);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        QCOMPARE(PortDescription(platform, vendor, product, system, QStringLiteral("ttyUSB0")),
                 expected);
    }

    void lookup_data()
    {
        QTest::addColumn<PortList>("ports");
        QTest::addColumn<QString>("expected"); // empty: no device port
        QTest::newRow("empty list") << PortList{} << "";
        // List order decides, not the port name: ttyUSB1 stands before ttyUSB0 and is taken.
        QTest::newRow("first match wins")
            << PortList{{"/dev/ttyS0", "ttyS0"},
                        {"/dev/ttyUSB1", "USB-SERIAL CH340 (ttyUSB1)"},
                        {"/dev/ttyUSB0", "USB-SERIAL CH340 (ttyUSB0)"}}
            << "/dev/ttyUSB1";
        QTest::newRow("exact text") << PortList{{"COM3", "USB-SERIAL CH340"}} << "COM3";
        // The name may stand anywhere in the description, as macOS and Linux texts carry the port
        // name after it.
        QTest::newRow("text inside longer text")
            << PortList{{"COM4", "Bridge USB-SERIAL CH340 (COM4) rev 2"}} << "COM4";
        // The search respects letter case, so neither spelling is found.
        QTest::newRow("other letter case")
            << PortList{{"COM5", "usb-serial ch340"}, {"COM6", "USB-Serial CH340"}} << "";
        QTest::newRow("none matches")
            << PortList{{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "FT232R USB UART"}} << "";
    }
    void lookup()
    {
        QFETCH(PortList, ports);
        QFETCH(QString, expected);
        // Replaces the system's port list until the end of the scope, so the result does not
        // depend on the machine running the test. It must be in place before COM_Number() is
        // called.
        const ListedPorts listed(ports);
        QCOMPARE(COM_Number().value_or(QString()), expected);
    }
};

QTEST_GUILESS_MAIN(PortsTest)
#include "test_ports.moc"
