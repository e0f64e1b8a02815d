# SPDX-License-Identifier: MIT
"""One run of the built program as an operator meets it, and everything around it.

A Session starts, in this order: the simulated devices (com-devsim, one per
bridge), the fake bridges (fake_serial, which moves this process into a mount
namespace of its own), an X server (Xvfb) of the chosen size, split into
monitors if asked, a window manager if asked, the accessibility bus, when
asked a screen reader (Orca), and the program (under a font configuration of
its own if asked). It presses buttons with real X input
events (xdotool) and reads the status line the way a screen reader does
(pyatspi). close() stops every process it started, by process id.
"""

import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

import desktop
import fake_serial

TITLE = "COM data transmission"
COMMANDS = {"GO": "<GO!!>", "READ": "<READ>", "ERAS": "<ERAS>"}
STARTUP_S = 15   # bound on every start-up wait
ORCA_STARTUP_S = 30  # Orca takes several seconds to start, more on a loaded machine
# Speech stays on, so that Orca says (and logs) its messages too, but with no
# speech server: "--disable speech" would silence every message Orca presents
# on its own, and a speech server would need an audio device.
ORCA_SETTINGS = {"general": {"speechServerFactory": "none", "speechFactoryModules": []},
                 "profiles": {"default": {"profile": ["Default", "default"]}},
                 "pronunciations": {}, "keybindings": {}}
# What Orca logs once it is up: Orca 43 (Debian 12), Orca 48 (Debian 13).
ORCA_STARTED = ("ORCA: Startup complete", "ORCA: Starting Atspi main event loop")
ORCA_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "orca_line_logged.py")
ORCA_LOG_TAIL = 60   # lines of Orca's log in a failure report
SPEECH_S = 10   # bound on Orca saying an outcome once the program shows it
# Bound on waiting for an action's outcome, or for the program to end after the
# actions queued before Exit: an action takes < 2 s on an idle machine, several
# times that while other work keeps every core busy. Only a hang waits it out.
ACTION_S = 30


class Failure(AssertionError):
    pass


def wait_until(condition, timeout, interval=0.05):
    """Polls condition until it returns a true value or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop(process, timeout=3):
    """Ends a process started here: politely, then by force."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Device:
    """A simulated device behind a bridge of the given kind (see fake_serial.KINDS).
    replies: {"GO"|"READ"|"ERAS": text or (text, delay in ms)}; text takes C escapes."""

    def __init__(self, kind, **replies):
        self.kind = kind
        self.replies = replies

    def arguments(self):
        args = []
        for command, reply in self.replies.items():
            text, delay = reply if isinstance(reply, tuple) else (reply, 0)
            args += ["--reply", COMMANDS[command], text, str(delay)]
        return args


