// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <stdexcept>

// An action that cannot go on. The guard around every button action prints it on
// the standard error stream and leaves the status line as it was.
struct DeviceError : std::runtime_error {
    explicit DeviceError(const QString &what) : std::runtime_error(what.toStdString()) {}
};
