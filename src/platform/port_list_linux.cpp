// SPDX-License-Identifier: MIT
#include "platform/platform.h"
#include "platform/udev_models_linux.h"

#include <QRegularExpression>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr char TtyClassDir[] = "/sys/class/tty";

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

// (readlink alone: std::filesystem::read_symlink asks lstat first.)
std::optional<fs::path> LinkTarget(const QByteArray &path)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(path.constData(), target, sizeof target);
    if (size < 0 || size == ssize_t(sizeof target))
        return std::nullopt;
    return fs::path(std::string(target, size_t(size)));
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
    if (!tty.parentPath.isEmpty())
        std::tie(port.vendorId, port.productId) = UsbIds(tty.parentPath);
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
    fs::directory_iterator entry(TtyClassDir, error);
    if (error)
        return std::nullopt;
    // Every tty has an entry here, consoles and pseudo-terminal masters included;
    // a serial port is one that belongs to a device (its `device` link), or one of
    // the few virtual kinds.
    std::vector<TtyDevice> ttys;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        const QByteArray name = QByteArray::fromStdString(entry->path().filename());
        const QByteArray link = QByteArray(TtyClassDir) + '/' + name;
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
    QList<qsizetype> described; // those that belong to a device, which udev describes
    QList<QByteArray> describedPaths;
    for (const TtyDevice &tty : ttys) {
        if (std::optional<NativePort> port = SerialPort(tty)) {
            if (!tty.parentPath.isEmpty()) {
                described.append(ports.size());
                describedPaths.append(tty.sysPath);
            }
            ports.append(*port);
        }
    }
    const QList<QString> models = UdevModels(describedPaths);
    for (qsizetype i = 0; i < described.size(); ++i)
        ports[described[i]].systemDescription = models[i];
    return ports;
}

} // namespace platform
