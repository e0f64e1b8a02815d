// SPDX-License-Identifier: MIT
#include "windows_console.h"

#include <windows.h>

#include <cstdio>
#include <iostream>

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
