// SPDX-License-Identifier: MIT
// What a bench does to the program: the cable pulled mid-exchange, a port that
// vanishes, is held or refused, a device that floods the line or sends bytes
// that are not text. Every fault is pressed through the real window and must
// end its action with one line on stderr naming the action, the port and the
// cause, leave the status line and the port as they were, and let the next read
// and erase work in the same process.

#include "device/commands.h"
#include "device/device_error.h"
#include "device/exchange.h"
#include "device/pause.h"
#include "device/run_guarded.h"
#include "fault_fixture.h"
#include "fixture.h"
#include "platform/platform.h"
#include "window/window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <sys/wait.h>

namespace {

constexpr char ProbeCommand[] = "<GO!!>";
constexpr char ReadCommand[] = "<READ>";
constexpr char EraseCommand[] = "<ERAS>";
constexpr char EraseConfirmation[] = "<Root><Root><Root><Root>";
constexpr QLatin1String DetectAction("Detect Device");
constexpr QLatin1String ReadAction("Read");
constexpr QLatin1String EraseAction("Erase");
constexpr QLatin1String Ch340("USB-SERIAL CH340 (ttyUSB0)");
// Clears the screen and retitles the window of a terminal that shows it raw.
constexpr char EscapeSequenceName[] = "\x1b[2J\x1b]2;pwn\x07";

constexpr int ProbeDelayMs = 500;
constexpr int ReplyWaitMs = 1000;
constexpr int PrintMs = 300;

QByteArray CommandOf(const QString &action)
{
    return action == DetectAction ? ProbeCommand
           : action == ReadAction ? ReadCommand
                                  : EraseCommand;
}

QByteArray GoodReplyTo(const QString &action)
{
    return action == DetectAction ? "<Root>" : action == ReadAction ? "n042" : EraseConfirmation;
}

// What an action shows for a reply that is not the device's answer.
QString NoAnswerMessageOf(const QString &action)
{
    return action == DetectAction ? QStringLiteral("No device detected!!!")
           : action == ReadAction ? QStringLiteral("Read Error!")
                                  : QStringLiteral("Erase Error!");
}

// An unrelated program that runs while it lives, to take a process number.
struct SleepingProcess : QProcess {
    SleepingProcess()
    {
        start(QStringLiteral("sleep"), {QStringLiteral("60")});
        waitForStarted();
    }
    ~SleepingProcess() override
    {
        kill();
        waitForFinished();
    }
};

// Whether a diagnostic is one line of text: whatever came from outside in it
// (a name, a reply) has no control character left to act on a terminal.
bool OneLineOfText(const QString &diagnostic)
{
    const QStringView line = QStringView(diagnostic).chopped(1);
    return diagnostic.endsWith(u'\n') && std::none_of(line.begin(), line.end(), [](QChar c) {
               return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
           });
}

// Presses the action's button with mouse button 1, which runs the action.
void Press(const QString &action)
{
    QPushButton *button = action == DetectAction ? ui::DetectBtn.data()
                          : action == ReadAction ? ui::ReadBtn.data()
                                                 : ui::EraseBtn.data();
    QTest::mouseClick(button, Qt::LeftButton);
}

// What this process's reads have returned so far, every thread's (rchar).
qint64 BytesReadByThisProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    constexpr qsizetype Label = sizeof "rchar: " - 1;
    return io.readAll().split('\n').value(0).mid(Label).toLongLong();
}

// A device that answers every command well.
void AnswerWell(DeviceSimulator &device)
{
    for (const QLatin1String action : {DetectAction, ReadAction, EraseAction})
        device.setReply(CommandOf(action), GoodReplyTo(action));
}

// Whatever a fault sets up, held until released; or why the row cannot run
// here (skip), or why setting it up failed (failure). A fault that sets
// nothing up is a test that would press nothing: the row fails.
struct Arranged {
    Arranged() = default;
    template <typename Thing> Arranged(std::shared_ptr<Thing> thing) : held(std::move(thing)) {}
    std::shared_ptr<void> held;
    const char *skip = nullptr;
    const char *failure = nullptr;
};

Arranged Skipped(const char *why)
{
    Arranged arranged;
    arranged.skip = why;
    return arranged;
}

// Runs `undo` when the last copy is released.
Arranged OnRelease(std::function<void()> undo)
{
    class Undo {
    public:
        explicit Undo(std::function<void()> undo) : run(std::move(undo)) {}
        Undo(const Undo &) = delete;
        Undo &operator=(const Undo &) = delete;
        ~Undo() { run(); }

    private:
        std::function<void()> run;
    };
    return std::make_shared<Undo>(std::move(undo));
}

enum FaultTrait {
    NamesPort = 1,     // the diagnostic can name a port: one was found
    ReachesDevice = 2, // the command is sent before the action fails
    WaitsReply = 4,    // the action fails only after its second's pause
    // A flood that stays under the cap of one reply is a reply like any other,
    // judged as the device's garbage deserves, with no diagnostic.
    MayPassAsReply = 8,
    NoDevicePort = 16, // no CH340 port is listed: detect has nothing to probe
};

struct Fault {
    const char *name;
    const char *cause; // the words the diagnostic must hold
    int traits;
    // Sets the fault up on the port; `listedAs` comes with the port's path and
    // takes the name under which the port is listed, if another.
    Arranged (*arrange)(SimulatedPort &port, const QByteArray &command, QString &listedAs);
};

// The cable goes back in once the fault has done its work.
Arranged Replug(SimulatedPort &port, const QByteArray &command)
{
    return OnRelease([&port, command] {
        port.device.setUnplugOn(command, -1);
        port.device.replug();
    });
}

// A fault that needs something it could not get fails the test row.
template <typename Thing> Arranged Checked(std::shared_ptr<Thing> thing, const char *what)
{
    Arranged arranged(thing);
    if (!thing->ok)
        arranged.failure = what;
    return arranged;
}

// The port held by another program in a mount namespace of its own (PortHolder's
// modes bind and renamed); the row skipped where that needs root.
Arranged HeldInMountNamespace(const QString &mode, SimulatedPort &port)
{
    if (geteuid() != 0)
        return Skipped("a mount namespace needs root");
    return Checked(std::make_shared<PortHolder>(mode, port.path()),
                   "the holder process did not take the port");
}

