// SPDX-License-Identifier: MIT
#include "device/pause.h"

#include "platform/platform.h"

// Turns an interrupted platform wait into an exception that unwinds callers.
void Pause(int ms)
{
    if (!platform::WaitUnlessStopped(ms))
        throw Stopped();
}
