// SPDX-License-Identifier: MIT
// The search for another process that has the port open: found among many
// processes and descriptors, and never "none" when the search itself cannot be
// made (descriptors, memory or threads short).
#include "device_simulator.h"
#include "platform/beyond_posix.h"
#include "platform/platform.h"
#include "platform/refusals.h"

#include <QFile>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Allocations with `new` fail while this says so: on every thread, or on all
// but the one that started the search.
enum class FailingNew { None, Everywhere, OnOtherThreads };
static std::atomic<FailingNew> failingNew{FailingNew::None};
static thread_local bool searchingThread = false; // set on the thread that searches

void *operator new(std::size_t size)
{
    const FailingNew failing = failingNew.load(std::memory_order_relaxed);
    if (failing == FailingNew::Everywhere ||
        (failing == FailingNew::OnOtherThreads && !searchingThread))
        throw std::bad_alloc();
    if (void *memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

constexpr uid_t ThisUser = uid_t(-1);
constexpr uid_t Nobody = 65534;

// Runs as `uid` (root makes itself nobody), still inspectable by that user: a
// process that changed its user is otherwise left to root alone.
bool BecomeUser(uid_t uid)
{
    return uid == ThisUser || (setgroups(0, nullptr) == 0 && setgid(Nobody) == 0 &&
                               setuid(uid) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0);
}

// Processes that hold descriptors for the search to look through, children of
// this one that wait until the crowd goes: `count` processes of `each`
// descriptors (/dev/null and pipe ends) run as `owner`, then, with a holder,
// one more of as many run as the holder's owner that also has the device open,
// at its highest descriptor. Between fork and exit a child makes system calls
// only.
class Crowd {
public:
    struct Holder {
        QByteArray device; // empty: nobody holds it
        uid_t owner = ThisUser;
    };

    Crowd(int count, int each, uid_t owner, const Holder &holder)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            return;
        const int expected = count + (holder.device.isEmpty() ? 0 : 1);
        for (int i = 0; i < expected; ++i) {
            const bool holds = i == count;
            const pid_t child = fork();
            if (child == 0)
                _exit(Hold(ready[1], release[0], each, holds ? holder.owner : owner,
                           holds ? holder.device.constData() : nullptr));
            children.push_back(child);
            if (holds)
                holderPid = child;
        }
        close(ready[1]);
        char byte;
        int answered = 0;
        while (answered < expected && read(ready[0], &byte, 1) == 1)
            ++answered;
        close(ready[0]);
        ok = answered == expected;
    }
    ~Crowd()
    {
        close(release[1]);
        close(release[0]);
        for (pid_t child : children)
            waitpid(child, nullptr, 0);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    bool ok = false;
    qint64 holderPid = 0;

private:
    static int Hold(int ready, int release, int each, uid_t owner, const char *device)
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only what the crowd is made to hold, not this test program's own.
        const int readyAt = fcntl(ready, F_DUPFD, 1000);
        const int releaseAt = fcntl(release, F_DUPFD, 1000);
        if (readyAt < 0 || releaseAt < 0 || dup2(readyAt, 3) != 3 || dup2(releaseAt, 4) != 4)
            return 1;
        close_range(5, ~0U, 0);
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        const int null = open("/dev/null", O_RDWR);
        for (int held = 1; held < each;) {
            int ends[2];
            if (held % 3 == 1 && pipe(ends) == 0)
                held += 2;
            else if (dup(null) >= 0)
                ++held;
            else
                return 1;
        }
        if (device && open(device, O_RDWR | O_NOCTTY) < 0)
            return 1;
        if (!BecomeUser(owner) || write(3, "r", 1) != 1)
            return 1;
        char byte;
        return read(4, &byte, 1) < 0 ? 1 : 0; // the end of the crowd
    }

    int release[2] = {-1, -1};
    std::vector<pid_t> children;
};

// Whether a process may hold `each` descriptors and a few more.
bool MayHold(int each)
{
    rlimit files{};
    return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max > rlim_t(each) + 16;
}

// The answer of a search, as the tests compare it.
QString Answer(const platform::HolderSearch &search, qint64 holder)
{
    if (search.error)
        return QStringLiteral("cannot tell: ") + platform::SystemWords(search.error);
    if (!search.holder)
        return QStringLiteral("none");
    return search.holder == holder ? QStringLiteral("found")
                                   : QStringLiteral("found process %1").arg(search.holder);
}

// Leaves exactly `spare` descriptors free below the limit, the rest taken by
// /dev/null (in `taken`); false when the limit cannot be set so.
bool LeaveSpareDescriptors(int spare, std::vector<int> &taken)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 256);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        return false;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    if (errno != EMFILE || int(taken.size()) < spare)
        return false;
    for (int i = 0; i < spare; ++i) {
        close(taken.back());
        taken.pop_back();
    }
    return true;
}

