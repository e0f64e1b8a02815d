// SPDX-License-Identifier: MIT
#include "device/ports.h"

#include <QSerialPortInfo>

#ifdef Q_OS_LINUX
#include "device/sysfs_ports.h"
#endif

namespace {

const QString DeviceDescription = QStringLiteral("USB-SERIAL CH340");
constexpr quint16 Ch340VendorId = 0x1a86;
constexpr quint16 Ch340ProductIds[] = {0x7523, 0x7522}; // the family in serial mode

constexpr Platform ThisPlatform =
#if defined(Q_OS_WIN)
    Platform::Windows;
#elif defined(Q_OS_MACOS)
    Platform::MacOS;
#else
    Platform::Linux;
#endif

PortLister &CurrentLister()
{
    static PortLister lister = SystemPorts;
    return lister;
}

bool IsCh340(std::optional<quint16> vendorId, std::optional<quint16> productId)
{
    if (vendorId != Ch340VendorId || !productId)
        return false;
    for (quint16 id : Ch340ProductIds)
        if (*productId == id)
            return true;
    return false;
}

} // namespace

PortList SystemPorts()
{
#ifdef Q_OS_LINUX
    if (std::optional<PortList> ports = SysfsPorts())
        return *ports;
#endif
    return EnumeratorPorts();
}

PortList EnumeratorPorts()
{
    PortList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const auto vendorId = info.hasVendorIdentifier()
                                  ? std::optional<quint16>(info.vendorIdentifier())
                                  : std::nullopt;
        const auto productId = info.hasProductIdentifier()
                                   ? std::optional<quint16>(info.productIdentifier())
                                   : std::nullopt;
        const QString name =
            ThisPlatform == Platform::Windows ? info.portName() : info.systemLocation();
        ports.append({name, PortDescription(ThisPlatform, vendorId, productId,
                                            info.description(), info.portName())});
    }
    return ports;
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
                        std::optional<quint16> productId,
                        const QString &systemDescription, const QString &shortName)
{
    if (platform == Platform::Windows || !IsCh340(vendorId, productId))
        return systemDescription;
    return QStringLiteral("%1 (%2)").arg(DeviceDescription, shortName);
}

bool IsDevicePort(const PortEntry &port)
{
    return port.description.contains(DeviceDescription, Qt::CaseSensitive);
}

std::optional<QString> FirstDevicePort(const PortList &ports)
{
    for (const PortEntry &port : ports)
        if (IsDevicePort(port))
            return port.name;
    return std::nullopt;
}

std::optional<QString> COM_Number()
{
    return FirstDevicePort(ListPorts());
}