const Fault Faults[] = {
    {"unplugged while the device is silent", "unplugged", NamesPort | ReachesDevice | WaitsReply,
     [](SimulatedPort &port, const QByteArray &command, QString &) {
         port.device.setReply(command, {});
         port.device.setUnplugOn(command, 300);
         return Replug(port, command);
     }},
    {"unplugged halfway through the reply", "unplugged", NamesPort | ReachesDevice | WaitsReply,
     [](SimulatedPort &port, const QByteArray &command, QString &) {
         port.device.setReply(command, "<Ro");
         port.device.setUnplugOn(command, 200);
         return Replug(port, command);
     }},
    {"unplugged as the command arrives", "unplugged", NamesPort | ReachesDevice | WaitsReply,
     [](SimulatedPort &port, const QByteArray &command, QString &) {
         port.device.setUnplugOn(command, 0);
         return Replug(port, command);
     }},
    // Listed under a link of its own, as /dev/serial/by-id lists a bridge: a
    // line number let go may be taken at once by another process's pty, the
    // link cannot.
    {"port gone between lookup and opening", "unplugged", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &listedAs) -> Arranged {
         auto dir = std::make_shared<QTemporaryDir>();
         listedAs = dir->filePath(QStringLiteral("ttyUSB0"));
         QFile::link(port.path(), listedAs);
         auto lister = std::make_shared<ScopedLister>([&port, link = listedAs] {
             PortList ports{{link, Ch340}};
             port.device.unplug();
             QFile::remove(link);
             return ports;
         });
         return OnRelease([&port, lister, dir]() mutable {
             lister.reset();
             port.device.replug();
         });
     }},
    // The line hangs up while its node is still there, as a bridge unplugged
    // before udev has removed its node: the port must not be reported by an
    // errno some earlier call left behind.
    {"unplugged, its node not yet removed", "the port has gone",
     NamesPort | ReachesDevice | WaitsReply,
     [](SimulatedPort &port, const QByteArray &command, QString &) -> Arranged {
         if (geteuid() != 0)
             return Skipped("hanging up a line needs root");
         port.device.setReply(command, {});
         std::shared_ptr<QThread> hangUp(QThread::create([&port, path = port.path()] {
             for (int waited = 0; port.device.log().isEmpty() && waited < 5000; waited += 10)
                 QThread::msleep(10);
             QThread::msleep(300);
             const int line = open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
             ioctl(line, TIOCVHANGUP);
             close(line);
         }));
         hangUp->start();
         return OnRelease([&port, hangUp] {
             hangUp->wait();
             port.device.replug();
         });
     }},
    {"held open without any lock, as cat does", "test_faults, has it open", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return Checked(std::make_shared<PortHolder>(QStringLiteral("open"), port.path()),
                        "the holder process did not take the port");
     }},
    // Found by the device it is on, whatever path or mount namespace it was
    // opened through.
    {"held open through a bind mount outside /dev", "test_faults, has it open", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) {
         return HeldInMountNamespace(QStringLiteral("bind"), port);
     }},
    {"held open under another name in another mount namespace", "test_faults, has it open",
     NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) {
         return HeldInMountNamespace(QStringLiteral("renamed"), port);
     }},
    {"held by a Qt program", "busy", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return Checked(std::make_shared<PortHolder>(QStringLiteral("qt"), port.path()),
                        "the holder process did not take the port");
     }},
    {"held with a LCK.. file", "busy", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return Checked(std::make_shared<PortHolder>(QStringLiteral("uucp"), port.path()),
                        "the holder process did not take the port");
     }},
    // Its name is the program's own choice: the diagnostic shows it escaped.
    {"held with a LCK.. file by a program named with an escape sequence",
     ", \\x1b[2J\\x1b]2;pwn\\x07, holds its lock file", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         auto holder =
             std::make_shared<PortHolder>(QStringLiteral("uucp"), port.path(), EscapeSequenceName);
         return Checked(holder, "the holder process did not take the port");
     }},
    {"held with flock", "busy", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return Checked(std::make_shared<PortHolder>(QStringLiteral("flock"), port.path()),
                        "the holder process did not take the port");
     }},
    {"no access", "no access", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return Checked(std::make_shared<AccessDenied>(port.path()),
                        "cannot take the port's permissions away");
     }},
    {"no access: readable, not writable", "no access", NamesPort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return Checked(std::make_shared<AccessDenied>(port.path(), true),
                        "cannot take the port's permissions away");
     }},
    {"babbling device", "longer than 64 KiB",
     NamesPort | ReachesDevice | WaitsReply | MayPassAsReply,
     [](SimulatedPort &port, const QByteArray &command, QString &) {
         port.device.setReply(command, {});
         port.device.setBabbling(true);
         return OnRelease([&port] { port.device.setBabbling(false); });
     }},
    // What the port's name leads to is no serial line: nothing is opened on it,
    // and the diagnostic says so once.
    {"not a serial port: a device (/dev/null)", ": not a serial port\n", NamesPort,
     [](SimulatedPort &, const QByteArray &, QString &listedAs) -> Arranged {
         listedAs = QStringLiteral("/dev/null");
         return std::make_shared<ScopedLister>([] {
             return PortList{{QStringLiteral("/dev/null"), Ch340}};
         });
     }},
    {"not a serial port: a file", ": not a serial port\n", NamesPort,
     [](SimulatedPort &, const QByteArray &, QString &listedAs) -> Arranged {
         auto file = std::make_shared<QTemporaryFile>();
         file->open();
         listedAs = file->fileName();
         auto lister = std::make_shared<ScopedLister>([name = listedAs] {
             return PortList{{name, Ch340}};
         });
         return OnRelease([file, lister]() mutable {
             lister.reset();
             file.reset();
         });
     }},
    // A port's name comes from outside too (a link, a udev rule): escaped.
    {"not a serial port, named with an escape sequence", "/tty\\x1b[2J: no such port", 0,
     [](SimulatedPort &, const QByteArray &, QString &) -> Arranged {
         return std::make_shared<ScopedLister>([] {
             return PortList{{QStringLiteral("/dev/tty\x1b[2J"), Ch340}};
         });
     }},
    {"no CH340 port among the ports", "no CH340 port found", NoDevicePort,
     [](SimulatedPort &port, const QByteArray &, QString &) -> Arranged {
         return std::make_shared<ScopedLister>([&port] {
             return PortList{{port.path(), QStringLiteral("ttyS0 16550A")},
                             {QStringLiteral("/dev/ttyACM0"), QStringLiteral("usb-serial ch340")}};
         });
     }},
};

// What another user leaves at the port's lock path, for hostile_lock_path. Each
// setup runs as root in the operator's process before it drops root, on a lock
// directory of its own; LockText is what the row writes, made beforehand.
char LockText[256];

void WriteLockText(const char *lockFile)
{
    const int fd = open(lockFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, LockText, strlen(LockText)) < 0 || close(fd) != 0)
        _exit(5);
}

// Which process of root's the lock file names (PID in its text).
enum Holder { Sleeping, LongNamed, EscapeNamed };

struct LockPathSetup {
    const char *name;
    const char *text; // for LockText: PID is the holder's, PID_MAX+1 one beyond the highest
    // The diagnostic's cause: <lock> the lock file, <pid> the holder; "#N": a
    // process number N that cannot exist; ending in ";": the remedy of
    // removing the file follows; empty: the press works.
    const char *cause;
    LockDirectorySetup arrange;
    Holder holder = Sleeping;
};

