# SPDX-License-Identifier: MIT
"""The program's sysfs port list against Qt's enumerator, case by case.

Each case presents its ports in a private mount namespace (the end-to-end
fixture, ../e2e/fake_serial.py: USB bridges in /sys, /run/udev/data and /dev,
and no other tty, plus the case's own) and runs port-lists there, which fails
unless the program's list and Qt's agree element by element. Needs root; exits 77 (skipped) without it.

  run_cases.py PORT_LISTS [CASE]...
  run_cases.py --replug NUMBER KIND   (in a case's namespace) ttyUSB<NUMBER> unplugged
                                      and a bridge of KIND plugged in its place
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fake_serial  # noqa: E402


PLATFORM = "/sys/devices/platform"  # a tmpfs in the fixture


def virtual_console():
    """tty1: a tty that belongs to no device, not a serial port."""
    fake_serial.device(f"{PLATFORM}/virtual/tty/tty1", "class/tty",
                       uevent="MAJOR=4\nMINOR=1\nDEVNAME=tty1\n")
    fake_serial.link(f"{PLATFORM}/virtual/tty/tty1", "/sys/class/tty/tty1")


def rfcomm():
    """rfcomm0 and rfcomm255: Bluetooth serial ports, which belong to no device
    either; rfcomm256, beyond their numbers, is none."""
    for number in (0, 255, 256):
        name = f"rfcomm{number}"
        fake_serial.device(f"{PLATFORM}/virtual/tty/{name}", "class/tty",
                           uevent=f"MAJOR=216\nMINOR={number}\nDEVNAME={name}\n")
        fake_serial.link(f"{PLATFORM}/virtual/tty/{name}", f"/sys/class/tty/{name}")


def empty_uart_slot():
    """ttyS1: a port of the 8250 driver with no UART behind it (type 0). Qt asks
    /dev/ttyS1 itself, here /dev/null, which is no UART either."""
    platform = f"{PLATFORM}/serial8250"
    fake_serial.device(platform, "bus/platform", "serial8250", "DRIVER=serial8250\n")
    tty = f"{platform}/tty/ttyS1"
    fake_serial.device(tty, "class/tty", uevent="MAJOR=4\nMINOR=65\nDEVNAME=ttyS1\n")
    fake_serial.write(f"{tty}/type", "0\n")
    fake_serial.link(platform, f"{tty}/device")
    fake_serial.link(tty, "/sys/class/tty/ttyS1")
    if not os.path.exists("/dev/ttyS1"):
        open("/dev/ttyS1", "w").close()
    fake_serial.mount("/dev/null", "/dev/ttyS1", flags=fake_serial.MS_BIND)


def no_tty_class():
    """No /sys/class/tty to read: the program falls back to Qt's enumerator, which
    then guesses serial ports from the names in /dev."""
    fake_serial.mount("port-lists-class", "/sys/class", "tmpfs")


def replug(number, kind):
    """Another bridge at the same place: the same paths, a new device, another
    record of udev's."""
    shutil.rmtree(f"{fake_serial.HOST}/3-{number + 1}")
    os.unlink(f"/sys/class/tty/ttyUSB{number}")
    os.unlink(f"/run/udev/data/c{fake_serial.USB_SERIAL_MAJOR}:{number}")
    fake_serial.add_bridge(number, kind, f"/dev/ttyUSB{number}")


OTHER_TTYS = [virtual_console, rfcomm, empty_uart_slot]

# name: (USB bridges as ttyUSB0, ttyUSB1, ...; other ttys)
CASES = {
    "no_port": ([], []),
    "one_ch340": (["ch340"], []),
    "ftdi_and_ch340": (["ftdi", "ch340"], []),
    "two_ch340s": (["ch340", "ch340"], []),
    # ttyUSB0, ttyUSB9, ttyUSB10, ...: the order of the paths, not of the names
    "32_bridges_ch340_last": (["ftdi"] * 31 + ["ch340"], []),
    "console_rfcomm_and_empty_uart": (["ftdi", "ch340"], OTHER_TTYS),
    "no_tty_class": (["ch340"], [no_tty_class]),
    # listed once, then the CH340 replaced by an FTDI: its model must be read again
    "ch340_replugged_as_ftdi": (["ch340", "ftdi"], [], (0, "ftdi")),
}


def run_case(program, bridges, others, replugged=None):
    ptys = [os.openpty() for _ in bridges]
    pid = os.fork()
    if pid == 0:
        try:
            fake_serial.install([(kind, os.ttyname(slave)) for kind, (_, slave) in zip(bridges, ptys)])
            for add in others:
                add()
            argv = [program]
            if replugged:
                number, kind = replugged
                argv += ["--after", f"{sys.executable} {os.path.abspath(__file__)} --replug {number} {kind}"]
            os.execve(program, argv, {**os.environ, **fake_serial.PROGRAM_ENV})
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    for master, slave in ptys:
        os.close(master)
        os.close(slave)
    return os.waitstatus_to_exitcode(status)


def main(argv):
    if argv[:1] == ["--replug"] and len(argv) == 3:
        replug(int(argv[1]), argv[2])
        return 0
    if not argv or any(name not in CASES for name in argv[1:]):
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("skipped: a private mount namespace needs root")
        return 77
    failed = []
    for name in argv[1:] or CASES:
        print(f"== {name}", flush=True)
        if run_case(argv[0], *CASES[name]) != 0:
            failed.append(name)
    if failed:
        print("lists differ in: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
