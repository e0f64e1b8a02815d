// SPDX-License-Identifier: MIT
#pragma once

#include "device/status_line.h"

#include <QStringList>

// Records what the commands show, in place of a window's status line, while it
// lives.
struct RecordedStatus {
    RecordedStatus() : previous(SetStatusLine([this](const QString &Text) { shown << Text; })) {}
    ~RecordedStatus() { SetStatusLine(previous); }
    RecordedStatus(const RecordedStatus &) = delete;
    RecordedStatus &operator=(const RecordedStatus &) = delete;
    QStringList shown; // oldest first
    StatusLine previous;
};