const LockPathSetup LockPathSetups[] = {
    {"a FIFO", "", "the lock file <lock> is a FIFO, not a file;",
     [](const char *lock, const char *) { mkfifo(lock, 0644); }},
    {"a link to the port itself", "", "the lock file <lock> is a symbolic link;",
     [](const char *lock, const char *port) {
         if (symlink(port, lock) != 0)
             std::perror("symlink");
     }},
    {"a link to /dev/zero", "", "the lock file <lock> is a symbolic link;",
     [](const char *lock, const char *) {
         if (symlink("/dev/zero", lock) != 0)
             std::perror("symlink");
     }},
    {"a sparse file of 1 GiB", "",
     "the lock file <lock> is 1073741824 bytes long, too long for a lock file;",
     [](const char *lock, const char *) {
         close(open(lock, O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644));
         if (truncate(lock, off_t(1) << 30) != 0)
             std::perror("truncate");
     }},
    // The bound of what is read, from both sides.
    {"a live lock file of exactly 4 KiB", "PID\nsleep\nbench\n",
     "the port is busy (process <pid>, sleep, holds its lock file <lock>); if no program uses "
     "the port, remove it (sudo rm <lock>)",
     [](const char *lock, const char *) {
         WriteLockText(lock);
         if (truncate(lock, 4096) != 0)
             std::perror("truncate");
     }},
    {"a lock file of 4 KiB and one byte", "PID\nsleep\nbench\n",
     "the lock file <lock> is 4097 bytes long, too long for a lock file;",
     [](const char *lock, const char *) {
         WriteLockText(lock);
         if (truncate(lock, 4097) != 0)
             std::perror("truncate");
     }},
    {"a directory", "", "the lock file <lock> is a directory; remove it (sudo rm -r <lock>)",
     [](const char *lock, const char *) { mkdir(lock, 0755); }},
    {"words, no process number", "hello world\n", "the lock file <lock> holds no process number;",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    {"empty", "", "the lock file <lock> holds no process number;",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    {"process 0", "         0\n", "#0",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    {"a negative process number", "        -5\n", "#-5",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    // Cut to 32 bits, these would be process 1 and every process.
    {"process 2^32 + 1", "4294967297\n", "#4294967297",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    {"process 2^32 - 1", "4294967295\ncom-data-transmission\nbench\n", "#4294967295",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    {"one beyond the highest process number", "PID_MAX+1\n", "#PID_MAX+1",
     [](const char *lock, const char *) { WriteLockText(lock); }},
    {"root's, unreadable to others", "PID\n",
     "the lock file <lock> cannot be read (Permission denied); another user's program may hold "
     "the port; if none does, remove it (sudo rm <lock>)",
     [](const char *lock, const char *) {
         WriteLockText(lock);
         chmod(lock, 0600);
     }},
    // The operator may not see which program root's process runs, only the
    // first 15 bytes of its name.
    {"a live lock of root's program with a long name", "PID\nprogram-with-a-long-name\nbench\n",
     "the port is busy (process <pid>, program-with-a-, holds its lock file <lock>); if no "
     "program uses the port, remove it (sudo rm <lock>)",
     [](const char *lock, const char *) { WriteLockText(lock); }, LongNamed},
    {"a live lock of a program named with an escape sequence", "PID\n",
     "the port is busy (process <pid>, \\x1b[2J\\x1b]2;pwn\\x07, holds its lock file <lock>); if "
     "no program uses the port, remove it (sudo rm <lock>)",
     [](const char *lock, const char *) { WriteLockText(lock); }, EscapeNamed},
    {"the lock directory full", "", "the lock file <lock> cannot be made (No space left on device)",
     [](const char *, const char *) {
         const int fd = open("/run/lock/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         static char block[65536];
         while (write(fd, block, sizeof block) > 0) {
         }
         close(fd);
     }},
    // Qt then makes its lock in /tmp, where the program looks too.
    {"the lock directory read-only to the operator", "", "",
     [](const char *, const char *) { chmod("/run/lock", 0755); }},
};

// Another program that tries the port when asked: this test program run again
// as `--try-open qt PORT` (a QSerialPort opens it: "opened" or "refused") or
// `--try-open uucp PORT` (a UUCP-style tool reads the lock file's number and
// asks whether that process runs: "locked" or "free"). It starts before it is
// asked, so that the asking takes no process start.
class OtherProgram {
public:
    OtherProgram(const QString &how, const QString &port)
    {
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--try-open"), how, port});
        ready = process.waitForReadyRead(60000) && process.readLine().trimmed() == "ready";
    }
    ~OtherProgram()
    {
        process.kill();
        process.waitForFinished();
    }
    QByteArray tryPort()
    {
        if (!ready)
            return "not started";
        process.write("\n");
        return process.waitForFinished(60000) ? process.readAllStandardOutput().trimmed()
                                              : "no answer";
    }

private:
    QProcess process;
    bool ready = false;
};

// What a Qt program and a UUCP-style tool make of the port now.
QByteArray TryPort(const QString &port)
{
    OtherProgram qt(QStringLiteral("qt"), port);
    OtherProgram uucp(QStringLiteral("uucp"), port);
    return qt.tryPort() + ' ' + uucp.tryPort();
}

int TryOpen(const QString &how, const QString &port)
{
    std::puts("ready");
    (void)std::fflush(stdout);
    for (int c = 0; c != '\n' && c != EOF;)
        c = std::getchar();
    if (how == QLatin1String("qt")) {
        QSerialPort serial(port);
        std::puts(serial.open(QIODevice::ReadWrite) ? "opened" : "refused");
        return 0;
    }
    // As minicom and picocom read it: the number that starts the file.
    QFile lock(LockDirectories.first() + u'/' + LockName(port));
    const QByteArray text = lock.open(QIODevice::ReadOnly) ? lock.read(64) : QByteArray();
    const long pid = std::strtol(text.constData(), nullptr, 10);
    std::puts(pid > 0 && kill(pid_t(pid), 0) == 0 ? "locked" : "free");
    return 0;
}

// The other user of lock_path_race, root in the operator's lock directory:
// the moment the operator's lock file appears, it puts SwapKind's object in
// its place (a FIFO, a link to /dev/zero, a sparse file of 1 GiB), as another
// user who watches the directory could between two steps of a program. A
// process of its own that ends with the operator's; only system calls, as it
// runs between fork and exec.
int SwapKind = 0;

void SwapInAfterCreate(const char *lock, const char *)
{
    const pid_t operatorProcess = getpid();
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, "/run/lock", IN_CREATE) < 0 || fork() != 0) {
        close(watch);
        return;
    }
    // Nothing of the operator's held open: its output ends when it does.
    close_range(0, unsigned(watch) - 1, 0);
    close_range(unsigned(watch) + 1, ~0U, 0);
    const char side[] = "/run/lock/swap-in";
    switch (SwapKind) {
    case 0:
        mkfifo(side, 0644);
        break;
    case 1:
        if (symlink("/dev/zero", side) != 0)
            _exit(1);
        break;
    default: {
        const int fd = open(side, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (ftruncate(fd, off_t(1) << 30) != 0)
            _exit(1);
        close(fd);
    }
    }
    const char *name = std::strrchr(lock, '/') + 1;
    alignas(inotify_event) char events[4096];
    bool swapped = false;
    while (getppid() == operatorProcess) {
        pollfd ready{watch, POLLIN, 0};
        if (swapped || poll(&ready, 1, 100) != 1) {
            const timespec nap{0, 50000000};
            nanosleep(&nap, nullptr);
            continue;
        }
        const ssize_t n = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n && !swapped;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            swapped = event->len && std::strcmp(event->name, name) == 0 && rename(side, lock) == 0;
        }
    }
    _exit(0);
}

// Whether another process holds the file with flock().
bool HeldWithFlock(const QString &path)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0)
        close(fd);
    return held;
}

QByteArray ReadAll(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class FaultTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        ui::BuildWindow();
        ui::Win->show();
    }
    void cleanupTestCase() { delete ui::Win; }

    void lost_port_data() { faultRows({"unplugged", "gone"}); }
    void lost_port() { runFault(); }

    void refused_port_data() { faultRows({"held", "access", "babbling", "CH340", "serial port"}); }
    void refused_port() { runFault(); }

    void read_rejects_invalid_utf8_data() { invalidUtf8Rows(); }
    void read_rejects_invalid_utf8() { runInvalidUtf8(ReadAction); }
    void erase_rejects_invalid_utf8_data() { invalidUtf8Rows(); }
    void erase_rejects_invalid_utf8() { runInvalidUtf8(EraseAction); }
    void detect_rejects_invalid_utf8_data() { invalidUtf8Rows(); }
    void detect_rejects_invalid_utf8() { runInvalidUtf8(DetectAction); }

    // Bytes on the line before the command, or a lock a dead program left, must
    // not pass for this command's reply or block the port.
    void leftovers_do_not_disturb_data()
    {
        QTest::addColumn<QString>("leftover");
        QTest::newRow("stray bytes before the command") << "stray";
        QTest::newRow("noise waiting on the line") << "noise";
        QTest::newRow("a Qt lock file of a dead program") << "qt-lock";
        QTest::newRow("a LCK.. file of a dead program") << "uucp-lock";
        // This process holds no lock yet: the file is an earlier process's.
        QTest::newRow("a LCK.. file naming this process's number") << "own-lock";
    }
    void leftovers_do_not_disturb()
    {
        QFETCH(QString, leftover);
        SimulatedPort port;
        AnswerWell(port.device);
        QFile lock(LockDirectories.first() + u'/' + LockName(port.path()));
        if (leftover == QLatin1String("stray")) {
            port.device.send("n999 n999\r\n");
        } else if (leftover == QLatin1String("noise")) {
            port.device.send(QByteArray(3000, 'n'));
        } else {
            const qint64 pid = leftover == QLatin1String("own-lock")
                                   ? QCoreApplication::applicationPid()
                                   : DeadProcess();
            QVERIFY(pid > 0);
            QVERIFY(lock.open(QIODevice::NewOnly | QIODevice::WriteOnly));
            lock.write(leftover.startsWith(QLatin1String("qt"))
                           ? QByteArray::number(pid) + "\ncom-data-transmission\n" +
                                 QSysInfo::machineHostName().toUtf8() + '\n'
                           : QByteArray::number(pid).rightJustified(10, ' ') + '\n');
            lock.close();
        }
        QTest::qWait(100);
        readAndEraseWork(port);
        QVERIFY(!lock.exists() || lock.remove());
    }

    // A lock file whose process is running is never deleted, whatever that
    // process is called: the press is refused and the file left as it was.
    void live_foreign_lock_is_kept_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("cause");
        QTest::newRow("a Qt lock file whose number now runs another program")
            << "qt-reused"
            << "names process %1, sleep, which is running another program";
        QTest::newRow("a minicom lock file whose number now runs another program")
            << "minicom-reused"
            << "of minicom names process %1, sleep, which is running another";
        QTest::newRow("a live Qt program named otherwise than its executable")
            << "qt-named"
            << "the port is busy (process %1, test_faults, holds its lock file";
        // Its executable replaced on disk since it started (an upgrade): the
        // same program, still running.
        // Its process has ended, but another program has taken the file over
        // and holds it with flock(), as Qt does.
        QTest::newRow("a lock file of an ended process, held with flock by another")
            << "flocked"
            << "the port is busy (another program holds its lock file";
        QTest::newRow("a live program upgraded since it started")
            << "qt-upgraded"
            << "the port is busy (process %1, upgraded-prog, holds its lock file";
    }
    void live_foreign_lock_is_kept()
    {
        QFETCH(QString, lock);
        QFETCH(QString, cause);
        SimulatedPort port;
        AnswerWell(port.device);
        QFile file(LockDirectories.first() + u'/' + LockName(port.path()));
        const auto removeLock = qScopeGuard([&file] { file.remove(); });
        SleepingProcess other;
        std::unique_ptr<PortHolder> holder;
        qint64 pid = other.processId();
        QTemporaryDir bin;
        QProcess upgraded;
        const auto stopUpgraded = qScopeGuard([&upgraded] {
            upgraded.kill();
            upgraded.waitForFinished();
        });
        if (lock == QLatin1String("qt-upgraded")) {
            const QString exe = bin.filePath(QStringLiteral("upgraded-prog"));
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), exe));
            upgraded.start(exe, {QStringLiteral("60")});
            QVERIFY(upgraded.waitForStarted());
            QVERIFY(QFile::remove(exe));
            pid = upgraded.processId();
        }
        if (lock == QLatin1String("flocked"))
            pid = DeadProcess();
        if (lock == QLatin1String("qt-named")) {
            holder = std::make_unique<PortHolder>(lock, port.path());
            QVERIFY(holder->ok);
            pid = holder->pid();
        } else {
            QVERIFY(file.open(QIODevice::NewOnly | QIODevice::WriteOnly));
            file.write(lock.startsWith(QLatin1String("qt"))
                           ? QByteArray::number(pid) + '\n' +
                                 (lock == QLatin1String("qt-upgraded") ? "upgraded-prog"
                                                                       : "com-data-transmission") +
                                 '\n' + QSysInfo::machineHostName().toUtf8() + '\n'
                           : QByteArray::number(pid).rightJustified(10, ' ') + " minicom root\n");
            file.close();
        }
        QProcess flocker;
        const auto stopFlocker = qScopeGuard([&flocker] {
            flocker.kill();
            flocker.waitForFinished();
        });
        if (lock == QLatin1String("flocked")) {
            flocker.start(QStringLiteral("flock"),
                          {file.fileName(), QStringLiteral("sleep"), QStringLiteral("60")});
            QVERIFY(flocker.waitForStarted());
            QVERIFY(QTest::qWaitFor([&file] { return HeldWithFlock(file.fileName()); }));
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray contents = file.readAll();
        file.close();

        for (const QLatin1String action : {ReadAction, EraseAction}) {
            StderrCapture stderrText;
            Press(action);
            const QString diagnostic = stderrText.text();
            QVERIFY2(
                diagnostic.startsWith(action + QStringLiteral(": cannot open ") + port.path()) &&
                    diagnostic.contains(cause.contains(u'%') ? cause.arg(pid) : cause) &&
                    diagnostic.count(u'\n') == 1,
                qPrintable(diagnostic));
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), contents);
        QCOMPARE(port.device.log(), QList<QByteArray>{});
    }

    // While a press has the port, its lock file keeps other programs off it:
    // a Qt program's QSerialPort and a UUCP-style tool (minicom, picocom) both
    // see it as live. Once the press is over the port is free again.
    void others_see_the_lock()
    {
        SimulatedPort port;
        AnswerWell(port.device);
        const QString path = port.path();
        // The others ask once the command has arrived, so while the press has
        // the port; their answers count only if the press still had it open
        // when they came. A machine too busy for that gets another press.
        QByteArray during;
        bool heldThroughout = false;
        for (int press = 0; press < 5 && !heldThroughout; ++press) {
            port.device.clearLog();
            std::atomic<bool> othersReady{false};
            std::atomic<bool> pressed{false};
            std::unique_ptr<QThread> others(QThread::create([&] {
                OtherProgram qt(QStringLiteral("qt"), path);
                OtherProgram uucp(QStringLiteral("uucp"), path);
                othersReady = true;
                while (port.device.log().isEmpty() && !pressed)
                    QThread::msleep(1);
                during = qt.tryPort() + ' ' + uucp.tryPort();
                heldThroughout = !DescriptorsOn(path).isEmpty();
            }));
            others->start();
            while (!othersReady)
                QThread::msleep(1);
            Press(ReadAction);
            pressed = true;
            others->wait();
            QCOMPARE(ui::Display->text(), QStringLiteral("042"));
            QCOMPARE(port.device.log(), QList<QByteArray>{ReadCommand});
        }
        if (!heldThroughout)
            QSKIP("the machine never answered within a press's second");
        QCOMPARE(during, QByteArray("refused locked"));
        QCOMPARE(TryPort(path), QByteArray("opened free"));
    }

    // Another user puts a FIFO, a link to /dev/zero or a huge file in place of
    // the operator's lock file the moment it is made: the press goes on as if
    // nothing happened, in its time, reading nothing of what is there now. The
    // program opens nothing at the lock path after its own exclusive create.
    void lock_path_race_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("a FIFO") << 0;
        QTest::newRow("a link to /dev/zero") << 1;
        QTest::newRow("a sparse file of 1 GiB") << 2;
    }
    void lock_path_race()
    {
        QFETCH(int, kind);
        if (geteuid() != 0)
            QSKIP("needs root, to act as two users");
        SimulatedPort port;
        AnswerWell(port.device);
        SwapKind = kind;
        const OperatorRun run = RunAsOperator(port.path(), true, SwapInAfterCreate);
        QVERIFY2(run.ok, qPrintable(run.diagnostic));
        QCOMPARE(run.diagnostic, QString());
        QVERIFY2(run.ms >= ReplyWaitMs, qPrintable(QStringLiteral("%1 ms").arg(run.ms)));
        QVERIFY2(run.bytesRead >= 0 && run.bytesRead < qint64(4) * 1024 * 1024,
                 qPrintable(QString::number(run.bytesRead)));
        QCOMPARE(port.device.log(), QList<QByteArray>{ReadCommand});
    }

    // A device flooding the line as fast as it takes bytes: each exchange ends
    // (the flood never does) after its second and takes in at most one reply's
    // cap, or says it cut the reply.
    void flood_is_bounded()
    {
        DeviceSimulator device;
        device.setBabbling(true);
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer timer;
            timer.start();
            try {
                const QString reply = Exchange(device.portPath(), ReadCommand);
                // The cap is 64 KiB, whatever the code's constant says.
                QVERIFY2(reply.size() <= qsizetype(64) * 1024,
                         qPrintable(QString::number(reply.size())));
            } catch (const DeviceError &e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("longer than 64 KiB")),
                         e.what());
            }
            QVERIFY2(timer.elapsed() >= ReplyWaitMs,
                     qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
        }
    }

    // Many failures in one process, some at once from several threads, must
    // leave no descriptor and no lock file behind.
    void failed_exchanges_leak_nothing()
    {
        SimulatedPort held;
        PortHolder holder(QStringLiteral("qt"), held.path());
        QVERIFY(holder.ok);
        SimulatedPort refused;
        const QString gone = QStringLiteral("/dev/ttyUSB-unplugged-%1").arg(getpid());
        // Slow failures wait out their second, so they run side by side. A line
        // once unplugged stays gone: no new line is opened during the run, so
        // no thread meets a line number another one has just let go.
        constexpr int SlowThreads = 6;
        constexpr int SlowPerThread = 9;
        constexpr int Fast = 200 - SlowThreads * SlowPerThread;
        struct SlowLines {
            std::unique_ptr<DeviceSimulator> talker = std::make_unique<DeviceSimulator>();
            std::vector<std::unique_ptr<DeviceSimulator>> toUnplug;
        };
        std::vector<SlowLines> slow(SlowThreads);
        for (SlowLines &lines : slow) {
            for (int i = 0; i < SlowPerThread / 3; ++i)
                lines.toUnplug.push_back(std::make_unique<DeviceSimulator>());
        }

        std::mutex mutex;
        QStringList wrong;
        std::atomic<int> failures{0};
        const auto expectFailure = [&](const std::function<void()> &action, const char *cause) {
            try {
                action();
            } catch (const DeviceError &e) {
                if (QString::fromUtf8(e.what()).contains(QLatin1String(cause))) {
                    ++failures;
                    return;
                }
                std::lock_guard lock(mutex);
                wrong << QString::fromUtf8(e.what());
                return;
            }
            std::lock_guard lock(mutex);
            wrong << QStringLiteral("no failure where %1 was due").arg(QLatin1String(cause));
        };

        const QMap<int, QString> before = OpenDescriptors();
        std::vector<std::unique_ptr<QThread>> threads;
        for (SlowLines &lines : slow) {
            threads.emplace_back(QThread::create([&, &lines = lines] {
                const QByteArray invalid[] = {"n0\xff"
                                              "2",
                                              "\xc0\xafn042", "n042\xed\xa0\x80"};
                for (int i = 0; i < SlowPerThread; ++i) {
                    if (i % 3 == 0) {
                        DeviceSimulator &device = *lines.toUnplug[i / 3];
                        device.setReply(ReadCommand, i % 2 ? "n0" : "");
                        device.setUnplugOn(ReadCommand, 200);
                        expectFailure([&] { Exchange(device.portPath(), ReadCommand); },
                                      "unplugged");
                    } else {
                        lines.talker->setReply(ReadCommand, invalid[i % 3]);
                        expectFailure([&] { Exchange(lines.talker->portPath(), ReadCommand); },
                                      "not valid UTF-8");
                    }
                }
            }));
            threads.back()->start();
        }
        {
            AccessDenied denied(refused.path());
            QVERIFY(denied.ok);
            for (int i = 0; i < Fast; ++i) {
                const auto act = [read = i / 4 % 2](const std::optional<QString> &port) {
                    return [read, port] { read ? Read_Data(port) : Erase(port); };
                };
                switch (i % 4) {
                case 0:
                    expectFailure(act(held.path()), "busy");
                    break;
                case 1:
                    expectFailure(act(gone), "unplugged");
                    break;
                case 2:
                    expectFailure(act(refused.path()), "no access");
                    break;
                case 3:
                    expectFailure(act(std::nullopt), "no CH340 port found");
                    break;
                }
            }
        }
        for (auto &thread : threads)
            thread->wait();

        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
        QCOMPARE(failures.load(), 200);
        // The unplugged lines closed theirs; nothing may have come in their place.
        const QMap<int, QString> after = OpenDescriptors();
        QStringList opened;
        for (auto fd = after.begin(); fd != after.end(); ++fd) {
            if (before.value(fd.key()) != fd.value())
                opened << QStringLiteral("%1: %2").arg(fd.key()).arg(fd.value());
        }
        QVERIFY2(opened.isEmpty(), qPrintable(opened.join(QLatin1String(", "))));
        QVERIFY(after.size() <= before.size());
        QCOMPARE(LockFilesOfThisProcess(), QStringList());
    }

    // A press that finds the port held by a terminal program leaves the line as
    // that program set it: speed, framing and its exclusive claim.
    void held_line_is_left_as_found()
    {
        SimulatedPort port;
        PortHolder holder(QStringLiteral("exclusive"), port.path());
        QVERIFY(holder.ok);
        const QByteArray before = holder.line();
        QVERIFY2(before.contains("exclusive 1"), before.constData());
        for (const QLatin1String action : {ReadAction, EraseAction, DetectAction}) {
            StderrCapture stderrText;
            Press(action);
            const QString diagnostic = stderrText.text();
            QVERIFY2(diagnostic.contains(QLatin1String("busy")), qPrintable(diagnostic));
            QCOMPARE(holder.line(), before);
        }
        QCOMPARE(port.device.log(), QList<QByteArray>{});
    }

    // What an operator who is not root meets: lock files and holders of other
    // users, which the program may see but not remove or inspect.
    void refused_to_operator_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("cause"); // %1: the port's lock file; empty: no failure
        QTest::newRow("nothing in the way") << "free"
                                            << "";
        QTest::newRow("another user's live lock file")
            << "live-lock"
            << "the port is busy (process %2, test_faults, holds its lock file %1); if no program "
               "uses the port, remove it (sudo rm %1)";
        QTest::newRow("root's stale lock file")
            << "stale-lock"
            << "stale lock file %1 left by process %2, which has ended; remove it (sudo rm %1)";
        QTest::newRow("root's lock file, its number now another program's")
            << "reused-lock"
            << "the lock file %1 of com-data-transmission names process %2, sleep, which is "
               "running another program; if no program uses the port, remove it (sudo rm %1)";
        QTest::newRow("held in exclusive mode by root")
            << "exclusive"
            << "the port is busy (another program has it in exclusive mode)";
        QTest::newRow("held with flock by root")
            << "flock"
            << "the port is busy (another program holds a lock on it)";
        QTest::newRow("readable, not writable") << "read-only"
                                                << "no access (is the user in the dialout group?)";
    }
    void refused_to_operator()
    {
        QFETCH(QString, setup);
        QFETCH(QString, cause);
        if (geteuid() != 0)
            QSKIP("needs root, to act as another user");
        SimulatedPort port;
        AnswerWell(port.device);
        const QString lockPath = LockDirectories.first() + u'/' + LockName(port.path());
        const auto removeLock = qScopeGuard([&] { QFile::remove(lockPath); });
        SleepingProcess other;
        std::unique_ptr<PortHolder> holder;
        qint64 pid = 0;
        if (setup == QLatin1String("live-lock")) {
            pid = QCoreApplication::applicationPid();
            QVERIFY(
                WriteLockFile(port.path(), QByteArray::number(pid).rightJustified(10, ' ') + '\n'));
        } else if (setup == QLatin1String("stale-lock")) {
            pid = DeadProcess();
            QVERIFY(
                WriteLockFile(port.path(), QByteArray::number(pid).rightJustified(10, ' ') + '\n'));
        } else if (setup == QLatin1String("reused-lock")) {
            pid = other.processId();
            QVERIFY(WriteLockFile(port.path(),
                                  QByteArray::number(pid) + "\ncom-data-transmission\nbench\n"));
        } else if (setup == QLatin1String("exclusive") || setup == QLatin1String("flock")) {
            holder = std::make_unique<PortHolder>(setup, port.path());
            QVERIFY(holder->ok);
        }
        if (holder) {
            // Input the holder has not read yet, which is its own.
            port.device.send("pending\n");
            QTest::qWait(100);
        }
        const QByteArray line = holder ? holder->line() : QByteArray();

        const OperatorRun run = RunAsOperator(port.path(), setup != QLatin1String("read-only"));
        QVERIFY2(run.ok, qPrintable(run.diagnostic));
        if (cause.isEmpty()) {
            QCOMPARE(run.diagnostic, QString());
            QCOMPARE(port.device.log(), QList<QByteArray>{ReadCommand});
            return;
        }
        const QString why = cause.contains(u'%') ? cause.arg(lockPath).arg(pid) : cause;
        QCOMPARE(run.diagnostic,
                 QStringLiteral("Read: cannot open %1: %2\n").arg(port.path(), why));
        QCOMPARE(port.device.log(), QList<QByteArray>{});
        if (holder)
            QCOMPARE(holder->line(), line);
    }

    // What another local user (root here) may leave at the port's lock path,
    // met by an operator who is not root: each ends the press with one line
    // naming the lock file and what is wrong with it, before Qt's own lock code
    // reads it; nothing is sent, and no more is read than a lock file holds.
    void hostile_lock_path_data()
    {
        QTest::addColumn<int>("setup");
        for (int i = 0; i < int(std::size(LockPathSetups)); ++i)
            QTest::newRow(LockPathSetups[i].name) << i;
    }
    void hostile_lock_path()
    {
        QFETCH(int, setup);
        const LockPathSetup &row = LockPathSetups[setup];
        if (geteuid() != 0)
            QSKIP("needs root, to act as two users");
        SimulatedPort port;
        AnswerWell(port.device);
        // The program of root's that the lock file names.
        QTemporaryDir dir;
        const QByteArray name = row.holder == LongNamed     ? "program-with-a-long-name"
                                : row.holder == EscapeNamed ? EscapeSequenceName
                                                            : "sleep";
        QProcess program;
        program.start(ProgramNamed(dir, name, QStringLiteral("/bin/sleep")),
                      {QStringLiteral("60")});
        QVERIFY(program.waitForStarted());
        const auto stopProgram = qScopeGuard([&program] {
            program.kill();
            program.waitForFinished();
        });
        const QByteArray beyond =
            QByteArray::number(ReadAll("/proc/sys/kernel/pid_max").trimmed().toLongLong() + 1);
        const QByteArray pid = QByteArray::number(program.processId());
        qstrncpy(LockText, QByteArray(row.text).replace("PID_MAX+1", beyond).replace("PID", pid),
                 sizeof LockText);

        const OperatorRun run = RunAsOperator(port.path(), true, row.arrange);
        QVERIFY2(run.ok, qPrintable(run.diagnostic));
        QVERIFY2(run.bytesRead >= 0 && run.bytesRead < qint64(4) * 1024 * 1024,
                 qPrintable(QString::number(run.bytesRead)));
        QString cause = QString::fromUtf8(row.cause);
        if (cause.isEmpty()) {
            QCOMPARE(run.diagnostic, QString());
            QCOMPARE(port.device.log(), QList<QByteArray>{ReadCommand});
            return;
        }
        if (cause.startsWith(u'#'))
            cause = QStringLiteral("the lock file <lock> names process %1, which cannot exist "
                                   "(process numbers run from 1 to %2);")
                        .arg(cause.mid(1), QString::number(beyond.toLongLong() - 1));
        if (cause.endsWith(u';'))
            cause += QStringLiteral(" remove it (sudo rm <lock>)");
        cause.replace(QLatin1String("PID_MAX+1"), QString::fromLatin1(beyond))
            .replace(QLatin1String("<lock>"), QStringLiteral("/var/lock/") + LockName(port.path()))
            .replace(QLatin1String("<pid>"), QString::fromLatin1(pid));
        QCOMPARE(run.diagnostic,
                 QStringLiteral("Read: cannot open %1: %2\n").arg(port.path(), cause));
        QCOMPARE(port.device.log(), QList<QByteArray>{});
    }

    // A process in another mount namespace (a container) holding its own line
    // under the port's name does not hold the port: the press goes through.
    void same_name_elsewhere_is_not_the_port()
    {
        if (geteuid() != 0)
            QSKIP("needs root, for a mount namespace");
        SimulatedPort port;
        DeviceSimulator other;
        AliasHolder holder(port.path(), other.portPath());
        QVERIFY(holder.ok);
        readAndEraseWork(port);
    }

    // A descriptor that another process holds on a mount that has stopped
    // answering (an sshfs or NFS server gone) must not hold up the search for
    // the port's holders: the press ends in its usual time.
    void stalled_mount_does_not_stall_a_press()
    {
        if (geteuid() != 0)
            QSKIP("needs root, to mount a file system");
        SimulatedPort port;
        AnswerWell(port.device);
        // A press that waited on the stall would take all of it.
        constexpr int StallMs = 60000;
        StalledMount stalled(StallMs);
        QVERIFY(stalled.ok);
        QElapsedTimer timer;
        timer.start();
        Press(ReadAction);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(ui::Display->text(), QStringLiteral("042"));
        QVERIFY2(elapsed < StallMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    }

    // The pauses are the device's due: however soon the device answers, the
    // message comes no sooner than the pauses allow. Only the message with
    // nothing to probe must come without the probe's pause.
    void pauses_are_kept_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("listed"); // the device's port is listed
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("atLeastMs");
        // 0: no upper bound. One press in a few that stays under it is enough:
        // a pause the press took is in every one, a busy machine's delay not.
        QTest::addColumn<int>("belowMs");
        QTest::newRow("detect") << QString(DetectAction) << true << "Connected! \n%1" << 1800 << 0;
        QTest::newRow("read") << QString(ReadAction) << true << "042" << 1300 << 0;
        QTest::newRow("erase") << QString(EraseAction) << true << "Erase Completed!" << 1300 << 0;
        QTest::newRow("detect without any port")
            << QString(DetectAction) << false << "No device detected..." << PrintMs
            << PrintMs + ProbeDelayMs;
    }
    void pauses_are_kept()
    {
        QFETCH(QString, action);
        QFETCH(bool, listed);
        QFETCH(QString, message);
        QFETCH(int, atLeastMs);
        QFETCH(int, belowMs);
        SimulatedPort port;
        port.device.setReply(CommandOf(action), GoodReplyTo(action));
        const ListedPorts none(PortList{});
        std::optional<ListedPorts> one;
        if (listed)
            one.emplace(PortList{{port.path(), Ch340}});
        const int presses = belowMs ? 5 : 1;
        qint64 fastest = std::numeric_limits<qint64>::max();
        for (int press = 0; press < presses && !(belowMs && fastest < belowMs); ++press) {
            QElapsedTimer timer;
            timer.start();
            Press(action);
            const qint64 elapsed = timer.elapsed();
            QCOMPARE(ui::Display->text(),
                     message.contains(u'%') ? message.arg(port.path()) : message);
            QVERIFY2(elapsed >= atLeastMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
            fastest = qMin(fastest, elapsed);
        }
        if (belowMs)
            QVERIFY2(fastest < belowMs, qPrintable(QStringLiteral("%1 ms").arg(fastest)));
    }

    // SIGTERM ends the program within a second even when it is stuck where no
    // signal it handles can reach it, with one line saying so and status 1; the
    // lock file of the port it had open goes with it.
    void stop_request_ends_a_stuck_program()
    {
        if (geteuid() != 0)
            QSKIP("needs root, to mount a file system");
        SimulatedPort port;
        const QString lock = LockDirectories.first() + u'/' + LockName(port.path());
        QProcess stuck;
        stuck.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--stuck"), port.path()});
        QVERIFY(stuck.waitForReadyRead(10000));
        QCOMPARE(stuck.readLine().trimmed(), QByteArray("stuck"));
        QVERIFY(QFile::exists(lock));
        QTest::qWait(200); // into the stat()
        QElapsedTimer timer;
        timer.start();
        stuck.terminate();
        // Stuck as it is, it never ends by itself: ending at all is its guard's work.
        const bool ended = stuck.waitForFinished(60000);
        const qint64 elapsed = timer.elapsed();
        if (!ended) {
            stuck.kill();
            stuck.waitForFinished();
        }
        QVERIFY2(ended, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QCOMPARE(stuck.exitStatus(), QProcess::NormalExit);
        QCOMPARE(stuck.exitCode(), 1);
        QCOMPARE(stuck.readAllStandardError(),
                 QByteArray("com-data-transmission: stopped: the program was asked to end and did "
                            "not finish within a second\n"));
        QVERIFY(!QFile::exists(lock));
    }

    // A request to end (what SIGTERM, SIGINT and SIGHUP make) cuts the exchange's
    // second short: the port is closed and its lock file gone at once, and no
    // press runs after it. It cannot be taken back: this runs last.
    void stop_request_closes_the_port()
    {
        SimulatedPort port;
        AnswerWell(port.device);
        // Once the command is out the press is in its second's wait, or about
        // to be: the request comes then.
        std::atomic<bool> pressed{false};
        std::unique_ptr<QThread> stopper(QThread::create([&port, &pressed] {
            while (port.device.log().isEmpty() && !pressed)
                QThread::msleep(1);
            if (!pressed)
                platform::RequestStop();
        }));
        stopper->start();
        QString diagnostic;
        QSet<int> open;
        QStringList locks;
        const QString before = ui::Display->text();
        {
            StderrCapture stderrText;
            Press(ReadAction);
            open = DescriptorsOn(port.path());
            locks = LockFilesOfThisProcess();
            Press(EraseAction);
            diagnostic = stderrText.text();
        }
        pressed = true;
        stopper->wait();
        QCOMPARE(diagnostic, QStringLiteral("Read: stopped: the program was asked to end\n"));
        QCOMPARE(open, QSet<int>());
        QCOMPARE(locks, QStringList());
        QCOMPARE(port.device.log(), QList<QByteArray>{ReadCommand});
        QCOMPARE(ui::Display->text(), before);
    }

private:
    static void faultRows(const QStringList &kinds)
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("action");
        for (int i = 0; i < int(std::size(Faults)); ++i) {
            const QString name = QLatin1String(Faults[i].name);
            if (std::none_of(kinds.begin(), kinds.end(),
                             [&](const QString &kind) { return name.contains(kind); }))
                continue;
            for (const QLatin1String action : {ReadAction, EraseAction, DetectAction})
                QTest::addRow("%s: %s", action.data(), Faults[i].name) << i << QString(action);
        }
    }

    void runFault()
    {
        QFETCH(int, fault);
        QFETCH(QString, action);
        const Fault &f = Faults[fault];
        SimulatedPort port;
        AnswerWell(port.device);
        const QString path = port.path();
        QString listedAs = path;
        const QSet<int> descriptors = DescriptorsOn(path);
        ui::Display->setText(QStringLiteral("before the fault"));

        QString diagnostic;
        qint64 elapsed;
        qint64 takenIn;
        {
            const Arranged arranged = f.arrange(port, CommandOf(action), listedAs);
            if (arranged.skip)
                QSKIP(arranged.skip);
            QVERIFY2(!arranged.failure, arranged.failure);
            QVERIFY2(arranged.held, "the fault set nothing up");
            StderrCapture stderrText;
            const qint64 readBefore = BytesReadByThisProcess();
            QVERIFY2(readBefore >= 0, "cannot read /proc/self/io");
            QElapsedTimer timer;
            timer.start();
            Press(action);
            elapsed = timer.elapsed();
            takenIn = BytesReadByThisProcess() - readBefore;
            diagnostic = stderrText.text();
        }

        if ((f.traits & MayPassAsReply) && diagnostic.isEmpty()) {
            QCOMPARE(ui::Display->text(), NoAnswerMessageOf(action));
        } else {
            QVERIFY2(diagnostic.count(u'\n') == 1 && diagnostic.endsWith(u'\n'),
                     qPrintable(diagnostic));
            QVERIFY2(diagnostic.startsWith(action + QStringLiteral(": ")), qPrintable(diagnostic));
            QVERIFY2(diagnostic.contains(QLatin1String(f.cause)), qPrintable(diagnostic));
            QVERIFY2(OneLineOfText(diagnostic), qPrintable(diagnostic));
            if (f.traits & NamesPort)
                QVERIFY2(diagnostic.contains(listedAs), qPrintable(diagnostic));
            QCOMPARE(ui::Display->text(), QStringLiteral("before the fault"));
        }
        QCOMPARE(port.device.log(), (f.traits & ReachesDevice)
                                        ? QList<QByteArray>{CommandOf(action)}
                                        : QList<QByteArray>{});
        // What the press must wait, whatever the fault: detect pauses before
        // its probe when it found a port to probe, an exchange that sent its
        // command waits out its second, and a message shown pauses before it.
        // A refusal before the port is opened waits for nothing more.
        const int pauses =
            (action == DetectAction && !(f.traits & NoDevicePort) ? ProbeDelayMs : 0) +
            ((f.traits & WaitsReply) ? ReplyWaitMs : 0) + (diagnostic.isEmpty() ? PrintMs : 0);
        QVERIFY2(elapsed >= pauses,
                 qPrintable(
                     QStringLiteral("%1 ms, below the %2 ms of pauses").arg(elapsed).arg(pauses)));
        // However fast a device sends, an exchange takes in one reply's cap and
        // one byte more at most; what the tty discards meanwhile is no measure of
        // the program. This process's other reads are small: the command the
        // device reads, a lock file.
        QVERIFY2(takenIn < MaxReplyBytes + qint64(8) * 1024,
                 qPrintable(QStringLiteral("%1 bytes read").arg(takenIn)));
        QVERIFY2(DescriptorsOn(path).subtract(descriptors).isEmpty(), "the port was left open");
        QCOMPARE(LockFilesOfThisProcess(), QStringList());

        readAndEraseWork(port);
    }

    static void invalidUtf8Rows()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<int>("at"); // where in the good reply: -1 at the end
        QTest::newRow("0xFF as the first byte") << QByteArray("\xff") << 0;
        QTest::newRow("0xFF as the last byte") << QByteArray("\xff") << -1;
        QTest::newRow("0xFE inside") << QByteArray("\xfe") << 2;
        QTest::newRow("lone continuation byte") << QByteArray("\x80") << 1;
        QTest::newRow("two-byte sequence cut at the end") << QByteArray("\xc3") << -1;
        QTest::newRow("three-byte sequence cut inside") << QByteArray("\xe2\x82") << 2;
        QTest::newRow("four-byte sequence cut at the end") << QByteArray("\xf0\x9f\x98") << -1;
        QTest::newRow("overlong two-byte /") << QByteArray("\xc0\xaf") << 1;
        QTest::newRow("overlong three-byte NUL") << QByteArray("\xe0\x80\x80") << 0;
        QTest::newRow("overlong four-byte") << QByteArray("\xf0\x80\x80\xaf") << -1;
        QTest::newRow("UTF-16 surrogate") << QByteArray("\xed\xa0\x80") << 3;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << 1;
    }

    void runInvalidUtf8(const QString &action)
    {
        QFETCH(QByteArray, bad);
        QFETCH(int, at);
        SimulatedPort port;
        AnswerWell(port.device);
        QByteArray reply = GoodReplyTo(action);
        reply.insert(at < 0 ? reply.size() : at, bad);
        port.device.setReply(CommandOf(action), reply + "\r\n");
        const QSet<int> descriptors = DescriptorsOn(port.path());
        ui::Display->setText(QStringLiteral("before the fault"));

        QString diagnostic;
        {
            StderrCapture stderrText;
            Press(action);
            diagnostic = stderrText.text();
        }
        QVERIFY2(diagnostic.count(u'\n') == 1 && diagnostic.endsWith(u'\n'),
                 qPrintable(diagnostic));
        QVERIFY2(diagnostic.startsWith(action + QStringLiteral(": ")), qPrintable(diagnostic));
        QVERIFY2(diagnostic.contains(port.path()), qPrintable(diagnostic));
        QVERIFY2(diagnostic.contains(QLatin1String("not valid UTF-8")), qPrintable(diagnostic));
        QCOMPARE(ui::Display->text(), QStringLiteral("before the fault"));
        QVERIFY2(DescriptorsOn(port.path()).subtract(descriptors).isEmpty(),
                 "the port was left open");

        readAndEraseWork(port);
    }

    // The next read and erase open the port (wherever it now is) and succeed.
    static void readAndEraseWork(SimulatedPort &port)
    {
        AnswerWell(port.device);
        port.device.clearLog();
        StderrCapture stderrText;
        Press(ReadAction);
        QCOMPARE(ui::Display->text(), QStringLiteral("042"));
        Press(EraseAction);
        QCOMPARE(ui::Display->text(), QStringLiteral("Erase Completed!"));
        QCOMPARE(port.device.log(), (QList<QByteArray>{ReadCommand, EraseCommand}));
        QCOMPARE(stderrText.text(), QString());
    }

    // The PID of a process that has ended.
    static qint64 DeadProcess()
    {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        waitpid(child, nullptr, 0);
        return child;
    }
};

