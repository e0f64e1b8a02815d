# SPDX-License-Identifier: MIT
"""The Windows zip as a user meets it, run under Wine on a private X server.

    wine_cases.py --zip ZIP --devsim COM-DEVSIM --work DIR

Unpacks the zip into DIR, makes a fresh Wine prefix there and presents the
simulated device (com-devsim, on a Linux pseudo-terminal) as a CH340 bridge on
COM5: Wine's port map (HKLM\\Software\\Wine\\Ports) sends COM5 to the pty, and a
USB device node in the Ports class describes it, which the program finds through
Qt's ordinary Windows enumeration. Each session starts the program, presses its
buttons with real input events (xdotool), reads the status line off the screen
(tesseract), the commands from the device's log and the diagnostics from the
program's standard error, and ends with Exit. Exits 77 (skipped) without the zip.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

from Xlib import X, display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import window_buttons  # noqa: E402

TITLE = "COM data transmission"
WINDOW_SIZE = (500, 300)
STATUS_HEIGHT = 180  # the status line's part of the window, above the buttons
BUTTONS = {  # a point inside each button, in window coordinates
    label: (x + 15, y + 10) for label, (x, y) in window_buttons.corners().items()}
DEVICE = ["--reply", "<GO!!>", "<Root>", "--reply", "<READ>", "n042",
          "--reply", "<ERAS>", "<Root><Root><Root><Root>"]
ACTIONS = ("Detect Device", "Read", "Erase")

# One session per row: how the USB node describes COM5, then the presses, each
# with the status line after it, the commands the device received, and the
# diagnostic line (a regular expression) or None.
SESSIONS = [
    ("ch340_on_com5", "USB-SERIAL CH340", [
        ("Detect Device", "Connected! COM5", ["<GO!!>"], None),
        ("Read", "042", ["<READ>"], None),
        ("Erase", "Erase Completed!", ["<ERAS>"], None),
    ]),
    ("other_description_only", "USB Serial Port", [
        ("Detect Device", "Connect a device", [],
         r'Detect Device: no CH340 port found among [1-9]\d* serial port\(s\): '
         r'("COM\d+": "[^"]*", )*"COM5": "USB Serial Port"(, "COM\d+": "[^"]*")*'),
        ("Read", "Connect a device", [], r"Read: no CH340 port found"),
    ]),
]

PORT_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
USB_NODE = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\USB\VID_1A86&PID_7523\5&2f3a1b7&0&2"


class Failure(Exception):
    pass


# How long to wait for what the program does within a second or two of being
# asked (a window, a status line, an exit): a limit only for a program that never
# does it, which no load on the machine comes near.
EVENT_S = 180


def wait_until(what, probe, timeout=EVENT_S):
    """Probes until probe() is true; fails only on a probe begun after the timeout,
    so that a slow probe (tesseract on a loaded machine) cannot miss the event."""
    deadline = time.monotonic() + timeout
    while True:
        began = time.monotonic()
        value = probe()
        if value:
            return value
        if began > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.2)


def read_text(image, layout):
    """What tesseract reads in the image (a file), blanks folded; layout is its
    --psm. On one thread: its OpenMP threads spin against each other on a busy
    machine, where one read has taken a minute instead of two seconds."""
    text = subprocess.run(["tesseract", image, "-", "--psm", layout], capture_output=True,
                          text=True, env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
    return " ".join(text.split())


def reg_file(*sections):
    """A .reg file's text: sections of (key, {name: value}), a value None deleting the key."""
    def reg_value(value):
        if isinstance(value, int):
            return f"dword:{value:08x}"
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, values in sections:
        if values is None:
            lines += [f"[-{key}]", ""]
            continue
        lines.append(f"[{key}]")
        lines += [f'"{name}"={reg_value(value)}' for name, value in values.items()]
        lines.append("")
    return "\r\n".join(lines + [""])


