// SPDX-License-Identifier: MIT
#include "platform/platform.h"

namespace platform {

Platform ThisPlatform()
{
    return Platform::Windows;
}

// Qt's enumerator reads the same registry and device manager that Windows'
// own tools show.
Refusal ReadNativePorts(std::optional<QList<NativePort>> &ports)
{
    ports.reset();
    return std::nullopt;
}

} // namespace platform
