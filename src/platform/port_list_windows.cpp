// SPDX-License-Identifier: MIT
#include "platform/platform.h"

namespace platform {

Platform ThisPlatform()
{
    return Platform::Windows;
}

// Qt's enumerator reads the same registry and device manager that Windows'
// own tools show.
std::optional<QList<NativePort>> NativePorts()
{
    return std::nullopt;
}

} // namespace platform
