// SPDX-License-Identifier: MIT
#pragma once

#include "platform/platform.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

struct PortEntry {
    QString name;        // opens the port and is shown after "Connected! "
    QString description; // the only field the device match looks at
};
using PortList = QList<PortEntry>;
using PortLister = std::function<PortList()>;

using platform::Platform;

// The serial ports as the system lists them, in its order: the platform's own
// list (on Linux read from sysfs), else EnumeratorPorts. Throws DeviceError when
// the system's list cannot be read: that is not "no port".
PortList SystemPorts();

// The serial ports as Qt's enumerator (QSerialPortInfo) lists them.
PortList EnumeratorPorts();

// The one seam through which the program sees the port list. Tests swap in
// their own lister; SetPortLister returns the one it replaces.
PortList ListPorts();
PortLister SetPortLister(PortLister lister);

// How a port is described to the match rule. Windows' CH340 driver already says
// "USB-SERIAL CH340"; elsewhere the system only says "USB Serial" or the like, so
// a CH340 recognised by its USB ids is described the way Windows would.
QString PortDescription(Platform platform, std::optional<quint16> vendorId,
                        std::optional<quint16> productId, const QString &systemDescription,
                        const QString &shortName);

bool IsDevicePort(const PortEntry &port);
std::optional<QString> FirstDevicePort(const PortList &ports);

// The name of the device's port, or nothing when no port matches.
std::optional<QString> COM_Number();
