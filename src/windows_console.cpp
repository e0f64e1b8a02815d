#include "windows_console.h"

#include <windows.h>

#include <cstdio>
#include <iostream>

void ReachParentConsole()
{
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (std::freopen("CONOUT$", "w", stderr))
        std::cerr.clear();
}
