// SPDX-License-Identifier: MIT
#include "platform/descriptor_posix.h"
#include "platform/escaped.h"
#include "platform/platform.h"
#include "platform/refusals.h"
#include "platform/udev_models_linux.h"

#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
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

// The first file or link of the list that could not be read, and why.
struct ReadFailure {
    int error = 0;
    QByteArray path;
    void note(int cause, const QByteArray &where)
    {
        if (!error)
            *this = {cause, where};
    }
};

// Whether a failure to read a file or link of sysfs says only that it is not
// there (not a device, or one that has just gone).
bool NotThere(int error)
{
    return error == ENOENT || error == ENODEV || error == ENXIO || error == ENOTDIR;
}

// The bytes of the sysfs file at `path`; nothing where it is not there, or
// where it cannot be read, which `failure` notes. (POSIX calls rather than
// Qt's QFile, which stats every file two or three times more.)
std::optional<QByteArray> ReadFile(const QByteArray &path, ReadFailure &failure)
{
    const Descriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen()) {
        if (!NotThere(errno))
            failure.note(errno, path);
        return std::nullopt;
    }
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, n);
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            if (!NotThere(errno))
                failure.note(errno, path);
            return std::nullopt;
        }
    }
}

// (readlink alone: std::filesystem::read_symlink asks lstat first.) Nothing
// where `path` is no link or not there, or where it cannot be read, which
// `failure` notes.
std::optional<fs::path> LinkTarget(const QByteArray &path, ReadFailure &failure)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(path.constData(), target, sizeof target);
    if (size < 0 && !NotThere(errno) && errno != EINVAL)
        failure.note(errno, path);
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
bool IsEmptyUartSlot(const TtyDevice &tty, ReadFailure &failure)
{
    if (!tty.name.startsWith("ttyS"))
        return false;
    const std::optional<QByteArray> type = ReadFile(tty.sysPath + "/type", failure);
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
std::pair<std::optional<quint16>, std::optional<quint16>> UsbIds(const QByteArray &parentPath,
                                                                 ReadFailure &failure)
{
    static const QRegularExpression UsbInterface(QStringLiteral("^\\d+-[\\d.]+:\\d+\\.\\d+$"));
    QList<QByteArray> parts = parentPath.split('/');
    while (!parts.isEmpty()) {
        if (UsbInterface.match(QLatin1String(parts.takeLast())).hasMatch()) {
            const std::optional<QByteArray> uevent = ReadFile(parts.join('/') + "/uevent", failure);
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

std::optional<NativePort> SerialPort(const TtyDevice &tty, ReadFailure &failure)
{
    if (IsEmptyUartSlot(tty, failure))
        return std::nullopt;
    const std::optional<QByteArray> uevent = ReadFile(tty.sysPath + "/uevent", failure);
    if (!uevent)
        return std::nullopt; // not a device, to libudev
    NativePort port;
    port.name = QStringLiteral("/dev/") +
                QString::fromLatin1(Property(*uevent, "DEVNAME=").value_or(tty.name));
    port.shortName = QString::fromLatin1(tty.name);
    if (!tty.parentPath.isEmpty())
        std::tie(port.vendorId, port.productId) = UsbIds(tty.parentPath, failure);
    return port;
}

// "the port list cannot be read (/sys/class/tty: Too many open files)": no
// list is no reason to say that no port is there.
[[nodiscard]] QString CannotList(const QByteArray &path, int error)
{
    return QStringLiteral("the port list cannot be read (%1: %2)")
        .arg(Escaped(QString::fromLocal8Bit(path)), SystemWords(error));
}

} // namespace

Platform ThisPlatform()
{
    return Platform::Linux;
}

// The serial ports that Qt's enumerator lists on Linux, in its order, read straight
// from /sys/class/tty: a few files per serial port instead of libudev's dozens per
// tty device. Qt's enumerator where there is no /sys/class/tty (no sysfs).
Refusal ReadNativePorts(std::optional<QList<NativePort>> &found)
{
    found.reset();
    ReadFailure failure;
    std::error_code error;
    fs::directory_iterator entry(TtyClassDir, error);
    if (error == std::errc::no_such_file_or_directory)
        return std::nullopt;
    if (error)
        return CannotList(TtyClassDir, error.value());
    // Every tty has an entry here, consoles and pseudo-terminal masters included;
    // a serial port is one that belongs to a device (its `device` link), or one of
    // the few virtual kinds.
    std::vector<TtyDevice> ttys;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        const QByteArray name = QByteArray::fromStdString(entry->path().filename());
        const QByteArray link = QByteArray(TtyClassDir) + '/' + name;
        const std::optional<fs::path> parent = LinkTarget(link + "/device", failure);
        if (!parent && !IsVirtualSerialPort(name))
            continue;
        const std::optional<fs::path> target = LinkTarget(link, failure);
        if (!target)
            continue;
        const QByteArray sysPath = Resolved(TtyClassDir, *target);
        ttys.push_back({name, sysPath, parent ? Resolved(sysPath, *parent) : QByteArray()});
    }
    if (error)
        return CannotList(TtyClassDir, error.value());

    // Qt's enumerator, libudev, lists devices in the byte order of their paths.
    std::sort(ttys.begin(), ttys.end(),
              [](const TtyDevice &a, const TtyDevice &b) { return a.sysPath < b.sysPath; });
    QList<NativePort> ports;
    QList<qsizetype> described; // those that belong to a device, which udev describes
    QList<QByteArray> describedPaths;
    for (const TtyDevice &tty : ttys) {
        if (std::optional<NativePort> port = SerialPort(tty, failure)) {
            if (!tty.parentPath.isEmpty()) {
                described.append(ports.size());
                describedPaths.append(tty.sysPath);
            }
            ports.append(*port);
        }
    }
    if (failure.error)
        return CannotList(failure.path, failure.error);
    const QList<QString> models = UdevModels(describedPaths);
    for (qsizetype i = 0; i < described.size(); ++i)
        ports[described[i]].systemDescription = models[i];
    found = std::move(ports);
    return std::nullopt;
}

} // namespace platform
