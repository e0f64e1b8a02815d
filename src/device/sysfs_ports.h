// SPDX-License-Identifier: MIT
#pragma once

#include "device/ports.h"

#include <optional>

// The serial ports that Qt's enumerator lists on Linux, in its order, read straight
// from /sys/class/tty: a few files per serial port instead of libudev's dozens per
// tty device. Nothing when /sys/class/tty cannot be read.
std::optional<PortList> SysfsPorts();