// The program stuck in a call no handled signal interrupts: a stat() on a
// mount that no longer answers, which only the end of the process ends.
// Stuck with `port` open, and so its lock file made.
int WaitOnStalledMount(const QString &port)
{
    platform::PrepareProcess();
    const QTemporaryDir dir;
    int connection = -1;
    const int stalled = StalledDescriptor(dir, connection);
    if (stalled < 0)
        return 2;
    platform::SerialLine line;
    if (line.OpenExclusively(port))
        return 3;
    std::puts("stuck");
    (void)std::fflush(stdout);
    struct stat never;
    fstat(stalled, &never);
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], "--hold") == 0)
        return HoldPort(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 3 && qstrcmp(argv[1], "--stall") == 0)
        return HoldStalledMount(std::atoi(argv[2]));
    if (argc == 4 && qstrcmp(argv[1], "--alias") == 0)
        return HoldUnderAlias(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 4 && qstrcmp(argv[1], "--try-open") == 0)
        return TryOpen(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 3 && qstrcmp(argv[1], "--stuck") == 0)
        return WaitOnStalledMount(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && qstrcmp(argv[1], "--exchange") == 0) {
        QCoreApplication app(argc, argv);
        RunGuarded("Read",
                   [port = QString::fromLocal8Bit(argv[2])] { Exchange(port, ReadCommand); });
        std::printf("%lld\n", static_cast<long long>(BytesReadByThisProcess()));
        return 0;
    }
    // As the program starts: the stop pipe is made here, not counted as a leak.
    platform::PrepareProcess();
    QApplication app(argc, argv);
    FaultTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_faults.moc"
