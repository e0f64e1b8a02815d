// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <io.h>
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

// Standard error's console, if it is one: ReachParentConsole may have pointed
// the C runtime's stderr at the console of the program that started this one.
HANDLE StderrConsole()
{
    const int descriptor = _fileno(stderr); // negative for a program without one
    if (descriptor < 0)
        return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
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
    const QString text = line + u'\n';
    // A GUI program's channel for its messages: DebugView shows it, also when the
    // program was started from Explorer and has no standard error.
    OutputDebugStringW(reinterpret_cast<const wchar_t *>(text.utf16()));
    // A console shows UTF-16 text as it is, whatever its code page; bytes would
    // be read in that code page and a localised error message garbled.
    if (const HANDLE console = StderrConsole()) {
        DWORD written = 0;
        std::cerr.flush();
        WriteConsoleW(console, text.utf16(), DWORD(text.size()), &written, nullptr);
        return;
    }
    std::cerr << line.toStdString() << std::endl; // UTF-8 into a file or a pipe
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
void OnStopRequest(QObject *, std::function<void()>)
{
}

} // namespace platform