def registry(pty, description):
    return reg_file(
        (r"HKEY_LOCAL_MACHINE\Software\Wine\Ports", {"COM5": pty}),
        (USB_NODE, None),
        (USB_NODE, {"ClassGUID": PORT_CLASS, "Class": "Ports", "DeviceDesc": description,
                    "Mfg": "wch.cn"}),
        (USB_NODE + "\\Device Parameters", {"PortName": "COM5"}))


class Screen:
    """A private Xvfb display and what can be seen on it."""

    def __init__(self):
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                        "-nolisten", "tcp"], pass_fds=[write],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.name = ":" + f.readline().strip()
        self.x = display.Display(self.name)

    def close(self):
        self.x.close()
        self.server.terminate()
        self.server.wait()

    def window(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"],
                               env=dict(os.environ, DISPLAY=self.name),
                               capture_output=True, text=True).stdout.split()
        return self.x.create_resource_object("window", int(found[0])) if found else None

    def click(self, window, point):
        subprocess.run(["xdotool", "mousemove", "--window", str(window.id), str(point[0]), str(point[1]),
                        "click", "1"], env=dict(os.environ, DISPLAY=self.name), check=True)

    def status_line(self, window, scratch):
        """The status line as tesseract reads it off the screen, blanks folded."""
        width = window.get_geometry().width
        image = window.get_image(0, 0, width, STATUS_HEIGHT, X.ZPixmap, 0xFFFFFFFF)
        stride = len(image.data) // STATUS_HEIGHT
        # Twice the size: tesseract reads Liberation Sans' 5 as S at this size.
        rgb = bytearray()
        for y in range(STATUS_HEIGHT):
            row = image.data[y * stride:y * stride + width * 4]  # blue, green, red, unused
            out = bytearray(width * 6)
            for dx in (0, 3):
                out[dx::6], out[dx + 1::6], out[dx + 2::6] = row[2::4], row[1::4], row[0::4]
            rgb += out + out
        with open(scratch, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (2 * width, 2 * STATUS_HEIGHT) + rgb)
        return read_text(scratch, "6")


class Wine:
    """A fresh Wine prefix in `work`, showing text in the sans face a Windows user
    sees (a stock prefix has no Arial: Liberation Sans stands in for it), at
    `log_pixels` dots per inch (96 is 100 %)."""

    def __init__(self, work, display, log_pixels=96):
        # No Mono or Gecko to install, and no menu entries of this machine made
        # from the prefix's Start-menu shortcuts.
        self.env = dict(os.environ, WINEPREFIX=os.path.join(work, "wineprefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", DISPLAY=display)
        self.work = work
        shutil.rmtree(self.env["WINEPREFIX"], ignore_errors=True)
        self.run(["wineboot", "-i"])
        self.import_registry("fonts.reg", reg_file(
            (r"HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements", {"Arial": "Liberation Sans"})))
        self.set_scale(log_pixels)

    def run(self, command, **kwargs):
        subprocess.run(command, env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)

    def import_registry(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self.run(["wine", "regedit", "/S", path])
        # Wine reads its COM port map, fonts and scale as it starts.
        self.run(["wineserver", "-k"])

    def set_scale(self, log_pixels):
        self.import_registry("scale.reg", reg_file(
            (r"HKEY_CURRENT_USER\Control Panel\Desktop", {"LogPixels": log_pixels})))

    def present_port(self, pty, description):
        # Not "com5.reg": on Windows COM5 with any extension is the port itself.
        self.import_registry("ports.reg", registry(pty, description))

    def path(self, windows_path):
        """The Linux path of a path on the prefix's drive C:."""
        if not windows_path[:3].upper() == "C:\\":
            raise Failure(f"{windows_path} is not on drive C:")
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *windows_path[3:].split("\\"))

    def expand(self, text):
        """Expands %VARIABLES% as the prefix's cmd does (a text without blanks)."""
        out = subprocess.run(["wine", "cmd", "/c", "echo", text], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        return out.strip()

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)


def subsystem(program):
    """The Windows subsystem the program is built for: 2 a GUI program, 3 a console one."""
    with open(program, "rb") as f:
        image = f.read(4096)
    pe = int.from_bytes(image[0x3C:0x40], "little")
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        raise Failure(f"{program} is not a Windows program")
    return int.from_bytes(image[pe + 24 + 68:pe + 24 + 70], "little")  # in the optional header


# With WINEDEBUG=warn+seh Wine 8 logs each OutputDebugString, the debugger
# stream DebugView shows on Windows, on standard error, escaped as C strings.
WINE_LOG_LINE = re.compile(r"[0-9a-f]{4}:(?:trace|warn|err|fixme):")
DEBUG_STRING = re.compile(r'[0-9a-f]{4}:warn:seh:OutputDebugStringA "(.*)"')
WINE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}
# Wine 8 lacks two calls Windows 10 and 11 have, and Qt says so as it starts.
WINE_ONLY_MESSAGES = [
    re.compile(r"qt\.qpa\.windows: SetProcessDpiAwarenessContext\(.*\) failed: COM error 0x57 .*"),
    re.compile(r"EnableNonClientDpiScaling\(\) failed for HWND .* \(Call not implemented\.\)"),
]


