// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <optional>

// The three device commands. Each runs one exchange with its own command, judges
// the reply and shows one message on the status line (SetStatusLine: the
// window's Print); a failure throws DeviceError and shows nothing.

// Finds the device's port and probes it.
void DetectDevice();
void Get_COM(const QString &COM0);

// COM is the result of COM_Number(): nothing when no device port was found.
void Read_Data(const std::optional<QString> &COM);
void Erase(const std::optional<QString> &COM);
