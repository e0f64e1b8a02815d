#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The program in a Wayland session: under weston's headless backend, with Qt's
Wayland platform asked for (QT_QPA_PLATFORM=wayland) and chosen by Qt itself
as in a desktop's Wayland session (XDG_SESSION_TYPE=wayland), it starts,
prints nothing and maps its 500 x 300 window.

  wayland.py PROGRAM

What the compositor and the program say to each other is read from the
program's Wayland protocol log (WAYLAND_DEBUG=client, on its standard error
stream beside anything else it prints). Exit status 77: weston is missing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import STARTUP_S, stop, wait_until  # noqa: E402

SKIPPED = 77
HOW = {"QT_QPA_PLATFORM=wayland": {"QT_QPA_PLATFORM": "wayland"},
       "a GNOME Wayland session": {"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME"}}
TITLE = "COM data transmission"
PROTOCOL_LINE = re.compile(r"^\[\s*\d+\.\d+\]")
# An object's number in the log: wl_surface@12, or wl_surface#12 (libwayland 1.23).
ID = r"[@#]\d+"


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def check(protocol):
    """What must be in the protocol log once the window is up; the failures."""
    wanted = {
        "the title": rf'xdg_toplevel{ID}\.set_title\("{TITLE}"\)',
        "a fixed minimum size": rf"xdg_toplevel{ID}\.set_min_size\(500, 300\)",
        "a fixed maximum size": rf"xdg_toplevel{ID}\.set_max_size\(500, 300\)",
        # 500 x 300, or more with the frame Qt draws where the compositor draws none
        "picture of the window": rf"create_buffer\(new id wl_buffer{ID}, \d+, "
                                 r"(?:[5-9]\d\d|\d{4,}), (?:[3-9]\d\d|\d{4,}),",
        "the surface shown on an output (mapped)": rf"wl_surface{ID}\.enter\(wl_output{ID}\)",
    }
    return [what for what, pattern in wanted.items() if not re.search(pattern, protocol)]


def run_program(program, runtime, env):
    """Starts the program until its window is up; the failures."""
    out, err = (os.path.join(runtime, name) for name in ("program.out", "program.err"))
    with open(out, "wb") as o, open(err, "wb") as e:
        process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", program],
                                   env={**env, "WAYLAND_DEBUG": "client"},
                                   stdin=subprocess.DEVNULL, stdout=o, stderr=e)
    try:
        def protocol():
            return "\n".join(l for l in read(err).splitlines() if PROTOCOL_LINE.match(l))
        wait_until(lambda: not check(protocol()) or process.poll() is not None, STARTUP_S, 0.1)
        time.sleep(1)  # anything the program prints once its window is up
        missing = check(protocol())
        printed = read(out) + "".join(
            l + "\n" for l in read(err).splitlines() if not PROTOCOL_LINE.match(l))
    finally:
        ended = process.poll()
        stop(process)
    failures = []
    if ended is not None:
        failures.append(f"the program ended with status {ended}")
    if missing:
        failures.append("the protocol log lacks " + ", ".join(missing))
    if printed:
        failures.append(f"the program printed:\n{printed}")
    return failures


def main(program):
    if not shutil.which("weston"):
        print("skipped: weston is not installed")
        return SKIPPED
    runtime = tempfile.mkdtemp(prefix="comdt-wayland-")
    os.chmod(runtime, 0o700)
    socket = "comdt-test"
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("QT_", "WAYLAND_", "DISPLAY", "XDG_"))}
    base["XDG_RUNTIME_DIR"] = runtime
    processes = []
    try:
        with open(os.path.join(runtime, "weston.log"), "wb") as log:
            processes.append(subprocess.Popen(
                ["setpriv", "--pdeathsig", "KILL", "--", "weston", "--backend=headless-backend.so",
                 f"--socket={socket}", "--idle-time=0", "--no-config"],
                env=base, stdout=log, stderr=subprocess.STDOUT))
        if not wait_until(lambda: os.path.exists(os.path.join(runtime, socket)), STARTUP_S):
            print(f"FAILED: weston did not start:\n{read(os.path.join(runtime, 'weston.log'))}")
            return 1
        # The session bus every desktop session has (Qt 6.8 reads GNOME's
        # settings through it, and says so when it is missing).
        with open(os.path.join(runtime, "dbus.log"), "wb") as log:
            processes.append(subprocess.Popen(
                ["setpriv", "--pdeathsig", "KILL", "--", "dbus-daemon", "--session", "--nofork",
                 "--print-address=1"], env=base, stdout=subprocess.PIPE, stderr=log))
        base["DBUS_SESSION_BUS_ADDRESS"] = processes[-1].stdout.readline().decode().strip()
        failures = [f"{how}: {failure}" for how, env in HOW.items()
                    for failure in run_program(program, runtime, {**base, "WAYLAND_DISPLAY": socket,
                                                                  **env})]
        if failures:
            print("FAILED:\n" + "\n".join(failures))
            return 1
        print(f"ok: started, printed nothing, mapped its 500 x 300 window ({', '.join(HOW)})")
        return 0
    finally:
        for process in reversed(processes):
            stop(process)
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
