// SPDX-License-Identifier: MIT
#pragma once

#include "device/ports.h"

#include <iostream>
#include <sstream>
#include <string>

// Swaps in a port lister for the lifetime of the object.
struct ScopedLister {
    explicit ScopedLister(PortLister lister) : previous(SetPortLister(std::move(lister))) {}
    ~ScopedLister() { SetPortLister(previous); }
    ScopedLister(const ScopedLister &) = delete;
    ScopedLister &operator=(const ScopedLister &) = delete;
    PortLister previous;
};

// A fixed port list for the lifetime of the object.
struct ListedPorts : ScopedLister {
    explicit ListedPorts(const PortList &ports) : ScopedLister([ports] { return ports; }) {}
};

// Collects what is written to std::cerr while it lives.
struct CapturedStderr {
    CapturedStderr() : saved(std::cerr.rdbuf(buffer.rdbuf())) {}
    ~CapturedStderr() { std::cerr.rdbuf(saved); }
    QString text() const { return QString::fromStdString(buffer.str()); }
    std::ostringstream buffer;
    std::streambuf *saved;
};
