// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// What a check said in a process of its own, and how that process ended: its
// exit status, or -1 when it did not exit (a signal ended it) or never ran.
struct FromChild {
    QByteArray said;
    int status = -1;
};

// Runs `work` in a fork()ed child, whose limits and identity (which `work` may
// change first) end with it. `work` writes what it has to say into its argument
// and returns the child's exit status; what it said reaches the parent only
// when that is 0.
inline FromChild RunInChild(const std::function<int(QByteArray &said)> &work)
{
    int answer[2];
    if (pipe(answer) != 0)
        return {"no pipe", -1};
    const pid_t child = fork();
    if (child < 0) {
        close(answer[0]);
        close(answer[1]);
        return {"no child process", -1};
    }
    if (child == 0) {
        close(answer[0]);
        QByteArray said;
        int status = work(said);
        if (status == 0 && write(answer[1], said.constData(), size_t(said.size())) != said.size())
            status = 125;
        _exit(status);
    }
    close(answer[1]);
    FromChild from;
    char buffer[4096];
    for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;)
        from.said.append(buffer, n);
    close(answer[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        from.status = WEXITSTATUS(status);
    return from;
}
