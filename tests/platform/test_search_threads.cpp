// SPDX-License-Identifier: MIT
#include "platform/beyond_posix.h"
#include "platform/descriptor_posix.h"
#include "platform/refusals.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using platform::Descriptor;

extern char **environ;

namespace {

QString Failed(const char *call, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call), platform::SystemWords(error));
}

// A pipe's two ends; neither open where it could not be made.
struct Pipe {
    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            in = Descriptor(ends[0]);
            out = Descriptor(ends[1]);
        }
    }
    Descriptor in, out;
};

// Processes that each keep descriptors open on /dev/null until this goes: cat,
// reading a pipe that this closes. Started by posix_spawn, which copies no
// memory, so that hundreds start in a moment; each has its descriptors once
// started.
class Crowd {
public:
    ~Crowd()
    {
        release.out.reset();
        for (const pid_t child : children) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Starts `count` more, each with `descriptors` on /dev/null; returns an
    // empty string, or what failed.
    QString startOrExplain(int count, int descriptors)
    {
        const Descriptor null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null.isOpen() || !release.in.isOpen())
            return Failed(null.isOpen() ? "pipe" : "open /dev/null", errno);
        posix_spawn_file_actions_t actions;
        if (const int error = posix_spawn_file_actions_init(&actions))
            return Failed("posix_spawn_file_actions_init", error);
        int error = posix_spawn_file_actions_adddup2(&actions, release.in.get(), 0) ||
                    posix_spawn_file_actions_adddup2(&actions, null.get(), 1);
        for (int fd = 3; !error && fd < 3 + descriptors; ++fd)
            error = posix_spawn_file_actions_adddup2(&actions, null.get(), fd);
        char cat[] = "cat";
        char *arguments[] = {cat, nullptr};
        for (int i = 0; !error && i < count; ++i) {
            pid_t pid = 0;
            error = posix_spawnp(&pid, cat, &actions, nullptr, arguments, environ);
            if (!error)
                children.push_back(pid);
        }
        (void)posix_spawn_file_actions_destroy(&actions);
        return error ? Failed("posix_spawn", error) : QString();
    }

private:
    std::vector<pid_t> children;
    Pipe release;
};

// A process that keeps descriptors open on /dev/null and, after them, one on
// a pseudo-terminal's slave side, which it closes when told. Forked from a
// process with threads, it makes system calls alone.
class Holder {
public:
    ~Holder()
    {
        command.out.reset();
        while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    QString startOrExplain(int descriptors, const char *slave)
    {
        if (!command.in.isOpen() || !answer.in.isOpen())
            return Failed("pipe", errno);
        pid = fork();
        if (pid < 0)
            return Failed("fork", errno);
        if (pid == 0)
            holdThenClose(descriptors, slave);
        command.in.reset();
        answer.out.reset();
        return answered() ? QString() : QStringLiteral("the holder ended before it was ready");
    }

    pid_t process() const { return pid; }

    // Has the holder close its descriptor on the pseudo-terminal; returns once
    // it has.
    bool closePseudoTerminal() { return write(command.out.get(), "c", 1) == 1 && answered(); }

private:
    bool answered()
    {
        char byte;
        return read(answer.in.get(), &byte, 1) == 1;
    }

    [[noreturn]] void holdThenClose(int descriptors, const char *slave)
    {
        close(command.out.get()); // the test's ends: its closing them must reach this
        close(answer.in.get());
        const int null = open("/dev/null", O_RDONLY);
        for (int i = 1; i < descriptors; ++i) {
            if (null < 0 || dup(null) < 0)
                _exit(2);
        }
        const int line = open(slave, O_RDWR | O_NOCTTY);
        if (line < 0 || write(answer.out.get(), "r", 1) != 1)
            _exit(3);
        char byte;
        if (read(command.in.get(), &byte, 1) == 1) {
            close(line);
            if (write(answer.out.get(), "c", 1) != 1)
                _exit(4);
            while (read(command.in.get(), &byte, 1) > 0) { // until the test ends
            }
        }
        _exit(0);
    }

    pid_t pid = -1;
    Pipe command; // to the holder
    Pipe answer;  // from it: ready, closed
};

} // namespace

// The search for the process that holds a device, among 200 processes of 50
// descriptors each: its threads share out the processes, and the descriptors
// of one that holds many.
class SearchThreadsTest : public QObject {
    Q_OBJECT
private slots:
    // As many descriptors as this user may have, for the holders of many.
    void initTestCase()
    {
        rlimit files{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &files) == 0);
        files.rlim_cur = files.rlim_max;
        QVERIFY(setrlimit(RLIMIT_NOFILE, &files) == 0);
    }

    void finds_the_one_holder_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("holderDescriptors");
        QTest::newRow("among many small processes") << 100 << 50;
        QTest::newRow("the last process, its descriptor the last of 900") << 199 << 900;
    }
    void finds_the_one_holder()
    {
        QFETCH(int, before);
        QFETCH(int, holderDescriptors);
        const Descriptor master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char slave[64];
        QVERIFY(master.isOpen() && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0 &&
                ptsname_r(master.get(), slave, sizeof slave) == 0);
        struct stat node;
        QVERIFY(stat(slave, &node) == 0);

        Crowd crowd;
        Holder holder;
        QString failed = crowd.startOrExplain(before, 50);
        if (failed.isEmpty())
            failed = holder.startOrExplain(holderDescriptors, slave);
        if (failed.isEmpty())
            failed = crowd.startOrExplain(199 - before, 50);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QCOMPARE(platform::FindProcessUsingDevice(node.st_rdev), qint64(holder.process()));

        QVERIFY(holder.closePseudoTerminal());
        QCOMPARE(platform::FindProcessUsingDevice(node.st_rdev), std::optional<qint64>());
    }
};

QTEST_GUILESS_MAIN(SearchThreadsTest)
#include "test_search_threads.moc"
