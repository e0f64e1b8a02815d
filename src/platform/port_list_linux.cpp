// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <QRegularExpression>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libudev.h>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

const QByteArray TtyClassDir = QByteArrayLiteral("/sys/class/tty");

struct TtyDevice {
    QByteArray name;       // ttyUSB0
    QByteArray sysPath;    // /sys/devices/.../ttyUSB0/tty/ttyUSB0
    QByteArray parentPath; // the device it belongs to; empty for a virtual tty
};

// (Files and links go through the standard library rather than Qt's QFile and
// QFileInfo, which stat every file two or three times more.)
std::optional<QByteArray> ReadFile(const QByteArray &path)
{
    std::ifstream file(path.constData(), std::ios::binary);
    if (!file)
        return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return QByteArray::fromStdString(text);
}

std::optional<fs::path> LinkTarget(const QByteArray &path)
{
    std::error_code error;
    fs::path target = fs::read_symlink(path.constData(), error);
    if (error)
        return std::nullopt;
    return target;
}

// `target` seen from `dir`, its "." and ".." taken as written: the directories
// of sysfs devices are real directories, so no link stands on the way.
QByteArray Resolved(const QByteArray &dir, const fs::path &target)
{
    const QByteArray path = QByteArray::fromStdString(target);
    QList<QByteArray> parts;
    for (const QByteArray &part : (path.startsWith('/') ? path : dir + '/' + path).split('/')) {
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (!part.isEmpty() && part != ".") {
            parts.append(part);
        }
    }
    return '/' + parts.join('/');
}

// The value of a KEY=value line, as uevent files hold them.
std::optional<QByteArray> Property(const QByteArray &text, const QByteArray &key)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size());
    return std::nullopt;
}

// Ports that belong to no device yet are serial ports, as Qt lists them:
// Bluetooth (rfcomm0 to rfcomm255), tty0tty null modems and USB gadget serial.
bool IsVirtualSerialPort(const QByteArray &name)
{
    if (name.startsWith("rfcomm")) {
        bool isNumber = false;
        const int number = name.mid(6).toInt(&isNumber);
        return isNumber && number >= 0 && number <= 255;
    }
    return name.startsWith("tnt") || name.startsWith("ttyGS");
}

// The 8250 driver registers its configured number of ttyS ports whether or not a
// UART answers there; the empty ones have type 0 (PORT_UNKNOWN), and Qt leaves
// them out. (Qt asks the open port, TIOCGSERIAL; sysfs tells without opening it.)
bool IsEmptyUartSlot(const TtyDevice &tty)
{
    if (!tty.name.startsWith("ttyS"))
        return false;
    const std::optional<QByteArray> type = ReadFile(tty.sysPath + "/type");
    return type && type->trimmed() == "0";
}

struct UdevReleaser {
    void operator()(udev *context) const { udev_unref(context); }
    void operator()(udev_device *device) const { udev_device_unref(device); }
};
using UdevContext = std::unique_ptr<udev, UdevReleaser>;
using UdevDevice = std::unique_ptr<udev_device, UdevReleaser>;

// One libudev context serves every lookup of the process; null where libudev
// cannot make one.
udev *SharedUdevContext()
{
    static const UdevContext context(udev_new());
    return context.get();
}

// The model as udev recorded it (libudev, as Qt's enumerator asks it), which is
// the description Qt gives.
QString UdevModel(const QByteArray &sysPath)
{
    udev *context = SharedUdevContext();
    if (!context)
        return {};
    const UdevDevice device(udev_device_new_from_syspath(context, sysPath.constData()));
    if (!device)
        return {};
    return QString::fromLatin1(udev_device_get_property_value(device.get(), "ID_MODEL"))
        .replace(u'_', u' ');
}

std::optional<quint16> HexId(const QByteArray &text)
{
    bool isNumber = false;
    const quint16 id = text.toUShort(&isNumber, 16);
    return isNumber ? std::optional<quint16>(id) : std::nullopt;
}

// The vendor and product ids of the USB device that a port belongs to: the parent
// of the nearest USB interface (named <bus>-<ports>:<configuration>.<interface>,
// such as 3-1.4:1.0) on the port's path. Its uevent file holds them, in one line
// PRODUCT=<idVendor>/<idProduct>/<bcdDevice>.
std::pair<std::optional<quint16>, std::optional<quint16>> UsbIds(const QByteArray &parentPath)
{
    static const QRegularExpression UsbInterface(QStringLiteral("^\\d+-[\\d.]+:\\d+\\.\\d+$"));
    QList<QByteArray> parts = parentPath.split('/');
    while (!parts.isEmpty()) {
        if (UsbInterface.match(QLatin1String(parts.takeLast())).hasMatch()) {
            const std::optional<QByteArray> uevent = ReadFile(parts.join('/') + "/uevent");
            const QList<QByteArray> ids =
                uevent ? Property(*uevent, "PRODUCT=").value_or(QByteArray()).split('/')
                       : QList<QByteArray>();
            if (ids.size() < 2)
                return {};
            return {HexId(ids[0]), HexId(ids[1])};
        }
    }
    return {};
}

std::optional<NativePort> SerialPort(const TtyDevice &tty)
{
    if (IsEmptyUartSlot(tty))
        return std::nullopt;
    const std::optional<QByteArray> uevent = ReadFile(tty.sysPath + "/uevent");
    if (!uevent)
        return std::nullopt; // not a device, to libudev
    NativePort port;
    port.name = QStringLiteral("/dev/") +
                QString::fromLatin1(Property(*uevent, "DEVNAME=").value_or(tty.name));
    port.shortName = QString::fromLatin1(tty.name);
    if (!tty.parentPath.isEmpty()) {
        std::tie(port.vendorId, port.productId) = UsbIds(tty.parentPath);
        port.systemDescription = UdevModel(tty.sysPath);
    }
    return port;
}

} // namespace

Platform ThisPlatform()
{
    return Platform::Linux;
}

// The serial ports that Qt's enumerator lists on Linux, in its order, read straight
// from /sys/class/tty: a few files per serial port instead of libudev's dozens per
// tty device. Nothing when /sys/class/tty cannot be read.
std::optional<QList<NativePort>> NativePorts()
{
    std::error_code error;
    fs::directory_iterator entry(TtyClassDir.constData(), error);
    if (error)
        return std::nullopt;
    // Every tty has an entry here, consoles and pseudo-terminal masters included;
    // a serial port is one that belongs to a device (its `device` link), or one of
    // the few virtual kinds.
    std::vector<TtyDevice> ttys;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        const QByteArray name = QByteArray::fromStdString(entry->path().filename());
        const QByteArray link = TtyClassDir + '/' + name;
        const std::optional<fs::path> parent = LinkTarget(link + "/device");
        if (!parent && !IsVirtualSerialPort(name))
            continue;
        const std::optional<fs::path> target = LinkTarget(link);
        if (!target)
            continue;
        const QByteArray sysPath = Resolved(TtyClassDir, *target);
        ttys.push_back({name, sysPath, parent ? Resolved(sysPath, *parent) : QByteArray()});
    }

    // Qt's enumerator, libudev, lists devices in the byte order of their paths.
    std::sort(ttys.begin(), ttys.end(),
              [](const TtyDevice &a, const TtyDevice &b) { return a.sysPath < b.sysPath; });
    QList<NativePort> ports;
    for (const TtyDevice &tty : ttys)
        if (std::optional<NativePort> port = SerialPort(tty))
            ports.append(*port);
    return ports;
}

} // namespace platform
