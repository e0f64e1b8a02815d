// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Shows a status message: clears the status line, blocks 0.3 s without serving
// events, then sets Text.
void Print(const QString &Text);