class Session:
    def __init__(self, tools, devices=(), screen=(1920, 1080), screen_reader=False,
                 wrap=(), wm=None, monitors=(), fonts=None):
        self.tools = tools  # paths: program, devsim, serial
        self.devices = list(devices)
        self.screen = screen
        self.screen_reader = screen_reader
        self.wrap = list(wrap)  # what starts the program (see cases.Case)
        self.wm = wm              # a name in desktop.WINDOW_MANAGERS, or none at all
        self.monitors = monitors  # see desktop.split_monitors
        self.fonts = fonts        # a name in desktop.FONT_DIRS, or the machine's fonts
        self.processes = []  # (name, Popen), in start order
        self.dir = tempfile.mkdtemp(prefix="comdt-e2e-")
        self.env = dict(os.environ)
        self.program = None
        self.window = None

    # -- processes ----------------------------------------------------------

    def start(self, name, command, env=None, stdin=subprocess.DEVNULL, stdout=None, **popen):
        """Starts command with its output in the session's files (stdout may be a pipe)."""
        with open(self.log_path(name, "out"), "wb") as out, \
                open(self.log_path(name, "err"), "wb") as err:
            # --pdeathsig: nothing outlives this driver, even when it is killed.
            process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *command],
                                       env=env or self.env, stdin=stdin, stdout=stdout or out,
                                       stderr=err, **popen)
        self.processes.append((name, process))
        return process

    def log_path(self, name, stream):
        return os.path.join(self.dir, f"{name}.{stream}")

    def read_log(self, name, stream="err"):
        try:
            with open(self.log_path(name, stream), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def close(self):
        for name, process in reversed(self.processes):
            stop(process)
        shutil.rmtree(self.dir, ignore_errors=True)

    def report(self):
        """What a failed test prints: every process's output."""
        parts = []
        for name, process in self.processes:
            for stream in ("out", "err"):
                text = self.read_log(name, stream).strip()
                if text or (name, stream) == ("program", "err"):
                    parts.append(f"--- {name} std{stream} (exit {process.poll()}):\n{text}")
        if self.screen_reader:
            tail = self.read_orca_log().splitlines()[-ORCA_LOG_TAIL:]
            parts.append(f"--- Orca's log, last {len(tail)} lines:\n" + "\n".join(tail))
        for number in range(len(self.devices)):
            parts.append(f"--- ttyUSB{number} received: {self.sent(number)}")
        try:
            listed = subprocess.run([self.tools["serial"], "list"], env=self.env, timeout=10,
                                    capture_output=True, text=True).stdout
            parts.append(f"--- ports Qt lists (location|description|vid|pid):\n{listed.strip()}")
        except (OSError, subprocess.SubprocessError) as error:
            parts.append(f"--- ports Qt lists: {error}")
        return "\n".join(parts)

    # -- start-up -----------------------------------------------------------

    def open(self):
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "DISPLAY"))}
        self.env.update(self.present_bridges())
        self.env["DISPLAY"] = ":" + self.start_x()
        os.environ.update(self.env)  # for pyatspi in this process
        desktop.split_monitors(self, self.monitors)
        if self.wm:
            self.start_wm()
        self.start("atspi", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        if self.screen_reader:
            self.start_screen_reader()
        program_env = {**self.env, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
        if self.fonts:
            program_env["FONTCONFIG_FILE"] = desktop.font_config(self.dir, self.fonts)
        self.program = self.start("program", [*self.wrap, self.tools["program"]], env=program_env)
        self.window = wait_until(self.find_window, STARTUP_S, 0.1)
        if not self.window:
            raise Failure(f"no window titled {TITLE!r} within {STARTUP_S} s")
        self.connect_accessibility()
        self.stderr_seen = 0
        self.new_diagnostics()  # whatever start-up printed must stay alone

    def present_bridges(self):
        """Starts the simulated devices behind their fake bridges; returns what
        the session's environment needs for them."""
        ptys = [self.start_device(number, device) for number, device in enumerate(self.devices)]
        self.ptys = ptys
        fake_serial.install([(d.kind, pty) for d, pty in zip(self.devices, ptys)])
        runtime = "/run/e2e/xdg"  # in the namespace's own /run
        os.makedirs(runtime, mode=0o700)
        return {"XDG_RUNTIME_DIR": runtime, **fake_serial.PROGRAM_ENV}

    def start_screen_reader(self):
        """Orca, logging what it says. "orca --replace" stops every process named
        orca, so it runs in a PID namespace of its own."""
        if not shutil.which("orca"):
            raise Failure("Orca is not installed (scripts/install-deps test installs it)")
        self.orca_log = self.log_path("orca", "log")
        prefs = os.path.join(self.dir, "orca-prefs")
        os.makedirs(prefs)
        with open(os.path.join(prefs, "user-settings.conf"), "w") as f:
            json.dump(ORCA_SETTINGS, f)
        self.start("orca", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                            "/usr/bin/python3", ORCA_LAUNCHER, "--replace", "--disable", "braille", "--user-prefs", prefs,
                            "--debug-file", self.orca_log])
        if not wait_until(lambda: any(line in self.read_orca_log() for line in ORCA_STARTED),
                          ORCA_STARTUP_S, 0.2):
            raise Failure(f"Orca did not start within {ORCA_STARTUP_S} s")

    def read_orca_log(self):
        try:
            with open(self.orca_log, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def spoken(self):
        """Everything Orca has said so far, utterance by utterance."""
        said = re.findall(r"^[\d:.]+ - SPEECH OUTPUT: '(.*?)'(?=[ {]|$)", self.read_orca_log(),
                          re.M | re.S)
        return [text.replace("\n" + " " * 18, "\n") for text in said]  # the log indents lines

    def start_device(self, number, device):
        log = self.log_path(f"ttyUSB{number}", "sent")
        open(log, "w").close()
        process = self.start(f"devsim{number}",
                             [self.tools["devsim"], *device.arguments(), "--log", log],
                             stdout=subprocess.PIPE)
        if not select.select([process.stdout], [], [], STARTUP_S)[0]:
            raise Failure("com-devsim printed no pty")
        return process.stdout.readline().decode().strip()

    def start_x(self):
        read_end, write_end = os.pipe()
        width, height = self.screen
        self.start("xvfb", ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                            "-screen", "0", f"{width}x{height}x24"],
                   pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            if not select.select([pipe], [], [], STARTUP_S)[0]:
                raise Failure("Xvfb did not start")
            display = pipe.readline().strip()
        if not display:
            raise Failure("Xvfb did not start")
        return display

    def start_wm(self):
        # A home of its own: window managers write their settings there. GTK's
        # accessibility bridge stays off in the GTK ones (metacity, xfwm4): it would
        # have the session bus start an accessibility bus before this session's own.
        self.start("wm", desktop.WINDOW_MANAGERS[self.wm],
                   env={**self.env, "HOME": self.dir, "NO_AT_BRIDGE": "1"})
        if not wait_until(lambda: desktop.wm_running(self), STARTUP_S, 0.1):
            raise Failure(f"{self.wm} did not start within {STARTUP_S} s")

    def find_window(self):
        found = self.x("xdotool", "search", "--name", f"^{TITLE}$", check=False).split()
        return found[0] if found else None

    def connect_accessibility(self):
        import pyatspi  # after the accessibility bus exists
        self.pyatspi = pyatspi
        pyatspi.setTimeout(ACTION_S * 1000, STARTUP_S * 1000)  # ms; the program may be busy

        def application():
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.get_process_id() == self.program.pid:
                    return app
            return None

        app = wait_until(application, STARTUP_S, 0.2)
        if not app:
            raise Failure("the program did not appear on the accessibility bus")
        found = {}

        def walk(node):
            for child in node:
                if child.getRole() in (pyatspi.ROLE_STATUS_BAR, pyatspi.ROLE_PUSH_BUTTON):
                    found.setdefault(child.getRole(), []).append(child)
                walk(child)

        walk(app)
        self.app = app
        status_lines = found.get(pyatspi.ROLE_STATUS_BAR, [])
        if len(status_lines) != 1:
            raise Failure(f"expected one status bar, found {len(status_lines)}")
        self.status_label = status_lines[0]
        self.buttons = {b.name: b for b in found.get(pyatspi.ROLE_PUSH_BUTTON, [])}

    # -- looking ------------------------------------------------------------

    def x(self, *command, check=True):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=10)
        if check and result.returncode != 0:
            raise Failure(f"{' '.join(command)}: {result.stderr.strip()}")
        return result.stdout

    def status(self):
        """The status line's accessible name. Waits while the program is busy."""
        self.status_label.clearCache()
        return self.status_label.name

    def tree(self):
        """The program's accessible objects, depth first: (depth, role, name, actions)."""
        import pyatspi
        rows = []

        def walk(node, depth):
            node.clearCache()
            action = node.queryAction() if "Action" in node.get_interfaces() else None
            actions = [action.getName(i) for i in range(action.nActions)] if action else []
            # Newer AT-SPI (Debian 13) names the same role "button".
            role = node.getRoleName() if node.getRole() != pyatspi.ROLE_PUSH_BUTTON else "push button"
            rows.append((depth, role, node.name, actions))
            for child in node:
                walk(child, depth + 1)

        for window in self.app:
            walk(window, 0)
        return rows

    def geometry(self):
        """The client area: (x, y, width, height) on the screen."""
        info = self.x("xwininfo", "-id", self.window)
        labels = ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")
        found = [re.search(label + r":\s+(-?\d+)", info) for label in labels]
        if not all(found):
            raise Failure(f"xwininfo gave no geometry: {info.strip()!r}")
        return tuple(int(m.group(1)) for m in found)

    def frame_corner(self):
        """The top-left corner of the window manager's frame around the window
        (the window's own without a window manager)."""
        x, y = self.geometry()[:2]
        extents = self.cardinals("_NET_FRAME_EXTENTS") or [0, 0, 0, 0]
        return x - extents[0], y - extents[2]

    def property(self, name):
        return self.x("xprop", "-id", self.window, name)

    def cardinals(self, name):
        """A property's numbers, or [] when the window does not have it."""
        text = self.property(name)
        if "=" not in text:
            return []
        return [int(n, 0) for n in re.findall(r"(?:0x)?[0-9a-f]+", text.split("=", 1)[1])]

    def size_hints(self):
        """(minimum, maximum) of WM_NORMAL_HINTS; None for either that is not set."""
        hints = self.property("WM_NORMAL_HINTS")

        def size(kind):
            found = re.search(rf"program specified {kind} size: (\d+) by (\d+)", hints)
            return tuple(map(int, found.groups())) if found else None
        return size("minimum"), size("maximum")

    def image(self):
        """What the window shows: (width, height, rows of RGB bytes)."""
        from Xlib import X, display
        connection = display.Display(self.env["DISPLAY"])
        try:
            window = connection.create_resource_object("window", int(self.window))
            geometry = window.get_geometry()
            image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
        finally:
            connection.close()
        stride = len(image.data) // geometry.height  # 4 bytes a pixel: blue, green, red, unused
        rows = []
        for y in range(geometry.height):
            row = image.data[y * stride:y * stride + 4 * geometry.width]
            rows.append(bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i])))
        return geometry.width, geometry.height, rows

    def extents(self, accessible):
        """(x, y, width, height) on the screen."""
        box = accessible.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return (box.x, box.y, box.width, box.height)

    def extents_in_window(self, accessible):
        x, y, width, height = self.extents(accessible)
        left, top = self.geometry()[:2]
        return (x - left, y - top, width, height)

    def has_focus(self, button):
        self.buttons[button].clearCache()
        return self.buttons[button].getState().contains(self.pyatspi.STATE_FOCUSED)

    def sent(self, number):
        try:
            with open(self.log_path(f"ttyUSB{number}", "sent")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def new_diagnostics(self):
        """Lines the program wrote to stderr since the last call."""
        lines = self.read_log("program").splitlines()
        new, self.stderr_seen = lines[self.stderr_seen:], len(lines)
        return new

    def exit_status(self, timeout):
        try:
            return self.program.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    # -- doing --------------------------------------------------------------

    def button_centre(self, button):
        x, y, width, height = self.extents(self.buttons[button])
        return x + width // 2, y + height // 2

    def point_at(self, x, y):
        """Moves the pointer to (x, y) in the window."""
        self.x("xdotool", "mousemove", "--window", self.window, str(x), str(y))

    def press(self, button, times=1):
        self.x("xdotool", "mousemove", *map(str, self.button_centre(button)))
        self.x("xdotool", "click", "--repeat", str(times), "--delay", "150", "1")

    def mouse_down(self, button):
        self.x("xdotool", "mousemove", *map(str, self.button_centre(button)))
        self.x("xdotool", "mousedown", "1")

    def mouse_up_elsewhere(self):
        self.point_at(250, 120)  # between the status line and the buttons
        self.x("xdotool", "mouseup", "1")

    def focus(self, button):
        """Gives the window the keyboard focus and tabs to button."""
        self.x("xdotool", "windowfocus", "--sync", self.window)
        for _ in range(len(self.buttons)):
            if wait_until(lambda: self.has_focus(button), 0.5):
                return
            self.x("xdotool", "key", "Tab")
        raise Failure(f"could not move the keyboard focus to {button!r}")

    def do_action(self, button, name):
        """What assistive technology does to press a button: its named action."""
        action = self.buttons[button].queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if name not in names:
            raise Failure(f"{button!r} has no action {name!r}, only {names!r}")
        action.doAction(names.index(name))

    def key(self, name):
        self.x("xdotool", "key", name)

    def close_window(self):
        """What a window manager does when the operator closes the window; with
        a window manager, the window manager is asked to close it."""
        if self.wm:
            desktop.send_to_root(self, "_NET_CLOSE_WINDOW", [0, 1])
            return
        from Xlib import X, display, protocol
        connection = display.Display(self.env["DISPLAY"])
        try:
            window = connection.create_resource_object("window", int(self.window))
            protocols = connection.intern_atom("WM_PROTOCOLS")
            delete = connection.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
            connection.sync()
        finally:
            connection.close()

    def hold(self, number):
        """Another program takes the port (a Qt program opening it as ours does)."""
        holder = self.start(f"holder{number}", [self.tools["serial"], "hold", f"/dev/ttyUSB{number}"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if not select.select([holder.stdout], [], [], STARTUP_S)[0] or \
                holder.stdout.readline().strip() != b"held":
            raise Failure(f"could not hold /dev/ttyUSB{number}: {self.read_log(f'holder{number}')}")

    def release(self, number):
        holder = dict(self.processes)[f"holder{number}"]
        holder.stdin.close()
        holder.wait(timeout=STARTUP_S)
