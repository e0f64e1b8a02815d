// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// From the bytes of a reply to its text, how each command's reply text is judged,
// and the message it earns.

// Strict UTF-8: nothing on any invalid, overlong, surrogate or truncated sequence.
std::optional<QString> DecodeUtf8(const QByteArray &bytes);

inline const QString NoPortsMessage = QStringLiteral("No device detected...");
inline const QString NoAnswerMessage = QStringLiteral("No device detected!!!");
inline const QString ReadErrorMessage = QStringLiteral("Read Error!");
inline const QString EraseDoneMessage = QStringLiteral("Erase Completed!");
inline const QString EraseErrorMessage = QStringLiteral("Erase Error!");

// "Connected! " and the port on the next line when the device said root or Root.
QString ProbeMessage(const QString &reply, const QString &port);

// The three characters (code points) after the first lower-case "n", or
// "Read Error!" when there is none; nothing when fewer than three follow it.
std::optional<QString> ReadMessage(const QString &reply);

QString EraseMessage(const QString &reply);

// A reply as it may be quoted in a diagnostic: escaped, in double quotes, cut short.
QString Quoted(const QString &reply);
