// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace platform {

namespace {

std::atomic<bool> stopRequested{false};

// Windows starts a GUI program without a console. When it was started from one
// (cmd, PowerShell), this sends its standard error there, so the diagnostics show
// where the user typed the command. A standard error already redirected to a file
// or a pipe is left as it is.
void ReachParentConsole()
{
    const DWORD type = GetFileType(GetStdHandle(STD_ERROR_HANDLE));
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE)
        return;
    // Access denied: this process has a console already.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED)
        return;
    if (std::freopen("CONOUT$", "w", stderr))
        std::cerr.clear();
}

} // namespace

void PrepareProcess()
{
    ReachParentConsole();
}

// A Windows desktop always has the window somewhere to go.
bool StartWindowSystem(int, char **, const std::function<void()> &start)
{
    start();
    return true;
}

void WriteDiagnostic(const QString &line)
{
    std::cerr << line.toStdString() << std::endl;
}

void RequestStop() noexcept
{
    stopRequested = true;
}

bool StopRequested() noexcept
{
    return stopRequested;
}

// Nothing requests a stop on Windows but the program itself, so the wait
// needs no waking.
bool WaitUnlessStopped(int ms)
{
    if (StopRequested())
        return false;
    Sleep(DWORD(ms));
    return !StopRequested();
}

// No signal asks a Windows program to end; closing the window does.
void OnStopRequest(QObject *, std::function<void()>) {}

} // namespace platform