def unescape(text):
    return re.sub(r"\\(x[0-9a-fA-F]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1).startswith("x")
                  else WINE_ESCAPES.get(m.group(1), m.group(1)), text)


def streams(path):
    """What the program wrote to standard error, and to the debugger stream, as lines."""
    stderr_lines, debug_lines = [], []
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            debug = DEBUG_STRING.fullmatch(line)
            if debug:
                debug_lines += unescape(debug.group(1)).splitlines()
            elif not WINE_LOG_LINE.match(line):
                stderr_lines.append(line)
    return stderr_lines, debug_lines


def diagnostics(path):
    """The program's own diagnostic lines on standard error."""
    return [line for line in streams(path)[0] if line.split(":", 1)[0] in ACTIONS]


def check_quiet_start(err_path):
    """Nothing from the program or Qt at start, on either stream, but what Wine causes."""
    stderr_lines, debug_lines = streams(err_path)
    if stderr_lines:
        raise Failure(f"at start, on standard error: {stderr_lines}")
    said = [m for m in debug_lines if not any(p.fullmatch(m) for p in WINE_ONLY_MESSAGES)]
    if said:
        raise Failure(f"at start, on the debugger stream: {said}")


def check_debugger_stream(step, err_path, before, lines):
    """The diagnostic lines of a press, also on the debugger stream (Wine cuts a long one
    short with "...")."""
    debug_lines = streams(err_path)[1][before:]
    shown = len(debug_lines) == len(lines) and all(
        d == l or (d.endswith("...") and l.startswith(d[:-3])) for d, l in zip(debug_lines, lines))
    if not shown:
        raise Failure(f"{step}: on the debugger stream {debug_lines}, expected {lines}")


