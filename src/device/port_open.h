// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QSerialPort;

// Opens `serial` on `port` for one exchange and claims it, or throws DeviceError
// saying in plain words why not: no such port, no access, or busy because another
// program holds it (by Qt's lock, a LCK.. lock file or flock()).
void OpenPort(QSerialPort &serial, const QString &port);
