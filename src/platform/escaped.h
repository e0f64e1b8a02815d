// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace platform {

// Text from outside (a device's reply, a process's, a program's or a port's
// name) as a diagnostic may show it: on one line, with no control or invisible
// formatting character left to act on a terminal (each is written as \xHH,
// \uHHHH or \UHHHHHHHH), and backslashes and double quotes escaped.
QString Escaped(QStringView text);

} // namespace platform
