// SPDX-License-Identifier: MIT
#pragma once

#include "device_simulator.h"
#include "listed_ports.h"

// The simulated device, listed to the program as the only serial port.
struct SimulatedPort {
    explicit SimulatedPort(
        const QString &description = QStringLiteral("USB-SERIAL CH340 (ttyUSB0)"))
        : listed([this, description] {
              return PortList{{device.portPath(), description}};
          })
    {
    }

    QString path() const { return device.portPath(); }

    DeviceSimulator device;
    ScopedLister listed;
};
