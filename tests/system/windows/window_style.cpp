// SPDX-License-Identifier: MIT
// Prints the frame of the top-level window with the given title as Windows sees
// it, for the Wine tests (tests/system/wine/window_cases.py):
//   window_style.exe "COM data transmission"
// prints e.g. "WS_CAPTION WS_SYSMENU WS_MINIMIZEBOX" (the style bits that shape the
// frame and its buttons) and exits 0; exits 1 when no such window is there.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fputs("usage: window_style.exe TITLE\n", stderr);
        return 2;
    }
    const HWND window = FindWindowW(nullptr, argv[1]);
    if (!window) {
        std::fwprintf(stderr, L"no window titled \"%ls\"\n", argv[1]);
        return 1;
    }
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    const struct {
        LONG_PTR bit;
        const char *name;
    } bits[] = {
        {WS_CAPTION, "WS_CAPTION"},         {WS_SYSMENU, "WS_SYSMENU"},
        {WS_THICKFRAME, "WS_THICKFRAME"},   {WS_DLGFRAME, "WS_DLGFRAME"},
        {WS_MINIMIZEBOX, "WS_MINIMIZEBOX"}, {WS_MAXIMIZEBOX, "WS_MAXIMIZEBOX"},
    };
    const char *separator = "";
    for (const auto &bit : bits) {
        // WS_CAPTION is WS_BORDER | WS_DLGFRAME: all of a bit's flags must be set.
        if ((style & bit.bit) == bit.bit) {
            std::printf("%s%s", separator, bit.name);
            separator = " ";
        }
    }
    std::printf("\n");
    return 0;
}
