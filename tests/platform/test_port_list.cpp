// SPDX-License-Identifier: MIT
#include "device/device_error.h"
#include "device/ports.h"
#include "platform/platform.h"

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
    int answer[2];
    if (pipe(answer) != 0)
        return {QStringLiteral("no pipe"), QString(), -1};
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        const int next = dup(0);
        close(next);
        const rlimit limit{rlim_t(next + spare), rlim_t(next + spare)};
        if (spare >= 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(4);
        std::optional<QList<platform::NativePort>> ports;
        const platform::Refusal refusal = platform::ReadNativePorts(ports);
        QByteArray said = refusal.value_or(QString()).toUtf8() + '\n';
        try {
            (void)SystemPorts();
        } catch (const DeviceError &error) {
            said += error.what();
        }
        said += '\n' + QByteArray::number(ports ? ports->size() : -1);
        if (write(answer[1], said.constData(), size_t(said.size())) != said.size())
            _exit(5);
        _exit(0);
    }
    close(answer[1]);
    QByteArray said;
    char buffer[4096];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, n);
    close(answer[0]);
    waitpid(child, nullptr, 0);
    const QList<QByteArray> lines = said.split('\n');
    return {QString::fromUtf8(lines.value(0)), QString::fromUtf8(lines.value(1)),
            lines.value(2).toLongLong()};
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
