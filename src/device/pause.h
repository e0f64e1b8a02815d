// SPDX-License-Identifier: MIT
#pragma once

#include "device/device_error.h"

// The blocking pauses of the actions. A request to end the program (SIGTERM,
// SIGINT, SIGHUP) cuts a pause short: Pause then throws Stopped, so that the
// action closes its port and drops its lock on its way out, and every pause
// after it throws at once.
void Pause(int ms);

struct Stopped : DeviceError {
    Stopped() : DeviceError(QStringLiteral("stopped: the program was asked to end")) {}
};
