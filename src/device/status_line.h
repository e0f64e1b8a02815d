// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>

// Where the commands show their outcomes: the window's Print once the window
// is built, a recorder in tests. SetStatusLine returns the one it replaces.
using StatusLine = std::function<void(const QString &Text)>;
StatusLine SetStatusLine(StatusLine line);

// Shows one outcome through the status line set; nothing without one.
void ShowStatus(const QString &Text);