def session(name, description, presses, screen, wine, program, device_log, pty, work):
    wine.present_port(pty, description)
    err_path = os.path.join(work, f"{name}.stderr")
    with open(err_path, "w") as err:
        proc = subprocess.Popen(["wine", program], cwd=os.path.dirname(program),
                                env=dict(wine.env, WINEDEBUG="-all,warn+seh"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    scratch = os.path.join(work, "status.ppm")
    try:
        window = wait_until("the window", screen.window)
        if window.get_wm_name() != TITLE:
            raise Failure(f"title {window.get_wm_name()!r}")
        geometry = window.get_geometry()
        if (geometry.width, geometry.height) != WINDOW_SIZE:
            raise Failure(f"window {geometry.width}x{geometry.height}, not 500x300")
        link = os.readlink(os.path.join(wine.env["WINEPREFIX"], "dosdevices", "com5"))
        if link != pty:
            raise Failure(f"COM5 leads to {link}, not to the device's {pty}")
        wait_until('"Connect a device"', lambda: screen.status_line(window, scratch) == "Connect a device")
        check_quiet_start(err_path)

        sent = []
        for button, status, commands, diagnostic in presses:
            step = f"{button}"
            before = len(diagnostics(err_path))
            debug_before = len(streams(err_path)[1])
            screen.click(window, BUTTONS[button])
            if diagnostic:
                wait_until(f"{step}: a diagnostic", lambda: len(diagnostics(err_path)) > before)
            try:
                wait_until(f"{step}: {status!r}", lambda: screen.status_line(window, scratch) == status)
            except Failure as e:
                raise Failure(f"{e}; the status line reads {screen.status_line(window, scratch)!r}")
            time.sleep(0.5)  # let any stray command or line arrive
            sent += commands
            with open(device_log) as f:
                received = f.read().split()
            if received != sent:
                raise Failure(f"{step}: the device received {received}, expected {sent}")
            lines = diagnostics(err_path)[before:]
            if diagnostic is None and lines:
                raise Failure(f"{step}: unexpected diagnostic {lines}")
            if diagnostic and (len(lines) != 1 or not re.fullmatch(diagnostic, lines[0])):
                raise Failure(f"{step}: diagnostics {lines}, expected one matching {diagnostic!r}")
            check_debugger_stream(step, err_path, debug_before, lines)
            print(f"  {step}: status {status!r}, sent {commands}, diagnostic {lines}")

        screen.click(window, BUTTONS["Exit"])
        try:
            status = proc.wait(timeout=EVENT_S)
        except subprocess.TimeoutExpired:
            raise Failure("Exit: the program is still running")
        if status != 0:
            raise Failure(f"Exit: status {status}")
        print("  Exit: status 0")
    except Failure:
        with open(err_path, errors="replace") as f:
            sys.stderr.write(f"--- standard error of the program:\n{f.read()}")
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        wine.run(["wineserver", "-k"])


class Device:
    """The simulated device (com-devsim) on a pseudo-terminal, logging the commands it hears."""

    def __init__(self, devsim, work):
        self.log = os.path.join(work, "device.log")
        self.process = subprocess.Popen([devsim, *DEVICE, "--log", self.log],
                                        stdout=subprocess.PIPE, text=True)
        self.pty = self.process.stdout.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait()


def run_sessions(sessions, screen, wine, program, device, work):
    for name, description, presses in sessions:
        open(device.log, "w").close()
        print(f"{name}: COM5 described as {description!r}")
        session(name, description, presses, screen, wine, program, device.log, device.pty, work)


def fresh_directory(path):
    """An empty directory at `path`, whatever was there; its absolute path."""
    path = os.path.abspath(path)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def unpack_programs(zip_path, work):
    """Unpacks the zip into WORK/unpacked as a user would; the program files in it."""
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(os.path.join(work, "unpacked"))
    return [os.path.join(d, f) for d, _, files in os.walk(os.path.join(work, "unpacked"))
            for f in files if f == "com-data-transmission.exe"]


def run_checks(checks):
    """Runs checks(opened): what they start goes to opened(thing), which closes it at the
    end, the last opened first. Prints the first Failure; the exit status to give."""
    started = time.monotonic()
    things = []

    def opened(thing):
        things.append(thing)
        return thing

    try:
        checks(opened)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        for thing in reversed(things):
            thing.close()
    print(f"passed in {time.monotonic() - started:.1f} s")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zip", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if not os.path.isfile(args.zip):
        print(f"skipped: no {args.zip} (scripts/build-windows builds it)")
        return 77

    work = fresh_directory(args.work)
    programs = unpack_programs(args.zip, work)
    if len(programs) != 1:
        print(f"FAIL: {len(programs)} com-data-transmission.exe in {args.zip}")
        return 1

    def checks(opened):
        if subsystem(programs[0]) != 2:
            raise Failure("a console program: Windows would open a console window beside it")
        screen = opened(Screen())
        device = opened(Device(args.devsim, work))
        wine = opened(Wine(work, screen.name))
        run_sessions(SESSIONS, screen, wine, programs[0], device, work)

    return run_checks(checks)


if __name__ == "__main__":
    sys.exit(main())
