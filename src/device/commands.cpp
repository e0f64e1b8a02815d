// SPDX-License-Identifier: MIT
#include "device/commands.h"

#include "device/device_error.h"
#include "device/exchange.h"
#include "device/pause.h"
#include "device/ports.h"
#include "device/replies.h"
#include "device/status_line.h"
#include "platform/escaped.h"

#include <QStringList>
#include <algorithm>

namespace {
constexpr char ProbeCommand[] = "<GO!!>";
constexpr char ReadCommand[] = "<READ>";
constexpr char EraseCommand[] = "<ERAS>";
constexpr int ProbeDelayMs = 500;

// The ports a search saw, for the operator to tell which is which: each name
// with its description, quoted as replies are (one line, control characters
// escaped, cut short), and no more than the first few of a long list.
QString SeenPorts(const PortList &ports)
{
    constexpr qsizetype Named = 8;
    QStringList seen;
    for (const PortEntry &port : ports.first(std::min(ports.size(), Named)))
        seen << Quoted(port.name) + QStringLiteral(": ") + Quoted(port.description);
    if (ports.size() > Named)
        seen << QStringLiteral("and %1 more").arg(ports.size() - Named);
    return seen.join(QStringLiteral(", "));
}
} // namespace

void DetectDevice()
{
    const PortList ports = ListPorts();
    if (ports.isEmpty()) {
        ShowStatus(NoPortsMessage);
        return;
    }
    const std::optional<QString> port = FirstDevicePort(ports);
    if (!port)
        throw DeviceError(QStringLiteral("no CH340 port found among %1 serial port(s): %2")
                              .arg(ports.size())
                              .arg(SeenPorts(ports)));
    Pause(ProbeDelayMs);
    Get_COM(*port);
}

void Get_COM(const QString &COM0)
{
    ShowStatus(ProbeMessage(Exchange(COM0, ProbeCommand), COM0));
}

void Read_Data(const std::optional<QString> &COM)
{
    const QString reply = Exchange(COM, ReadCommand);
    const std::optional<QString> message = ReadMessage(reply);
    if (!message)
        throw DeviceError(QStringLiteral("the read reply from %1 has fewer than three "
                                         "characters after its first \"n\": %2")
                              .arg(platform::Escaped(*COM), Quoted(reply)));
    ShowStatus(*message);
}

void Erase(const std::optional<QString> &COM)
{
    ShowStatus(EraseMessage(Exchange(COM, EraseCommand)));
}
