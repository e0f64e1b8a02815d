// SPDX-License-Identifier: MIT
#include "device/ports.h"

#include "device/device_error.h"

#include <QSerialPortInfo>

namespace {

// Builds the port list and picks the device's port from it by description text alone. Entries from
// the platform or from Qt's enumerator both pass through Described, which gives a CH340 outside
// Windows the text that IsDevicePort searches for. ListPorts calls a replaceable lister, so
// COM_Number works on whichever source is set.
constexpr QLatin1String DeviceDescription("USB-SERIAL CH340");
constexpr quint16 Ch340VendorId = 0x1a86;
constexpr quint16 Ch340ProductIds[] = {0x7523, 0x7522}; // the family in serial mode

// Returns a reference so that SetPortLister can replace the stored lister in place.
PortLister &CurrentLister()
{
    static PortLister lister = SystemPorts;
    return lister;
}

bool IsCh340(std::optional<quint16> vendorId, std::optional<quint16> productId)
{
    // An absent vendor id compares unequal and fails here too; the product id is dereferenced
    // below, so it needs its own check.
    if (vendorId != Ch340VendorId || !productId)
        return false;
    for (quint16 id : Ch340ProductIds)
        if (*productId == id)
            return true;
    return false;
}

PortList Described(const QList<platform::NativePort> &native)
{
    PortList ports;
    for (const platform::NativePort &port : native)
        ports.append(
            {port.name, PortDescription(platform::ThisPlatform(), port.vendorId, port.productId,
                                        port.systemDescription, port.shortName)});
    return ports;
}

} // namespace

PortList SystemPorts()
{
    std::optional<QList<platform::NativePort>> ports;
    if (const platform::Refusal refusal = platform::ReadNativePorts(ports))
        throw DeviceError(*refusal);
    return ports ? Described(*ports) : EnumeratorPorts();
}

PortList EnumeratorPorts()
{
    QList<platform::NativePort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        platform::NativePort port;
        port.name =
            platform::ThisPlatform() == Platform::Windows ? info.portName() : info.systemLocation();
        port.shortName = info.portName();
        port.systemDescription = info.description();
        if (info.hasVendorIdentifier())
            port.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.productId = info.productIdentifier();
        ports.append(port);
    }
    return Described(ports);
}

PortList ListPorts()
{
    return CurrentLister()();
}

PortLister SetPortLister(PortLister lister)
{
    return std::exchange(CurrentLister(), std::move(lister));
}

QString PortDescription(Platform platform, std::optional<quint16> vendorId,
                        std::optional<quint16> productId, const QString &systemDescription,
                        const QString &shortName)
{
    if (platform == Platform::Windows || !IsCh340(vendorId, productId))
        return systemDescription;
    // Ids 0x1a86 and 0x7523 on ttyUSB0 give "USB-SERIAL CH340 (ttyUSB0)", which contains the text
    // the match needs.
    return QStringLiteral("%1 (%2)").arg(DeviceDescription, shortName);
}

bool IsDevicePort(const PortEntry &port)
{
    return port.description.contains(DeviceDescription, Qt::CaseSensitive);
}

std::optional<QString> FirstDevicePort(const PortList &ports)
{
    // With several matching adapters, the earliest in list order wins.
    for (const PortEntry &port : ports)
        if (IsDevicePort(port))
            return port.name;
    return std::nullopt;
}

std::optional<QString> COM_Number()
{
    return FirstDevicePort(ListPorts());
}
