// SPDX-License-Identifier: MIT
#include "device/device_error.h"
#include "device/exchange.h"
#include "device/replies.h"
#include "endless_line.h"
#include "fixture.h"

#include <QSerialPort>
#include <QTemporaryFile>
#include <QtTest>

// Real termios I/O through QSerialPort against the simulated device.
class ExchangeTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this first, then runs reply() once per row. The rows cover framing that is
    // trimmed, text that must survive, and the time limit.
    void reply_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << QByteArray("<Root>") << 0 << "<Root>";
        QTest::newRow("CR LF framing") << QByteArray("\r\nn042\r\n") << 0 << "n042";
        QTest::newRow("blanks and tabs") << QByteArray("  \t n042 \t ") << 0 << "n042";
        // These spaces take two or three bytes each in UTF-8, so they can go only if trimming
        // works on the decoded text, not on bytes.
        QTest::newRow("unicode spaces") << QByteArray("\u00a0\u3000n042\u2029") << 0 << "n042";
        QTest::newRow("inner blanks kept") << QByteArray(" a  b ") << 0 << "a  b";
        QTest::newRow("multi-byte text") << QByteArray("n\xc3\xa9\xf0\x9f\x98\x80z") << 0
                                         << QString::fromUtf8("n\xc3\xa9\xf0\x9f\x98\x80z");
        QTest::newRow("silence") << QByteArray() << 0 << "";
        // This row and the next stand on either side of the one-second limit: 900 ms is still a
        // reply, 1200 ms gives an empty text and no exception.
        QTest::newRow("after 0.9 s") << QByteArray("<Root>") << 900 << "<Root>";
        QTest::newRow("after 1.2 s") << QByteArray("<Root>") << 1200 << "";
    }
    void reply()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, delayMs);
        QFETCH(QString, expected);
        SimulatedPort port;
        port.device.setReply("<GO!!>", bytes, delayMs);
        const QString text = Exchange(port.path(), "<GO!!>");
        const QStringList faults = port.device.lineFaults();
        // Checked before the text: a device that hears nothing on a wrong line would otherwise
        // show up only as an empty reply, without the cause.
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
        QCOMPARE(text, expected);
        // Exactly one entry, so a command that was sent twice fails here even when the text is
        // right.
        QCOMPARE(port.device.log(), QList<QByteArray>{"<GO!!>"});
    }

    // The simulated device, like a real one, hears nothing on a line set
    // otherwise than 9600 baud, 8N1, no flow control, and says what differed.
    // Data bits and parity are seen as asked for, though a pty always carries
    // 8 bits without parity (line_framing.cpp).
    void device_hears_only_its_line_data()
    {
        // The setting column picks the case of the switch in the test below; value is the matching
        // QSerialPort enumerator as an int.
        QTest::addColumn<int>("setting");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("named");
        QTest::newRow("115200 baud") << 0 << int(QSerialPort::Baud115200) << "115200 baud";
        QTest::newRow("7 data bits") << 1 << int(QSerialPort::Data7) << "7 data bits";
        QTest::newRow("even parity") << 2 << int(QSerialPort::EvenParity) << "even parity";
        QTest::newRow("odd parity") << 2 << int(QSerialPort::OddParity) << "odd parity";
        QTest::newRow("2 stop bits") << 3 << int(QSerialPort::TwoStop) << "2 stop bits";
        QTest::newRow("RTS/CTS") << 4 << int(QSerialPort::HardwareControl) << "RTS/CTS";
        QTest::newRow("XON/XOFF") << 4 << int(QSerialPort::SoftwareControl) << "XON/XOFF";
    }
    void device_hears_only_its_line()
    {
        QFETCH(int, setting);
        QFETCH(int, value);
        QFETCH(QString, named);
        SimulatedPort port;
        port.device.setReply("<READ>", "n042");
        QSerialPort serial(port.path());
        QVERIFY(serial.open(QIODevice::ReadWrite));
        // QSerialPort starts at 9600 baud, 8N1, no flow control, so changing one setting on the
        // open port gives one difference and one fault.
        switch (setting) {
        case 0:
            serial.setBaudRate(value);
            break;
        case 1:
            serial.setDataBits(QSerialPort::DataBits(value));
            break;
        case 2:
            serial.setParity(QSerialPort::Parity(value));
            break;
        case 3:
            serial.setStopBits(QSerialPort::StopBits(value));
            break;
        case 4:
            serial.setFlowControl(QSerialPort::FlowControl(value));
            break;
        }
        serial.write("<READ>");
        QVERIFY(serial.waitForBytesWritten(10000)); // bounds a hang only
        (void)QTest::qWaitFor([&port] { return port.device.lineFaults().size() == 1; });
        // The result of the wait is dropped because this comparison also reports how many faults
        // there were.
        QCOMPARE(port.device.lineFaults().size(), 1);
        const QStringList faults = port.device.lineFaults();
        QVERIFY2(faults.first().contains(named), qPrintable(faults.first()));
        // A reply to <READ> is set, so silence here means that the command was not heard.
        QVERIFY(!serial.waitForReadyRead(300));
        QCOMPARE(port.device.log(), QList<QByteArray>{});
    }

    // Only what had arrived after the second counts; the rest is dropped when
    // the port is next opened, so it cannot pass for the next command's reply.
    void late_reply_is_not_taken_for_the_next_one()
    {
        SimulatedPort port;
        // The device has no answer to either command, so text from the second exchange could only
        // be the stale n042.
        port.device.setReply("<READ>", QByteArray());
        QCOMPARE(Exchange(port.path(), "<READ>"), QString());
        port.device.send("n042"); // the reply, once its second is over
        QCOMPARE(Exchange(port.path(), "<READ>"), QString());
    }

    // Nothing but the commands reaches the device: neither a reply that came
    // after its second nor a greeting sent as the port opens is echoed back
    // by the line's settings. The line starts as a freshly plugged-in bridge
    // has it: echo on.
    void only_commands_reach_the_device_data()
    {
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<int>("replyDelayMs");
        QTest::newRow("a reply after the second") << QByteArray() << 1200;
        QTest::newRow("a greeting as the port opens") << QByteArray("hello\r\n") << 0;
        QTest::newRow("both") << QByteArray("hello\r\n") << 1200;
    }
    void only_commands_reach_the_device()
    {
        QFETCH(QByteArray, greeting);
        QFETCH(int, replyDelayMs);
        // Built directly, not through SimulatedPort, to choose the line's starting state.
        // Exchange() is given the path, so no port list is needed.
        DeviceSimulator device(DeviceSimulator::LineAtStart::NewBridge);
        device.setGreeting(greeting);
        device.setReply("<READ>", "n042\r\n", replyDelayMs);
        // Repeated because bytes left over from one round could be echoed when the next one opens
        // the port.
        for (int i = 0; i < 3; ++i) {
            Exchange(device.portPath(), "<READ>");
            // With a delay of 1200 ms the exchange gives up after about a second, so the reply
            // lands some 200 ms into this wait, before the next command.
            QTest::qWait(400); // a late reply arrives meanwhile
        }
        // Compares the raw bytes, so even a single echoed character between the commands fails.
        QCOMPARE(device.bytesReceived(), QByteArray("<READ><READ><READ>"));
        QCOMPARE(device.lineFaults(), QStringList());
    }

    // The second exchange succeeds only if the exception left the port closed and the bad bytes
    // are gone.
    void invalid_utf8_fails_and_port_reopens()
    {
        SimulatedPort port;
        // The 2 is added separately because a hex escape takes every hex digit that follows:
        // "\xff2" would be one escape.
        port.device.setReply("<READ>", QByteArray("n0\xff") + '2');
        CapturedStderr quiet;
        QVERIFY_THROWS_EXCEPTION(DeviceError, Exchange(port.path(), "<READ>"));
        port.device.setReply("<READ>", "n042");
        QCOMPARE(Exchange(port.path(), "<READ>"), QStringLiteral("n042"));
    }

    // The invalid rows each break a different rule of UTF-8, so a decoder that checks only some of
    // them fails by name.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("n042") << true;
        // No bytes are a valid, empty text, distinct from the nullopt of a failed decoding.
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("4-byte emoji") << QByteArray("\xf0\x9f\x98\x80") << true;
        QTest::newRow("0xFF first") << QByteArray("\xffn042") << false;
        QTest::newRow("0xFF last") << QByteArray("n042\xff") << false;
        QTest::newRow("lone continuation") << QByteArray("n\x80") + "42" << false;
        QTest::newRow("truncated at end") << QByteArray("n04\xe2\x82") << false;
        QTest::newRow("truncated inside") << QByteArray("n\xe2\x82") + "42" << false;
        // Both overlong rows carry the value 0x2F, a slash, in more bytes than the one it needs.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("overlong 3-byte") << QByteArray("\xe0\x80\xaf") << false;
        // These bytes would give U+D800, and those of the next row U+110000, one past the last
        // code point.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
    }
    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        const std::optional<QString> text = DecodeUtf8(bytes);
        QCOMPARE(text.has_value(), valid);
        // Encoding the text again must give the same bytes, which shows that nothing was dropped
        // or replaced.
        if (valid)
            QCOMPARE(text->toUtf8(), bytes);
    }

    void busy_port_fails_then_opens_when_freed()
    {
        SimulatedPort port;
        port.device.setReply("<GO!!>", "<Root>");
        // Held by pointer so that the port can be released in the middle of the test.
        auto holder = std::make_unique<QSerialPort>(port.path());
        QVERIFY(holder->open(QIODevice::ReadWrite));
        try {
            Exchange(port.path(), "<GO!!>");
            QFAIL("a held port opened");
        } catch (const DeviceError &e) {
            const QString what = QString::fromUtf8(e.what());
            QVERIFY2(what.contains(port.path()) && what.contains(QLatin1String("busy")),
                     qPrintable(what));
        }
        // Destroying the QSerialPort closes it, so the same path must now open.
        holder.reset();
        QCOMPARE(Exchange(port.path(), "<GO!!>"), QStringLiteral("<Root>"));
        // One entry for two calls: the refused one sent nothing.
        QVERIFY(port.device.log() == QList<QByteArray>{"<GO!!>"});
    }

    // The diagnostic must name the path that was asked for.
    void missing_port_fails()
    {
        try {
            Exchange(QStringLiteral("/dev/ttyNoSuchPort"), "<GO!!>");
            QFAIL("a missing port opened");
        } catch (const DeviceError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("/dev/ttyNoSuchPort")),
                     e.what());
        }
    }

    // A file that is no serial line: Qt alone knows why it cannot be a port, and
    // the diagnostic gives that cause once, not again in parentheses.
    void qt_only_cause_is_given_once()
    {
        QTemporaryFile notALine;
        // A QTemporaryFile has no file name until it is opened.
        QVERIFY(notALine.open());
        try {
            Exchange(notALine.fileName(), "<GO!!>");
            QFAIL("a plain file opened as a serial port");
        } catch (const DeviceError &e) {
            const QString what = QString::fromUtf8(e.what());
            const QString prefix = QStringLiteral("cannot open %1: ").arg(notALine.fileName());
            QVERIFY2(what.startsWith(prefix), qPrintable(what));
            // What follows the prefix is the cause alone, so a parenthesis in the file's own path
            // cannot fail the check.
            const QString cause = what.mid(prefix.size());
            QVERIFY2(!cause.isEmpty() && !cause.contains(u'('), qPrintable(what));
        }
    }

    // A device that never stops is refused, not taken at its first 64 KiB.
    void endless_reply_is_refused()
    {
        SimulatedPort port;
        // Declared after the port, whose device node must exist for the constructor's stat(), and
        // so destroyed before it.
        const EndlessLine endless(port.path());
        // False if the path is no character device; reads would then not be endless and the test
        // would prove nothing.
        QVERIFY(endless.ok);
        try {
            const QString reply = Exchange(port.path(), "<READ>");
            QFAIL(qPrintable(QStringLiteral("taken as a reply of %1 bytes").arg(reply.size())));
        } catch (const DeviceError &e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("longer than 64 KiB")),
                     e.what());
        }
    }

    void no_port_sends_nothing()
    {
        // With no port the call must throw, since an empty text would look like a device that
        // stayed silent.
        QVERIFY_THROWS_EXCEPTION(DeviceError, Exchange(std::nullopt, "<READ>"));
    }
};

// Provides a QCoreApplication, so the event loop behind the waits runs without a display.
QTEST_GUILESS_MAIN(ExchangeTest)
#include "test_exchange.moc"
