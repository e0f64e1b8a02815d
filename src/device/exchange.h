// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Every device command is one exchange: open the port at 9600 8N1, write the
// six-byte command, wait one second, take what has arrived, close. Returns the
// reply decoded as UTF-8 and trimmed; throws DeviceError on any failure, with the
// port closed again.
QString Exchange(const std::optional<QString> &port, const QByteArray &command);

// What one exchange collects at most; a device that sends more is babbling.
constexpr qsizetype MaxReplyBytes = qsizetype(64) * 1024;
