// SPDX-License-Identifier: MIT
#include "kept_line_settings.h"
#include "platform/platform.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// A line whose driver does not take 9600 baud 8N1, or that fails a question
// asked before it is claimed: the claim is refused with what the driver did,
// read back from the line, or with the cause the failed call gave; never with
// an error number left over from an earlier call.
class LineSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        KeepLineSpeed(B0);
        FailLineSettings(0);
    }

    // `call` fails: "tcsetattr" or "TIOCGEXCL", with `error`.
    void line_settings_data()
    {
        QTest::addColumn<int>("kept");     // the speed the driver keeps; B0: none
        QTest::addColumn<QString>("call"); // the call that fails; empty: none
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("said"); // after "cannot open PORT: "; empty: opened
        QTest::newRow("a driver that takes it all") << int(B0) << "" << 0 << "";
        QTest::newRow("a driver that keeps 19200 baud")
            << int(B19200) << "" << 0
            << "the line cannot be set to 9600 baud 8N1 (the driver kept 19200 baud)";
        QTest::newRow("a driver that refuses the request")
            << int(B0) << "tcsetattr" << EIO
            << "the line cannot be set to 9600 baud 8N1 (Input/output error)";
        QTest::newRow("a line that fails the exclusive mode question")
            << int(B0) << "TIOCGEXCL" << EIO
            << "whether another program has it in exclusive mode cannot be checked "
               "(Input/output error)";
        // A kernel or emulator that does not know the question: the tty layer
        // keeps every other opener off an exclusive line itself.
        QTest::newRow("a system that does not know the exclusive mode question")
            << int(B0) << "TIOCGEXCL" << ENOTTY << "";
    }
    void line_settings()
    {
        QFETCH(int, kept);
        QFETCH(QString, call);
        QFETCH(int, error);
        QFETCH(QString, said);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        const auto closeMaster = qScopeGuard([master] { close(master); });
        char name[64];
        QVERIFY(ptsname_r(master, name, sizeof name) == 0);
        const QString port = QString::fromLocal8Bit(name);
        KeepLineSpeed(speed_t(kept));
        FailLineSettings(call == QLatin1String("tcsetattr") ? error : 0);
        FailExclusiveModeQuestion(call == QLatin1String("TIOCGEXCL") ? error : 0);
        platform::SerialLine line;
        errno = EACCES; // an earlier call's, which must not show
        const platform::Refusal refusal = line.OpenExclusively(port);
        cleanup();
        if (said.isEmpty())
            QCOMPARE(refusal, std::nullopt);
        else
            QCOMPARE(refusal.value_or(QString()),
                     QStringLiteral("cannot open %1: %2").arg(port, said));
    }
};

QTEST_GUILESS_MAIN(LineSettingsTest)
#include "test_line_settings.moc"
