# SPDX-License-Identifier: MIT
"""USB serial bridges that exist only for the program under test.

install() moves the calling process into a mount namespace of its own (root
only), hides the machine's own serial ports there and presents, to the
program's unmodified port enumeration, the bridges asked for, each backed by
the slave of a pseudo-terminal (the simulated device holds its master). The
processes started afterwards share that view:

  /sys/devices/platform/vhci_hcd.0/usb3/3-N/      USB device: idVendor, idProduct
    3-N:1.0/                                      interface, driver ch341
      ttyUSBn/                                    serial port, driver ch341-uart
        tty/ttyUSBn/                              the tty: dev 188:n, DEVNAME
  /sys/class/tty/ttyUSBn -> the tty above
  /run/udev/data/c188:n                           what udev would have recorded
  /dev/ttyUSBn                                    bind mount of the pty slave

Everything is a tmpfs or a bind mount in the namespace; the real /sys, /run
and /dev do not change. Qt reads ports through libudev, which accepts only
devices under /sys/devices and, unless SYSTEMD_DEVICE_VERIFY_SYSFS=0 is in the
environment of the program, only on a real sysfs (see PROGRAM_ENV).

By hand (as root), each bridge a kind and the pty of its simulated device:
  fake_serial.py [--ch340 PTY | --ftdi PTY]... -- COMMAND [ARGUMENT]...
  e.g. /usr/bin/python3 tests/system/e2e/fake_serial.py --ch340 /dev/pts/7 -- build/src/com-data-transmission
"""

import ctypes
import os
import sys

PROGRAM_ENV = {"SYSTEMD_DEVICE_VERIFY_SYSFS": "0"}

# What the kernel and udev show for each kind of bridge.
KINDS = {
    "ch340": dict(vid="1a86", pid="7523", interface_driver="ch341", port_driver="ch341-uart",
                  product="USB Serial", model="USB_Serial", vendor="1a86"),
    "ftdi": dict(vid="0403", pid="6001", interface_driver="ftdi_sio", port_driver="ftdi_sio",
                 product="FT232R USB UART", model="FT232R_USB_UART", vendor="FTDI"),
}

USB_SERIAL_MAJOR = 188
HOST = "/sys/devices/platform/vhci_hcd.0/usb3"  # a virtual USB host controller


libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
CLONE_NEWNS = 0x20000


def check(result, what):
    if result != 0:
        sys.exit(f"fake_serial: {what}: {os.strerror(ctypes.get_errno())} (needs root)")


def mount(source, target, fstype=None, flags=0, options=None):
    """mount(2) itself: the mount command would note its work under the real /run."""
    encode = lambda text: text.encode() if text is not None else None
    check(libc.mount(encode(source), encode(target), encode(fstype), ctypes.c_ulong(flags),
                     encode(options)), f"mount {target}")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def device(path, subsystem, driver=None, uevent=""):
    """A sysfs device directory: libudev knows a device by its uevent file."""
    write(f"{path}/uevent", uevent)
    link(f"/sys/{subsystem}", f"{path}/subsystem")
    if driver:
        link(f"/sys/bus/{os.path.basename(subsystem)}/drivers/{driver}", f"{path}/driver")


def enter_private_mount_namespace():
    check(libc.unshare(CLONE_NEWNS), "unshare")
    mount(None, "/", flags=MS_REC | MS_PRIVATE)  # so that nothing leaks out


def add_bridge(number, kind, pty):
    k = KINDS[kind]
    name = f"ttyUSB{number}"
    usb = f"{HOST}/3-{number + 1}"
    device(usb, "bus/usb", "usb", f"DEVTYPE=usb_device\nPRODUCT={k['vid']}/{k['pid']}/264\n")
    write(f"{usb}/idVendor", k["vid"] + "\n")
    write(f"{usb}/idProduct", k["pid"] + "\n")
    write(f"{usb}/product", k["product"] + "\n")
    interface = f"{usb}/3-{number + 1}:1.0"
    device(interface, "bus/usb", k["interface_driver"], "DEVTYPE=usb_interface\n")
    port = f"{interface}/{name}"
    device(port, "bus/usb-serial", k["port_driver"], f"DRIVER={k['port_driver']}\n")
    tty = f"{port}/tty/{name}"
    device(tty, "class/tty", None, f"MAJOR={USB_SERIAL_MAJOR}\nMINOR={number}\nDEVNAME={name}\n")
    write(f"{tty}/dev", f"{USB_SERIAL_MAJOR}:{number}\n")
    link(port, f"{tty}/device")
    link(tty, f"/sys/class/tty/{name}")
    write(f"/run/udev/data/c{USB_SERIAL_MAJOR}:{number}",
          f"E:ID_BUS=usb\nE:ID_VENDOR={k['vendor']}\nE:ID_VENDOR_ID={k['vid']}\n"
          f"E:ID_MODEL={k['model']}\nE:ID_MODEL_ID={k['pid']}\n"
          f"E:ID_USB_DRIVER={k['interface_driver']}\n")
    node = f"/dev/{name}"
    open(node, "w").close()  # lands in the overlay's upper layer, a tmpfs
    mount(pty, node, flags=MS_BIND)


def install(bridges):
    """bridges: [(kind, pty slave path)], listed as ttyUSB0, ttyUSB1, ..."""
    enter_private_mount_namespace()

    # /run: a fresh one, for udev's database and serial-port lock files.
    mount("e2e-run", "/run", "tmpfs", options="mode=755")
    os.makedirs("/run/udev/data")
    os.makedirs("/run/lock")
    os.chmod("/run/lock", 0o1777)
    os.makedirs("/run/e2e/dev-upper")
    os.makedirs("/run/e2e/dev-work")
    os.makedirs("/run/e2e/real-dev")

    # /sys: no tty but ours, and our USB host in place of the platform devices.
    mount("e2e-tty", "/sys/class/tty", "tmpfs")
    mount("e2e-platform", "/sys/devices/platform", "tmpfs")

    # /dev: an overlay, so that nodes can be added; the file systems mounted
    # below /dev (pts, shm, ...) are attached again on top of it.
    submounts = sorted({line.split()[4] for line in open("/proc/self/mountinfo")
                        if line.split()[4].startswith("/dev/")})
    mount("/dev", "/run/e2e/real-dev", flags=MS_BIND | MS_REC)
    mount("e2e-dev", "/dev", "overlay",
          options="lowerdir=/dev,upperdir=/run/e2e/dev-upper,workdir=/run/e2e/dev-work")
    for path in submounts:
        if path.count("/") == 2:
            mount("/run/e2e/real-dev" + path[4:], path, flags=MS_BIND | MS_REC)

    for number, (kind, pty) in enumerate(bridges):
        add_bridge(number, kind, pty)


def main(argv):
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    bridges = [(options[i][2:], options[i + 1]) for i in range(0, len(options) - 1, 2)]
    if not command or len(options) % 2 or any(kind not in KINDS for kind, _ in bridges):
        sys.exit(__doc__)
    install(bridges)
    os.execvpe(command[0], command, {**os.environ, **PROGRAM_ENV})


if __name__ == "__main__":
    main(sys.argv[1:])