// Limits the address space to what is in use and `spare` bytes more.
bool LeaveSpareMemory(long long spare)
{
    FILE *status = std::fopen("/proc/self/status", "re");
    if (!status)
        return false;
    char line[256];
    long long kib = -1;
    while (kib < 0 && std::fgets(line, sizeof line, status))
        (void)std::sscanf(line, "VmSize: %lld kB", &kib);
    (void)std::fclose(status);
    const rlimit memory{rlim_t(kib * 1024 + spare), RLIM_INFINITY};
    return kib > 0 && setrlimit(RLIMIT_AS, &memory) == 0;
}

// A search under a limit, in a process of its own: this test program run again
// as `--search DEVICE LIMIT AMOUNT`. LIMIT: "files", AMOUNT descriptors left
// free; "memory", AMOUNT bytes of address space left; "new", every `new`
// failing; "new-on-threads", every `new` on a thread the search starts
// failing; "threads", none to be had (for a user other than root); "none". It
// prints "found PID", "none" or "error ERRNO", made without the heap.
int SearchUnderLimit(const char *device, const char *limit, long long amount)
{
    bool set = true;
    std::vector<int> taken;
    if (std::strcmp(limit, "files") == 0)
        set = LeaveSpareDescriptors(int(amount), taken);
    else if (std::strcmp(limit, "memory") == 0)
        set = LeaveSpareMemory(amount);
    else if (std::strcmp(limit, "threads") == 0) {
        const rlimit none{0, 0};
        set = setrlimit(RLIMIT_NPROC, &none) == 0;
    }
    searchingThread = true;
    if (std::strcmp(limit, "new") == 0)
        failingNew = FailingNew::Everywhere;
    else if (std::strcmp(limit, "new-on-threads") == 0)
        failingNew = FailingNew::OnOtherThreads;
    if (!set)
        return 2;
    const platform::HolderSearch search =
        platform::FindProcessUsingDevice(dev_t(std::strtoull(device, nullptr, 10)));
    failingNew = FailingNew::None;
    char answer[64];
    const int n = search.holder  ? std::snprintf(answer, sizeof answer, "found %lld\n",
                                                 static_cast<long long>(search.holder))
                  : search.error ? std::snprintf(answer, sizeof answer, "error %d\n", search.error)
                                 : std::snprintf(answer, sizeof answer, "none\n");
    return write(1, answer, size_t(n)) == n ? 0 : 2;
}

// The open a press makes, with as few descriptors left as refuse it first,
// and a read sent if it is not refused: this test program run again as
// `--open PORT`. It prints the refusal, or "opened".
int OpenWithFewDescriptors(const QString &port)
{
    for (int spare = 0;; ++spare) {
        std::vector<int> taken;
        if (!LeaveSpareDescriptors(spare, taken))
            return 2;
        platform::SerialLine line;
        const platform::Refusal refusal = line.OpenExclusively(port);
        if (!refusal) {
            (void)line.WriteAll("<READ>");
            std::puts("opened");
            return 0;
        }
        for (const int fd : taken)
            close(fd);
        // Refused before the search, while the lock file is made: one more.
        if (!refusal->contains(QLatin1String("lock")) || spare == 15) {
            std::puts(qPrintable(*refusal));
            return 0;
        }
    }
}

} // namespace

