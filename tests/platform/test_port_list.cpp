// SPDX-License-Identifier: MIT
#include "device/device_error.h"
#include "device/ports.h"
#include "platform/platform.h"

#include "in_child.h"

#include <QtTest>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// A port list that cannot be read is refused with its cause, never taken for
// a list without the device's port: read in a process of its own, left with
// `spare` descriptors.
namespace {

struct Listed {
    QString refusal; // the platform's
    QString thrown;  // what the port list of the commands throws
    qsizetype ports = -1;
};

Listed ListPortsInChild(int spare)
{
    const FromChild listed = RunInChild([spare](QByteArray &said) {
        const int next = dup(0);
        close(next);
        const rlimit limit{rlim_t(next + spare), rlim_t(next + spare)};
        if (spare >= 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 4;
        std::optional<QList<platform::NativePort>> ports;
        const platform::Refusal refusal = platform::ReadNativePorts(ports);
        said = refusal.value_or(QString()).toUtf8() + '\n';
        try {
            (void)SystemPorts();
        } catch (const DeviceError &error) {
            said += error.what();
        }
        said += '\n' + QByteArray::number(ports ? ports->size() : -1);
        return 0;
    });
    if (listed.status != 0)
        return {QStringLiteral("the child failed: status %1").arg(listed.status), QString(), -1};
    const QList<QByteArray> lines = listed.said.split('\n');
    return {QString::fromUtf8(lines.value(0)), QString::fromUtf8(lines.value(1)),
            qsizetype(lines.value(2).toLongLong())};
}

} // namespace

class PortListTest : public QObject {
    Q_OBJECT
private slots:
    void unreadable_list_is_refused_data()
    {
        QTest::addColumn<int>("spare");    // descriptors left; -1: as many as ever
        QTest::addColumn<QString>("said"); // the refusal; empty: none
        QTest::newRow("descriptors to spare") << -1 << "";
        QTest::newRow("none left for the list") << 0
                                                << "the port list cannot be read (/sys/class/tty: "
                                                   "Too many open files)";
    }
    void unreadable_list_is_refused()
    {
        QFETCH(int, spare);
        QFETCH(QString, said);
        if (!QFileInfo::exists(QStringLiteral("/sys/class/tty")))
            QSKIP("no /sys/class/tty here: Qt's enumerator lists the ports");
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers' runtime needs descriptors of its own to check memory
        // it reports on: the plain builds run this.
        if (spare == 0)
            QSKIP("not under AddressSanitizer: its runtime needs descriptors of its own");
#endif
        const Listed listed = ListPortsInChild(spare);
        if (said.isEmpty()) {
            QCOMPARE(listed.refusal, QString());
            QCOMPARE(listed.thrown, QString());
            QVERIFY(listed.ports >= 0);
            return;
        }
        QCOMPARE(listed.refusal, said);
        QCOMPARE(listed.thrown, listed.refusal);
        QCOMPARE(listed.ports, -1);
    }
};

QTEST_GUILESS_MAIN(PortListTest)
#include "test_port_list.moc"
