// SPDX-License-Identifier: MIT
#include "platform/lock_files_posix.h"

#include "in_child.h"

#include <QFile>
#include <QSysInfo>
#include <QtTest>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// The lock files of the port as its claim meets them, on a lock directory of
// the test's own (a tmpfs on /run/lock, in a mount namespace of its own): each
// row leaves something at the port's lock path, then a process of its own
// judges every lock path and makes its own lock file, as the claim of a port
// does, and says what refused it.
namespace {

constexpr QLatin1String Port("/dev/ttyLCKTEST0");
constexpr QLatin1String LockPath("/var/lock/LCK..ttyLCKTEST0");

// A process that only waits: fork()ed, then `prepare` (system calls only), then
// paused until it is killed when this goes.
class Waiting {
public:
    template <typename Prepare> explicit Waiting(Prepare prepare)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            prepare();
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        ok = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Waiting()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool ok = false;
};

// A process number nobody has now.
pid_t EndedProcess()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

QString KernelName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QString();
}

// Who judges the lock paths.
enum Judge { Root, AnotherUser, OutOfDescriptors };

// What the claim of the port says, judged in a process of its own: "" when it
// got the port (its own lock file made, and removed as it ends).
QString ClaimLockInChild(Judge judge)
{
    const FromChild judged = RunInChild([judge](QByteArray &said) {
        constexpr uid_t Nobody = 65534;
        if (judge == AnotherUser && (setgid(Nobody) != 0 || setuid(Nobody) != 0))
            return 3;
        if (judge == OutOfDescriptors) {
            const int next = dup(0); // the lowest free number: none above it from now on
            close(next);
            const rlimit limit{rlim_t(next), rlim_t(next)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return 4;
        }
        platform::OwnLockFile own;
        platform::Refusal refusal;
        for (const QString &path : platform::LockPaths(Port)) {
            if ((refusal = platform::DeleteLockFileUnlessLive(path, Port)))
                break;
        }
        if (!refusal)
            refusal = own.CreateExclusively(Port);
        said = refusal ? refusal->toUtf8() : QByteArray();
        return 0;
    });
    if (judged.status != 0)
        return QStringLiteral("the judge failed: status %1").arg(judged.status);
    return QString::fromUtf8(judged.said);
}

// Written a minute ago, unless `justNow`.
bool WriteLock(const QByteArray &text, bool justNow = false)
{
    QFile file(LockPath);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text) == text.size() && file.flush() &&
           (justNow || file.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                        QFileDevice::FileModificationTime)) &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                               QFile::ReadOther);
}

// Dates the lock file `seconds` after 1970, also beyond what a 32-bit time_t
// holds: the kernel's own call then, as this test may be built with one.
bool DateLock(qint64 seconds)
{
    const QByteArray path = QFile::encodeName(LockPath);
#ifdef SYS_utimensat_time64
    const struct {
        long long sec;
        long long nsec;
    } times[2] = {{seconds, 0}, {seconds, 0}};
    return syscall(SYS_utimensat_time64, AT_FDCWD, path.constData(), times, 0) == 0;
#else
    const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
#endif
}

// The lock file as Qt and this program write it, of process `pid`.
QByteArray FiveLines(qint64 pid, const QByteArray &boot = QSysInfo::bootUniqueId())
{
    return QByteArray::number(pid) + "\ncom-data-transmission\n" +
           QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' + boot +
           '\n';
}

} // namespace

class LockFilesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (geteuid() != 0)
            QSKIP("needs root, for a lock directory of the test's own");
        QVERIFY2(QFileInfo(QStringLiteral("/var/lock")).canonicalFilePath() ==
                     QLatin1String("/run/lock"),
                 "the lock directories are expected as one");
        QVERIFY(unshare(CLONE_NEWNS) == 0);
        QVERIFY(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        QVERIFY(mount("test-lock", "/run/lock", "tmpfs", 0, "mode=1777") == 0);
    }

    void cleanup()
    {
        QFile::remove(LockPath);
        (void)mount(nullptr, "/run/lock", nullptr, MS_REMOUNT, "mode=1777");
        if (std::exchange(runMounted, false))
            (void)umount2("/run", MNT_DETACH);
    }

    // <lock>: the lock path; <pid>: the process the lock file names; <name>:
    // its name as the kernel keeps it. "!": the refusal must not hold what
    // follows. Every refused row must leave the lock file as it was.
    void claim_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("judge");
        QTest::addColumn<QString>("said");
        QTest::newRow("nothing there") << "none" << int(Root) << "";
        QTest::newRow("nothing there, out of descriptors")
            << "none" << int(OutOfDescriptors)
            << "cannot open /dev/ttyLCKTEST0: the lock file <lock> cannot be made (Too many open "
               "files)";
        QTest::newRow("a live lock file, out of descriptors")
            << "uucp-live" << int(OutOfDescriptors)
            << "cannot open /dev/ttyLCKTEST0: the lock file <lock> cannot be checked (Too many "
               "open "
               "files)";
        QTest::newRow("a stale lock file, out of descriptors: not deleted")
            << "five-ended" << int(OutOfDescriptors)
            << "cannot open /dev/ttyLCKTEST0: the lock file <lock> cannot be checked (Too many "
               "open "
               "files)";
        // Its script's name in the file, the interpreter's in the kernel's eyes:
        // it holds the flock, so it has the port.
        QTest::newRow("held with flock by a program named otherwise")
            << "flocked-renamed" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: the port is busy (process <pid>, <name>, holds its "
               "lock file <lock>)";
        QTest::newRow("this program's own, held by a live copy")
            << "own-live" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: the port is busy (process <pid>, <name>, holds its "
               "lock file <lock>)";
        // A copy of this program or a Qt program that was killed: nobody holds
        // its flock, whatever runs under its number now.
        QTest::newRow("five lines, no flock, a live unrelated process under its number")
            << "five-reused" << int(Root) << "";
        // Its writer may not have taken the flock yet.
        QTest::newRow("five lines just written, no flock yet, a live process under its number")
            << "five-just-written" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: the lock file <lock> of com-data-transmission names "
               "process <pid>, <name>, which is running another program; if no program uses the "
               "port, remove it (sudo rm <lock>)";
        // Any user may date their file so; a 32-bit time_t cannot hold it.
        QTest::newRow("five lines of an ended process, dated after January 2038")
            << "five-ended-2040" << int(Root) << "";
        QTest::newRow("five lines from another boot") << "five-other-boot" << int(Root) << "";
        QTest::newRow("five lines from another boot, not deletable")
            << "five-other-boot-read-only" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: stale lock file <lock> left by process <pid> "
               "(com-data-transmission) before the system last started; remove it (sudo rm "
               "<lock>)";
        // Three lines (older Qt) hold no promise of a flock: its process runs.
        QTest::newRow("three lines naming a live process that runs another program")
            << "three-reused" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: the lock file <lock> of com-data-transmission names "
               "process <pid>, <name>, which is running another program; if no program uses the "
               "port, remove it (sudo rm <lock>)";
        QTest::newRow("a UUCP lock of a live process")
            << "uucp-live" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: the port is busy (process <pid>, <name>, holds its "
               "lock file <lock>)";
        QTest::newRow("a UUCP lock of process 1")
            << "uucp-init" << int(Root)
            << "cannot open /dev/ttyLCKTEST0: the port is busy (process <pid>, <name>, holds its "
               "lock file <lock>); if no program uses the port, remove it (sudo rm <lock>)";
        // A lock directory that others may not reach: what is there cannot be
        // known, and the claim does not go on as if nothing were.
        QTest::newRow("a lock directory this user may not search")
            << "unsearchable" << int(AnotherUser)
            << "cannot open /dev/ttyLCKTEST0: the lock file <lock> cannot be read (Permission "
               "denied); another user's program may hold the port; if none does, remove it (sudo "
               "rm <lock>)";
        QTest::newRow("a UUCP lock of another user's live process")
            << "uucp-live" << int(AnotherUser)
            << "cannot open /dev/ttyLCKTEST0: the port is busy (process <pid>, <name>, holds its "
               "lock file <lock>); if no program uses the port, remove it (sudo rm <lock>)";
    }
    void claim()
    {
        QFETCH(QString, setup);
        QFETCH(int, judge);
        QFETCH(QString, said);
        std::unique_ptr<Waiting> other;
        qint64 pid = 0;
        const QByteArray lockName = QFile::encodeName(LockPath);
        if (setup.startsWith(QLatin1String("flocked")) || setup.endsWith(QLatin1String("live")) ||
            setup.endsWith(QLatin1String("reused")) ||
            setup == QLatin1String("five-just-written")) {
            const bool flocks = setup.startsWith(QLatin1String("flocked"));
            other = std::make_unique<Waiting>([flocks, lockName] {
                if (flocks) {
                    const int fd = open(lockName.constData(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0 || flock(fd, LOCK_EX) != 0)
                        _exit(1);
                }
            });
            QVERIFY(other->ok || flocks);
            pid = other->pid;
        }
        if (setup == QLatin1String("flocked-renamed")) {
            // The file first, then the holder's flock on it.
            other.reset();
            QVERIFY(WriteLock("0\n"));
            other = std::make_unique<Waiting>([lockName] {
                const int fd = open(lockName.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || flock(fd, LOCK_EX) != 0)
                    _exit(1);
            });
            QVERIFY(other->ok);
            pid = other->pid;
            QVERIFY(WriteLock(QByteArray::number(pid) + "\nserial_tool.py\nbench\n"));
        } else if (setup == QLatin1String("own-live")) {
            other = std::make_unique<Waiting>([] {
                static platform::OwnLockFile own; // held until the process is killed
                if (own.CreateExclusively(Port))
                    _exit(1);
            });
            QVERIFY(other->ok);
            pid = other->pid;
        } else if (setup == QLatin1String("five-ended")) {
            pid = EndedProcess();
            QVERIFY(WriteLock(FiveLines(pid)));
        } else if (setup == QLatin1String("five-ended-2040")) {
            pid = EndedProcess();
            QVERIFY(WriteLock(FiveLines(pid)));
            QVERIFY(DateLock(2208988800)); // 2040-01-01
        } else if (setup == QLatin1String("five-reused")) {
            QVERIFY(WriteLock(FiveLines(pid)));
        } else if (setup == QLatin1String("five-just-written")) {
            QVERIFY(WriteLock(FiveLines(pid), true));
        } else if (setup.startsWith(QLatin1String("five-other-boot"))) {
            pid = getpid() == 1 ? 2 : 1;
            QVERIFY(WriteLock(FiveLines(pid, "00000000-0000-0000-0000-000000000000")));
            if (setup.endsWith(QLatin1String("read-only")))
                QVERIFY(mount(nullptr, "/run/lock", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        } else if (setup == QLatin1String("three-reused")) {
            QVERIFY(WriteLock(QByteArray::number(pid) + "\ncom-data-transmission\nbench\n"));
        } else if (setup == QLatin1String("uucp-live")) {
            // With this test as the named process, another user's to the judge.
            if (judge == AnotherUser)
                pid = getpid();
            QVERIFY(WriteLock(QByteArray::number(pid).rightJustified(10, ' ') + '\n'));
        } else if (setup == QLatin1String("unsearchable")) {
            // A /run of the test's own, which only root may look into.
            QVERIFY(mount("test-run", "/run", "tmpfs", 0, "mode=700") == 0);
            runMounted = true;
            QVERIFY(mkdir("/run/lock", 01777) == 0 && chmod("/run/lock", 01777) == 0);
            pid = getpid();
            QVERIFY(WriteLock(QByteArray::number(pid).rightJustified(10, ' ') + '\n'));
        } else if (setup == QLatin1String("uucp-init")) {
            pid = 1;
            QVERIFY(WriteLock("         1\n"));
        }
        QByteArray before;
        if (QFile lock(LockPath); lock.open(QIODevice::ReadOnly))
            before = lock.readAll();

        const QString refusal = ClaimLockInChild(Judge(judge));

        const QString expected = QString(said)
                                     .replace(QLatin1String("<lock>"), LockPath)
                                     .replace(QLatin1String("<pid>"), QString::number(pid))
                                     .replace(QLatin1String("<name>"), KernelName(pid));
        QCOMPARE(refusal, expected);
        QFile lock(LockPath);
        if (said.isEmpty()) {
            QVERIFY2(!lock.exists(), "a stale lock file was left, or the claim's own");
        } else if (setup != QLatin1String("none")) {
            QVERIFY(lock.open(QIODevice::ReadOnly));
            QCOMPARE(lock.readAll(), before);
        }
    }

private:
    bool runMounted = false; // a /run of the test's own over the lock directory
};

QTEST_GUILESS_MAIN(LockFilesTest)
#include "test_lock_files.moc"
