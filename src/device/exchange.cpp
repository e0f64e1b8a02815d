// SPDX-License-Identifier: MIT
#include "device/exchange.h"

#include "device/device_error.h"
#include "device/pause.h"
#include "device/replies.h"
#include "platform/escaped.h"
#include "platform/platform.h"

namespace {

// Carries one command over a serial line that is held only for the call, and turns the bytes that
// come back into text. Each platform step reports a refusal, which leaves here as a DeviceError,
// so later steps run only after earlier ones succeeded. A caller gets a whole decoded reply or an
// exception, never part of one.
constexpr int ReplyWaitMs = 1000;

QString HexPreview(const QByteArray &bytes)
{
    constexpr qsizetype Shown = 16;
    QString hex = QString::fromLatin1(bytes.left(Shown).toHex(' '));
    // A 20-byte reply shows its first 16 bytes, then " ...".
    if (bytes.size() > Shown)
        hex += QStringLiteral(" ...");
    return hex;
}

} // namespace

QString Exchange(const std::optional<QString> &port, const QByteArray &command)
{
    if (!port)
        throw DeviceError(QStringLiteral("no CH340 port found"));

    platform::SerialLine line; // closes the port on every way out of this function
    if (const platform::Refusal refusal = line.OpenExclusively(*port))
        throw DeviceError(*refusal);
    if (const platform::Refusal refusal = line.WriteAll(command))
        throw DeviceError(*refusal);

    Pause(ReplyWaitMs);

    QByteArray bytes;
    // Asking for one byte over the limit tells an overlong reply from one of exactly 65536 bytes,
    // which passes.
    if (const platform::Refusal refusal = line.ReadWaiting(bytes, MaxReplyBytes + 1))
        throw DeviceError(*refusal);
    if (bytes.size() > MaxReplyBytes)
        throw DeviceError(QStringLiteral("the reply from %1 is longer than %2 KiB, the device "
                                         "keeps sending; reply dropped")
                              .arg(platform::Escaped(*port))
                              .arg(MaxReplyBytes / 1024));
    const std::optional<QString> text = DecodeUtf8(bytes);
    if (!text)
        throw DeviceError(QStringLiteral("the reply from %1 is not valid UTF-8 (%2 bytes: %3)")
                              .arg(platform::Escaped(*port))
                              .arg(bytes.size())
                              .arg(HexPreview(bytes)));
    // Silence is no error here: an empty reply returns as empty text for the caller to judge.
    return text->trimmed();
}
