// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

// Runs one button action; any failure becomes one diagnostic line ("Read:
// cannot open /dev/ttyUSB0: ...") and never reaches the event loop.
void RunGuarded(const char *action, const std::function<void()> &run);
