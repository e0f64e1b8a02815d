// SPDX-License-Identifier: MIT
// What other users, other programs and the operator see of a port this program
// holds or cannot have: the serial line and its lock file on a pseudo-terminal
// of the test's own, no window. Closing the pty's master side pulls the cable.
#include "platform/lock_files_posix.h"
#include "platform/platform.h"
#include "platform/refusals.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The user "another user" is: not root, in no group that may open a pty.
constexpr uid_t Nobody = 65534;

// A line whose far side is the test. `unlocked` false leaves the pty locked, so
// that opening it fails with EIO, as a port does whose device is going away.
struct Pty {
    explicit Pty(bool unlocked = true)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        ok = master >= 0 && grantpt(master) == 0 && (!unlocked || unlockpt(master) == 0) &&
             ptsname_r(master, name, sizeof name) == 0;
        port = QString::fromLocal8Bit(name);
    }
    ~Pty() { unplug(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    void unplug()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    int master = -1;
    QString port;
    bool ok = false;
};

QString SystemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error)); // NOLINT(concurrency-mt-unsafe)
}

// What another local user sees doing `what` to `path`: this test program run
// again as `--as-other WHAT PATH` under that user, with no groups (see main).
QString AsAnotherUser(const char *what, const QString &path)
{
    QProcess other;
    other.setChildProcessModifier([] {
        if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0)
            _exit(3);
    });
    other.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--as-other"), QString::fromLatin1(what), path});
    if (!other.waitForFinished(20000)) {
        other.kill();
        other.waitForFinished();
        return QStringLiteral("(did not finish)");
    }
    if (other.exitCode() != 0)
        return QStringLiteral("(exit status %1: %2)")
            .arg(other.exitCode())
            .arg(QString::fromLocal8Bit(other.readAllStandardError()));
    return QString::fromUtf8(other.readAllStandardOutput()).trimmed();
}

// The other user's side, in the process AsAnotherUser starts:
//   open   the port opened as a plain `cat` does: "opened" or why not
//   press  the port claimed as this program claims it: "opened" or the refusal
//   read   the first line of a file, as other programs read a lock file
int ActAsOtherUser(const QString &what, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    QString seen;
    if (what == QLatin1String("open")) {
        const int fd = open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        seen = fd >= 0 ? QStringLiteral("opened") : SystemText(errno);
    } else if (what == QLatin1String("press")) {
        platform::SerialLine line;
        seen = line.OpenExclusively(path).value_or(QStringLiteral("opened"));
    } else if (what == QLatin1String("read")) {
        char text[64] = {};
        const int fd = open(name.constData(), O_RDONLY | O_CLOEXEC);
        seen = fd >= 0 && read(fd, text, sizeof text - 1) >= 0
                   ? QString::fromUtf8(text).section(u'\n', 0, 0)
                   : SystemText(errno);
    } else {
        return 2;
    }
    std::puts(seen.toUtf8().constData());
    return 0;
}

// This program's own lock file for `port`, wherever it was made.
QString OwnLockPath(const QString &port)
{
    for (const QString &path : platform::LockPaths(port))
        if (QFile::exists(path))
            return path;
    return {};
}

struct Scene {
    const char *name;
    bool asAnotherUser;
    // What is seen, set up on `pty`; `expected` is what should be seen.
    QString (*play)(Pty &pty, QString &expected);
};

const Scene Scenes[] = {
    {"another user's cat while the port is held", true,
     [](Pty &pty, QString &expected) {
         expected = SystemText(EBUSY);
         chmod(QFile::encodeName(pty.port).constData(), 0666);
         platform::SerialLine line;
         if (const platform::Refusal refused = line.OpenExclusively(pty.port))
             return *refused;
         return AsAnotherUser("open", pty.port);
     }},
    // Told what is theirs to mend, not that the port is busy: nothing of the
    // claim (a lock file made, or another's judged) comes before the access.
    {"a press by a user without access while the port is held", true,
     [](Pty &pty, QString &expected) {
         expected = platform::CannotOpen(pty.port, platform::NoAccess);
         platform::SerialLine line;
         if (const platform::Refusal refused = line.OpenExclusively(pty.port))
             return *refused;
         return AsAnotherUser("press", pty.port);
     }},
    // Other programs read the process number on its first line.
    {"another user reads the lock file", true,
     [](Pty &pty, QString &expected) {
         expected = QString::number(QCoreApplication::applicationPid());
         platform::OwnLockFile lock;
         if (const platform::Refusal refused = lock.CreateExclusively(pty.port))
             return *refused;
         return AsAnotherUser("read", OwnLockPath(pty.port));
     }},
    {"EIO as the port opens", false,
     [](Pty &, QString &expected) {
         const Pty going(false);
         expected = platform::CannotOpen(going.port, platform::NoSuchPort);
         platform::SerialLine line;
         return line.OpenExclusively(going.port).value_or(QStringLiteral("opened"));
     }},
    {"unplugged before the command is written", false,
     [](Pty &pty, QString &expected) {
         expected = platform::Lost(pty.port, platform::PortHasGone);
         platform::SerialLine line;
         if (const platform::Refusal refused = line.OpenExclusively(pty.port))
             return *refused;
         pty.unplug();
         return line.WriteAll("<READ>").value_or(QStringLiteral("written"));
     }},
};

} // namespace

class SerialLineTest : public QObject {
    Q_OBJECT
private slots:
    void seen_by_others_and_the_operator_data()
    {
        QTest::addColumn<int>("scene");
        for (int i = 0; i < int(std::size(Scenes)); ++i)
            QTest::newRow(Scenes[i].name) << i;
    }
    void seen_by_others_and_the_operator()
    {
        QFETCH(int, scene);
        if (Scenes[scene].asAnotherUser && geteuid() != 0)
            QSKIP("acting as another local user needs root");
        Pty pty;
        QVERIFY2(pty.ok, "no pseudo-terminal");
        QString expected;
        const QString seen = Scenes[scene].play(pty, expected);
        QCOMPARE(seen, expected);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], "--as-other") == 0)
        return ActAsOtherUser(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    QCoreApplication app(argc, argv);
    SerialLineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_serial_line.moc"
