#pragma once

#include "device/ports.h"
#include "device_simulator.h"

#include <iostream>
#include <sstream>
#include <string>

// The simulated device, listed to the program as the only serial port.
struct SimulatedPort {
    explicit SimulatedPort(const QString &description = QStringLiteral("USB-SERIAL CH340 (ttyUSB0)"))
        : previous(SetPortLister([this, description] {
              return PortList{{device.portPath(), description}};
          }))
    {
    }
    ~SimulatedPort() { SetPortLister(previous); }

    QString path() const { return device.portPath(); }

    DeviceSimulator device;
    PortLister previous;
};

// A fixed port list for the lifetime of the object.
struct ListedPorts {
    explicit ListedPorts(PortList ports)
        : previous(SetPortLister([ports] { return ports; }))
    {
    }
    ~ListedPorts() { SetPortLister(previous); }
    PortLister previous;
};

// Collects what is written to std::cerr while it lives.
struct CapturedStderr {
    CapturedStderr() : saved(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CapturedStderr() { std::cerr.rdbuf(saved); }
    QString text() const { return QString::fromStdString(buffer.str()); }
    std::ostringstream buffer;
    std::streambuf *saved;
};
