// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// While it lives, the line at `port` is a device that never stops: each read
// of it in this process returns as many bytes as were asked for, at once. No
// pseudo-terminal can (it buffers a few KiB, and no writer stays ahead of the
// reader for long), so endless_line.cpp answers such reads itself.
class EndlessLine {
public:
    explicit EndlessLine(const QString &port);
    ~EndlessLine();
    EndlessLine(const EndlessLine &) = delete;
    EndlessLine &operator=(const EndlessLine &) = delete;
    bool ok = false;
};