class HolderSearchTest : public QObject {
    Q_OBJECT
private slots:
    // The process that has the port open is found wherever it stands: after
    // many processes, or behind thousands of descriptors in a process whose
    // descriptors the search shares out; none when nobody has it open, this
    // process aside.
    void finds_the_holder_among_many_data()
    {
        QTest::addColumn<int>("processes");
        QTest::addColumn<int>("each");
        QTest::addColumn<bool>("held");
        QTest::newRow("after 150 processes of 40") << 150 << 40 << true;
        QTest::newRow("behind 6 processes of 4000, its last") << 6 << 4000 << true;
        QTest::newRow("nobody holds it, 150 processes of 40") << 150 << 40 << false;
    }
    void finds_the_holder_among_many()
    {
        QFETCH(int, processes);
        QFETCH(int, each);
        QFETCH(bool, held);
        if (!MayHold(each))
            QSKIP("the descriptor limit is too low for the processes of this case");
        DeviceSimulator device;
        const QByteArray node = QFile::encodeName(device.portPath());
        struct stat port {};
        QVERIFY(stat(node.constData(), &port) == 0);
        // This process holds the line too: the search passes over itself.
        const int own = open(node.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(own >= 0);
        const Crowd crowd(processes, each, ThisUser, {held ? node : QByteArray(), ThisUser});
        QVERIFY(crowd.ok);
        const QString answer =
            Answer(platform::FindProcessUsingDevice(port.st_rdev), crowd.holderPid);
        close(own);
        QCOMPARE(answer, held ? QStringLiteral("found") : QStringLiteral("none"));
    }

    // Short of descriptors, memory or threads, the search finds the holder or
    // says why it cannot tell; it never answers "none". Behind the holder:
    // processes of more than 512 descriptors each.
    void a_limit_never_answers_none_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<qlonglong>("amount");
        QTest::addColumn<bool>("sixteenAtStart"); // as `ulimit -n 16` before it started
        QTest::addColumn<uint>("searcher");
        QTest::addColumn<uint>("crowdOwner");
        QTest::addColumn<uint>("holderOwner");
        QTest::addColumn<int>("processes");
        QTest::addColumn<int>("each");
        QTest::addColumn<QStringList>("answers");
        const QString found = QStringLiteral("found");
        const QString noFiles = QStringLiteral("cannot tell: ") + platform::SystemWords(EMFILE);
        const QString noMemory = QStringLiteral("cannot tell: ") + platform::SystemWords(ENOMEM);
        QTest::newRow("no descriptor left") << "files" << 0LL << false << ThisUser << ThisUser
                                            << ThisUser << 40 << 600 << QStringList{noFiles};
        QTest::newRow("one descriptor left") << "files" << 1LL << false << ThisUser << ThisUser
                                             << ThisUser << 40 << 600 << QStringList{noFiles};
        QTest::newRow("two descriptors left") << "files" << 2LL << false << ThisUser << ThisUser
                                              << ThisUser << 40 << 600 << QStringList{found};
        QTest::newRow("16 descriptors from the start")
            << "none" << 0LL << true << ThisUser << ThisUser << ThisUser << 40 << 600
            << QStringList{found};
        QTest::newRow("another user's processes, four descriptors left")
            << "files" << 4LL << false << ThisUser << Nobody << Nobody << 40 << 600
            << QStringList{found};
        QTest::newRow("other users' processes passed over")
            << "none" << 0LL << false << Nobody << ThisUser << Nobody << 40 << 600
            << QStringList{found};
        QTest::newRow("no thread to be had") << "threads" << 0LL << false << Nobody << Nobody
                                             << Nobody << 40 << 600 << QStringList{found};
        QTest::newRow("no memory to be had") << "new" << 0LL << false << ThisUser << ThisUser
                                             << ThisUser << 4 << 5000 << QStringList{noMemory};
        QTest::newRow("no memory on the search's threads")
            << "new-on-threads" << 0LL << false << ThisUser << ThisUser << ThisUser << 4 << 5000
            << QStringList{found, noMemory};
        for (const qlonglong kib : {0, 64, 9 * 1024, 17 * 1024})
            QTest::addRow("address space %lld KiB above its use", kib)
                << "memory" << kib * 1024 << false << ThisUser << ThisUser << ThisUser << 4 << 5000
                << QStringList{found, noMemory};
    }
    void a_limit_never_answers_none()
    {
        QFETCH(QString, limit);
        QFETCH(qlonglong, amount);
        QFETCH(bool, sixteenAtStart);
        QFETCH(uint, searcher);
        QFETCH(uint, crowdOwner);
        QFETCH(uint, holderOwner);
        QFETCH(int, processes);
        QFETCH(int, each);
        QFETCH(QStringList, answers);
#if defined(__SANITIZE_THREAD__)
        // Its runtime takes address space of its own and ends a child that
        // starts threads after a fork: the plain builds run these.
        QSKIP("not under ThreadSanitizer");
#elif defined(__SANITIZE_ADDRESS__)
        // Its runtime takes address space, descriptors and threads of its own
        // (and reports when it has none left): the plain builds run these.
        QSKIP("not under AddressSanitizer");
#endif
        if (geteuid() != 0 &&
            (searcher != ThisUser || crowdOwner != ThisUser || holderOwner != ThisUser))
            QSKIP("needs root, to run processes as another user");
        if (!MayHold(each))
            QSKIP("the descriptor limit is too low for the processes of this case");
        DeviceSimulator device;
        const QByteArray node = QFile::encodeName(device.portPath());
        struct stat port {};
        QVERIFY(stat(node.constData(), &port) == 0);
        const Crowd crowd(processes, each, crowdOwner, {node, holderOwner});
        QVERIFY(crowd.ok);

        QProcess search;
        search.setChildProcessModifier([sixteenAtStart, searcher] {
            const rlimit sixteen{16, 16};
            if ((sixteenAtStart && setrlimit(RLIMIT_NOFILE, &sixteen) != 0) ||
                !BecomeUser(searcher))
                _exit(3);
        });
        search.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--search"), QString::number(quint64(port.st_rdev)), limit,
                      QString::number(amount)});
        QVERIFY(search.waitForFinished(60000));
        QCOMPARE(search.exitStatus(), QProcess::NormalExit);
        QCOMPARE(search.exitCode(), 0);
        const QByteArrayList said = search.readAllStandardOutput().trimmed().split(' ');
        const QString answer =
            said.value(0) == "error"
                ? Answer({0, said.value(1).toInt()}, 0)
                : Answer({said.value(0) == "found" ? said.value(1).toLongLong() : 0, 0},
                         crowd.holderPid);
        QVERIFY2(answers.contains(answer), qPrintable(answer));
    }

    // A press short of descriptors for the search is refused with a line that
    // names the port and the cause, and sends nothing: here another program
    // has the port open as cat has it, with no lock of any kind.
    void an_open_refused_when_the_search_cannot_be_made()
    {
        if (access("/var/lock", W_OK) != 0 || access("/run/lock", W_OK) != 0)
            QSKIP("needs to write the port's lock file");
        DeviceSimulator device;
        const QString port = device.portPath();
        const QByteArray node = QFile::encodeName(port);
        const Crowd holder(0, 1, ThisUser, {node, ThisUser});
        QVERIFY(holder.ok);
        QProcess press;
        press.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--open"), port});
        QVERIFY(press.waitForFinished(60000));
        QCOMPARE(press.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(press.readAllStandardOutput().trimmed()),
                 platform::CannotTellIfHeld(port, platform::SystemWords(EMFILE)));
        // Bytes of our own behind anything the press sent: what the device
        // received before them is all it ever will from the press.
        const int line = open(node.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        QVERIFY(line >= 0);
        QCOMPARE(write(line, "<MARK>", 6), ssize_t(6));
        close(line);
        QTRY_VERIFY(device.bytesReceived().endsWith("<MARK>"));
        QCOMPARE(device.bytesReceived(), QByteArray("<MARK>"));
    }
};

int main(int argc, char *argv[])
{
    if (argc == 5 && std::strcmp(argv[1], "--search") == 0)
        return SearchUnderLimit(argv[2], argv[3], std::atoll(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0)
        return OpenWithFewDescriptors(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    HolderSearchTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_holder_search.moc"
