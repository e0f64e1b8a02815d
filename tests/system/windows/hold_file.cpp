// SPDX-License-Identifier: MIT
// Holds a file open as a program that uses it would, so that Windows lets no
// one delete it, for the Wine tests (tests/system/wine/lifecycle_cases.py):
//   hold_file.exe FILE
// prints "held" once the file is open and keeps it open until it is killed.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fputs("usage: hold_file.exe FILE\n", stderr);
        return 2;
    }
    // Shared for reading only: deleting it fails with a sharing violation.
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    Sleep(INFINITE);
}
