// SPDX-License-Identifier: MIT
#include "device/commands.h"
#include "device/run_guarded.h"
#include "fixture.h"
#include "recorded_status.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

// The three device commands, each run the way a button runs it, against the
// simulated device; the outcome is what they last showed on the status line.
class CommandsTest : public QObject {
    Q_OBJECT
private:
    // Stands for the untouched status line: no window is built here, so Status() returns this
    // text, the one BuildWindow() puts on its label, when a command has shown nothing.
    static constexpr auto Initial = "Connect a device";

    // Holds a value only between init() and cleanup(); Status() dereferences it unchecked, so call
    // that only from within a test.
    std::optional<RecordedStatus> status;

    // Gives the last message only: whatever a command shows on its way to the outcome does not
    // count.
    QString Status() const
    {
        return status->shown.isEmpty() ? QString::fromLatin1(Initial) : status->shown.last();
    }

private slots:
    // Qt Test calls init() before each data row as well as each plain test, and cleanup() after it
    // even when it failed, so one row's messages cannot pass for the next one's.
    void init() { status.emplace(); }
    void cleanup() { status.reset(); }

    // The rows pin the match: the word may stand anywhere in the reply and only its first letter
    // may vary in case, so "chroot" connects while "<ROOT>" and "rOOT" do not.
    void probe_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("connected");
        QTest::newRow("Root in brackets") << QByteArray("<Root>") << 0 << true;
        QTest::newRow("root inside a word") << QByteArray("chroot jail ok\r\n") << 0 << true;
        QTest::newRow("Root after other text") << QByteArray("hello <Root>") << 0 << true;
        QTest::newRow("ROOT in capitals") << QByteArray("<ROOT>") << 0 << false;
        QTest::newRow("rOOT") << QByteArray("rOOT") << 0 << false;
        QTest::newRow("silence") << QByteArray() << 0 << false;
        // The right answer, but 1.5 s after the request: detection must have given up by then.
        QTest::newRow("too late") << QByteArray("<Root>") << 1500 << false;
    }
    void probe()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, delayMs);
        QFETCH(bool, connected);
        SimulatedPort port;
        port.device.setReply("<GO!!>", reply, delayMs);
        DetectDevice();
        // Compared exactly, including the blank before the line break in "Connected! ".
        QCOMPARE(Status(), connected ? QStringLiteral("Connected! \n") + port.path()
                                     : QStringLiteral("No device detected!!!"));
        // One request whatever the reply: a retry after silence would add a second entry and fail
        // here.
        QCOMPARE(port.device.log(), QList<QByteArray>{"<GO!!>"});
    }

    void detect_without_any_port()
    {
        const ListedPorts none({});
        DetectDevice();
        // Ends in dots where there is no port at all; a port whose device does not answer as
        // expected gives the same words with "!!!", so the two outcomes must not be merged.
        QCOMPARE(Status(), QStringLiteral("No device detected..."));
    }

    // Ports exist but none is a CH340: nothing is sent, nothing shown, and the
    // diagnostic says why.
    void detect_with_only_other_ports()
    {
        SimulatedPort port(QStringLiteral("FT232R USB UART"));
        CapturedStderr err;
        // Goes through RunGuarded() because the diagnostic checked below begins with the action
        // name passed here.
        RunGuarded("Detect Device", DetectDevice);
        QCOMPARE(Status(), QString::fromLatin1(Initial));
        QVERIFY(port.device.log().isEmpty());
        QVERIFY2(err.text().startsWith(QLatin1String("Detect Device: no CH340 port found")),
                 qPrintable(err.text()));
    }

    // The diagnostic names every port it saw, as one line the operator can
    // trust: names and descriptions quoted, control characters escaped, a long
    // description cut short and a long list cut after eight ports.
    void no_ch340_names_the_ports_data()
    {
        QTest::addColumn<PortList>("ports");
        QTest::addColumn<QString>("named"); // after "...serial port(s): "
        QTest::newRow("another bridge")
            << PortList{{"COM3", "USB Serial Port"}} << "\"COM3\": \"USB Serial Port\"";
        QTest::newRow("two, in the system's order")
            << PortList{{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "FT232R USB UART"}}
            << "\"/dev/ttyS0\": \"ttyS0\", \"/dev/ttyUSB0\": \"FT232R USB UART\"";
        QTest::newRow("no description") << PortList{{"COM1", ""}} << "\"COM1\": \"\"";
        // The description holds a real line break, tab, quotes and a backslash. Control characters
        // come out as a backslash, "x" and two hex digits (0a, 09), while a quote or backslash
        // just gains a backslash before it.
        QTest::newRow("line break, tab and quotes escaped")
            << PortList{{"COM4", "Evil\nport\t\"x\" \\"}}
            << "\"COM4\": \"Evil\\x0aport\\x09\\\"x\\\" \\\\\"";
        // Of 80 characters 60 are kept, and the dots stand outside the closing quote, so they
        // cannot be taken for part of the description.
        QTest::newRow("long description cut")
            << PortList{{"COM7", QString(80, u'a')}}
            << QStringLiteral("\"COM7\": \"%1\"...").arg(QString(60, u'a'));
        // Serves both sides of the limit: all ten ports give eight names and ", and 2 more" (10 -
        // 8), while the first eight alone give the same names with nothing after them.
        PortList ten;
        QStringList eight;
        for (int i = 1; i <= 10; ++i) {
            ten.append({QStringLiteral("COM%1").arg(i), QStringLiteral("Communications Port")});
            if (i <= 8)
                eight << QStringLiteral("\"COM%1\": \"Communications Port\"").arg(i);
        }
        QTest::newRow("ten ports, eight named") << ten << eight.join(", ") + ", and 2 more";
        QTest::newRow("eight ports, all named") << ten.first(8) << eight.join(", ");
    }
    void no_ch340_names_the_ports()
    {
        QFETCH(PortList, ports);
        QFETCH(QString, named);
        const ListedPorts listed(ports);
        CapturedStderr err;
        RunGuarded("Detect Device", DetectDevice);
        // The count is filled in before the names: were the names put in first, a "%2"-like
        // sequence in one could be taken for a marker by the next arg(). The whole output is
        // compared, so any further line fails.
        QCOMPARE(err.text(), QStringLiteral("Detect Device: no CH340 port found among %1 serial "
                                            "port(s): %2\n")
                                 .arg(ports.size())
                                 .arg(named));
        QCOMPARE(Status(), QString::fromLatin1(Initial));
    }

    void only_the_first_of_two_devices_is_probed()
    {
        DeviceSimulator first, second;
        // Only the second device gets a reply, so a command that went on to it after the first
        // one's silence would show "Connected!".
        second.setReply("<GO!!>", "<Root>");
        const ListedPorts two({{first.portPath(), "USB-SERIAL CH340 (ttyUSB0)"},
                               {second.portPath(), "USB-SERIAL CH340 (ttyUSB1)"}});
        DetectDevice();
        QCOMPARE(Status(), QStringLiteral("No device detected!!!"));
        QCOMPARE(first.log(), QList<QByteArray>{"<GO!!>"});
        QVERIFY(second.log().isEmpty());
    }

    // A value is the three characters after the first "n": "xyzn1234" gives "123", and "Done n123"
    // gives "e n" because the "n" of "Done" comes first. A reply without "n" shows "Read Error!";
    // one with too little after it leaves the status alone and writes a diagnostic.
    void read_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected"); // null: the read fails, status unchanged
        QTest::newRow("n042") << QByteArray("n042") << "042";
        QTest::newRow("first three after n") << QByteArray("xyzn1234") << "123";
        QTest::newRow("n inside a word") << QByteArray("Done n123") << "e n";
        QTest::newRow("value keeps its blanks") << QByteArray("n 1 2\r\n") << " 1 ";
        QTest::newRow("markup stays text") << QByteArray("n<b>") << "<b>";
        // The emoji is four bytes in UTF-8 and two units in a QString, yet counts as one
        // character, so "a" and "b" both belong to the value. "ab" is a separate literal because
        // the \x80 escape would otherwise swallow both letters as hex digits.
        QTest::newRow("characters, not bytes") << QByteArray("n\xf0\x9f\x98\x80") + "ab"
                                               << QString::fromUtf8("\xf0\x9f\x98\x80") + "ab";
        QTest::newRow("capital N") << QByteArray("N123") << "Read Error!";
        QTest::newRow("silence") << QByteArray() << "Read Error!";
        QTest::newRow("one character after n") << QByteArray("xn1") << QString();
        QTest::newRow("two characters after n") << QByteArray("xn12") << QString();
        QTest::newRow("n last") << QByteArray("abcn") << QString();
        // The '2' is appended separately since "\xff2" would be read as one hex escape. Enough
        // follows the "n" here; it is the byte ff, never valid in UTF-8, that makes the read fail.
        QTest::newRow("not UTF-8") << QByteArray("n0\xff") + '2' << QString();
    }
    void read()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        SimulatedPort port;
        port.device.setReply("<READ>", reply);
        CapturedStderr err;
        RunGuarded("Read", [] { Read_Data(COM_Number()); });
        QCOMPARE(port.device.log(), QList<QByteArray>{"<READ>"});
        // Tests for null, not empty: QString() in a row marks a read that must fail.
        if (expected.isNull()) {
            QCOMPARE(Status(), QString::fromLatin1(Initial));
            // Checks only the action, the port and that it is a single line; the exact wording is
            // compared in read_failure_shows_the_reply().
            QVERIFY2(err.text().startsWith(QLatin1String("Read: ")) &&
                         err.text().contains(port.path()) && err.text().count(u'\n') == 1,
                     qPrintable(err.text()));
        } else {
            QCOMPARE(Status(), expected);
            // A successful read writes no diagnostic; QString treats null and empty as equal in
            // this comparison.
            QCOMPARE(err.text(), QString());
        }
    }

    // What a failed read writes: the reply (or its first bytes) as the device
    // sent it, on one line, escaped, cut short.
    void read_failure_shows_the_reply_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("cause"); // after "Read: ", %1 the port
        // Keeps its %1 until the test fills it in, as the simulated port's path is not known while
        // the rows are built.
        const QString shortReply = QStringLiteral(
            "the read reply from %1 has fewer than three characters after its first \"n\": ");
        QTest::newRow("CR LF inside")
            << QByteArray("a\r\nbn1") << shortReply + QStringLiteral("\"a\\x0d\\x0abn1\"");
        // Only the ESC and BEL bytes are escaped. The printable rest stays, which is enough to
        // keep a terminal from acting on the sequences.
        QTest::newRow("an escape sequence")
            << QByteArray("\x1b[2J\x1b]2;x\x07n1")
            << shortReply + QStringLiteral("\"\\x1b[2J\\x1b]2;x\\x07n1\"");
        // The bytes ef bb bf decode to U+FEFF, which must show up in the diagnostic rather than be
        // dropped by the decoding.
        QTest::newRow("a leading byte-order mark")
            << QByteArray("\xef\xbb\xbfn1") << shortReply + QStringLiteral("\"\\ufeffn1\"");
        // Characters that break or reorder a terminal's line, escaped; one
        // outside the 16-bit range shown whole.
        QTest::newRow("line and paragraph separators")
            << QByteArray("a\xe2\x80\xa8"
                          "b\xe2\x80\xa9n1")
            << shortReply + QStringLiteral("\"a\\u2028b\\u2029n1\"");
        QTest::newRow("a C1 control (NEL)")
            << QByteArray("a\xc2\x85n1") << shortReply + QStringLiteral("\"a\\x85n1\"");
        QTest::newRow("a right-to-left override")
            << QByteArray("\xe2\x80\xaen1") << shortReply + QStringLiteral("\"\\u202en1\"");
        QTest::newRow("an emoji kept whole")
            << QByteArray("\xf0\x9f\x98\x80n1")
            << shortReply + QStringLiteral("\"") + QString::fromUtf8("\xf0\x9f\x98\x80") +
                   QStringLiteral("n1\"");
        // The reply is four characters, a quote, a backslash, "n" and "1"; there is no line break
        // in it.
        QTest::newRow("quotes and backslashes")
            << QByteArray("\"\\n1") << shortReply + QStringLiteral("\"\\\"\\\\n1\"");
        // 58 + 2 = 60 characters, exactly the limit, so no dots follow; the next row has 59 + 2 =
        // 61 and loses its "1".
        QTest::newRow("60 characters shown, no more")
            << QByteArray(58, 'a') + "n1"
            << shortReply + QLatin1Char('"') + QString(58, u'a') + QStringLiteral("n1\"");
        QTest::newRow("61 characters: cut at 60")
            << QByteArray(59, 'a') + "n1"
            << shortReply + QLatin1Char('"') + QString(59, u'a') + QStringLiteral("n\"...");
        // The limit counts QString's 16-bit units: the emoji fills the 60th and 61st, so cutting
        // at 60 would leave half of it, and the text stops after the 59 letters instead.
        QTest::newRow("61 characters, an emoji across the cut: cut before it")
            << QByteArray(59, 'a') + "\xf0\x9f\x98\x80n1"
            << shortReply + QLatin1Char('"') + QString(59, u'a') + QStringLiteral("\"...");
        // 4 + 12 = 16 bytes, all listed; the row after it has 17 and ends in dots. The size stated
        // is that of the whole reply, not of the part shown.
        QTest::newRow("not UTF-8, 16 bytes shown")
            << QByteArray("n0\xff") + '2' + QByteArray(12, 'z')
            << QStringLiteral(
                   "the reply from %1 is not valid UTF-8 (16 bytes: 6e 30 ff 32 7a 7a 7a "
                   "7a 7a 7a 7a 7a 7a 7a 7a 7a)");
        QTest::newRow("not UTF-8, 17 bytes: the first 16 shown")
            << QByteArray("n0\xff") + '2' + QByteArray(13, 'z')
            << QStringLiteral(
                   "the reply from %1 is not valid UTF-8 (17 bytes: 6e 30 ff 32 7a 7a 7a "
                   "7a 7a 7a 7a 7a 7a 7a 7a 7a ...)");
    }
    void read_failure_shows_the_reply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, cause);
        SimulatedPort port;
        port.device.setReply("<READ>", reply);
        CapturedStderr err;
        RunGuarded("Read", [] { Read_Data(COM_Number()); });
        QCOMPARE(err.text(), QStringLiteral("Read: ") + cause.arg(port.path()) + u'\n');
        QCOMPARE(Status(), QString::fromLatin1(Initial));
    }

    // A port's name comes from outside (a link, a udev rule): each line that
    // names the port, or the lock file named after it, shows the name escaped.
    void diagnostics_escape_the_port_name_data()
    {
        // Two values are not replies but choose the set-up in the test: "unplug" and "lock dir"
        // are never given to the simulator.
        QTest::addColumn<QByteArray>("reply"); // "unplug": the cable pulled; "lock dir": no reply
        QTest::addColumn<QString>("cause");    // %1 the port's name, %2 its lock file, escaped
        QTest::newRow("short read")
            << QByteArray("n1") << "from %1 has fewer than three characters";
        QTest::newRow("not UTF-8") << QByteArray("\xff") << "from %1 is not valid UTF-8";
        QTest::newRow("lost") << QByteArray("unplug") << "lost %1 during the exchange (unplugged?)";
        QTest::newRow("a directory at the lock path")
            << QByteArray("lock dir")
            << "the lock file %2 is a directory; remove it (sudo rm -r %2)";
    }
    void diagnostics_escape_the_port_name()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, cause);
        DeviceSimulator device;
        QTemporaryDir dir;
        // The link leads to the simulated port, so the command can open a working device under a
        // name that contains an ESC character.
        const QString link = dir.filePath(QStringLiteral("tty\x1b[2J"));
        QVERIFY(QFile::link(device.portPath(), link));
        const ListedPorts listed({{link, "USB-SERIAL CH340 (ttyUSB0)"}});
        // The lock file is named after the full path with "_" for each "/": /tmp/x/tty gives
        // LCK.._tmp_x_tty. The ESC stays raw in this name, since a directory is really made under
        // it; QString(link) is a copy because replace() edits in place.
        const QString lockName = QStringLiteral("LCK..") + QString(link).replace(u'/', u'_');
        QDir locks(QStringLiteral("/var/lock"));
        // Set up before the directory is made, so that it also runs when a check or QSKIP leaves
        // the function early. In the other rows it does no harm: rmdir() removes nothing but an
        // empty directory.
        const auto removeLock = qScopeGuard([&] { locks.rmdir(lockName); });
        if (reply == "unplug") {
            device.setUnplugOn("<READ>", 0);
        } else if (reply == "lock dir") {
            // Being unable to create the directory says nothing about the command, so the row is
            // skipped rather than failed.
            if (!locks.mkdir(lockName))
                QSKIP("/var/lock is not writable for this user");
        } else {
            device.setReply("<READ>", reply);
        }
        CapturedStderr err;
        RunGuarded("Read", [] { Read_Data(COM_Number()); });
        const QString escaped = QString(link).replace(u'\x1b', QLatin1String("\\x1b"));
        const QString lockPath = QStringLiteral("/var/lock/") +
                                 QString(lockName).replace(u'\x1b', QLatin1String("\\x1b"));
        // Uses replace() instead of arg(), which fills the lowest-numbered marker present: in the
        // lock row, which has only %2, it would put the port's name where the lock file belongs.
        // The second condition rejects a raw ESC anywhere in the output, not just in the name.
        QVERIFY2(err.text().contains(QString(cause)
                                         .replace(QLatin1String("%1"), escaped)
                                         .replace(QLatin1String("%2"), lockPath)) &&
                     !err.text().contains(u'\x1b'),
                 qPrintable(err.text()));
    }

    // The reply must be exactly four "<Root>" words, with a trailing CR LF allowed; one word more
    // or fewer, another case or a blank between them is an error.
    void erase_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("expected");
        const QString done = QStringLiteral("Erase Completed!");
        const QString error = QStringLiteral("Erase Error!");
        QTest::newRow("exact") << QByteArray("<Root><Root><Root><Root>") << done;
        QTest::newRow("CR LF after") << QByteArray("<Root><Root><Root><Root>\r\n") << done;
        QTest::newRow("three words") << QByteArray("<Root><Root><Root>") << error;
        QTest::newRow("five words") << QByteArray("<Root><Root><Root><Root><Root>") << error;
        QTest::newRow("lower case") << QByteArray("<root><root><root><root>") << error;
        QTest::newRow("blank between") << QByteArray("<Root><Root> <Root><Root>") << error;
        // A byte-order mark is a character of the reply like any other.
        QTest::newRow("leading byte-order mark")
            << QByteArray("\xef\xbb\xbf<Root><Root><Root><Root>") << error;
        QTest::newRow("silence") << QByteArray() << error;
    }
    void erase()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, expected);
        SimulatedPort port;
        port.device.setReply("<ERAS>", reply);
        Erase(COM_Number());
        QCOMPARE(Status(), expected);
        // Erasing is requested once, even when the reply is wrong or missing.
        QCOMPARE(port.device.log(), QList<QByteArray>{"<ERAS>"});
    }

    void read_and_erase_without_a_device_port()
    {
        SimulatedPort other(QStringLiteral("ttyS0"));
        for (const char *action : {"Read", "Erase"}) {
            // Made anew for each action, so that Erase's output is compared without Read's line
            // before it.
            CapturedStderr err;
            RunGuarded(action, [action] {
                qstrcmp(action, "Read") == 0 ? Read_Data(COM_Number()) : Erase(COM_Number());
            });
            // Unlike detection, these two do not list the ports they saw.
            QCOMPARE(err.text(), QString::fromLatin1(action) + ": no CH340 port found\n");
        }
        QVERIFY(other.device.log().isEmpty());
        QCOMPARE(Status(), QString::fromLatin1(Initial));
    }

    void detect_again_probes_again()
    {
        SimulatedPort port;
        port.device.setReply("<GO!!>", "<Root>");
        DetectDevice();
        // The device falls silent after a successful probe: the second detection must ask it again
        // and replace "Connected!", not rely on the earlier result.
        port.device.setReply("<GO!!>", QByteArray());
        DetectDevice();
        QCOMPARE(Status(), QStringLiteral("No device detected!!!"));
        QCOMPARE(port.device.log().size(), 2);
    }
};

// Runs with a QCoreApplication only, so the tests need no display; a test that creates widgets
// cannot be added here.
QTEST_GUILESS_MAIN(CommandsTest)
#include "test_commands.moc"
