// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace platform {

// The models that udev recorded for the tty devices at `sysPaths` (under
// /sys/devices), in their order: each one's ID_MODEL, read through libudev as Qt's
// enumerator reads it and shown as Qt shows it ("_" as " "); "" where udev
// recorded none.
QList<QString> UdevModels(const QList<QByteArray> &sysPaths);

} // namespace platform
