#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""One real driver case (real_cases.py), inside the guest, as root:

  run_case.py PROGRAM SERIAL_TOOL CASE

plugs the case's emulated CH340 in (ch340.py) and waits for udev to make
/dev/ttyUSB0, runs the case's session as the case's user inside a D-Bus session
of its own (run_case.py --session ...), then unplugs the chip and waits for the
port to go. A failure prints the chip's log and the kernel's last messages.
"""

import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_cases  # noqa: E402
from real_session import RealPortSession  # noqa: E402
from session import STARTUP_S, Failure, stop, wait_until  # noqa: E402

USERS = {"operator": ["dialout"], "visitor": []}
PLUG_S = 30   # bound on a plug-in reaching a settled /dev/ttyUSBn
DMESG_TAIL = 30


def port_ready(number):
    """The node exists and udev has given it its group."""
    subprocess.run(["udevadm", "settle", "--timeout=10"], check=False)
    try:
        import grp
        return grp.getgrgid(os.stat(f"/dev/ttyUSB{number}").st_gid).gr_name == "dialout"
    except (FileNotFoundError, KeyError):
        return False


class RealDriverSession(RealPortSession):
    """A session whose port is the real driver's: the chips are plugged in by
    the outer process; this one reads their logs and plugs them in again."""

    def __init__(self, tools, case, case_dir):
        super().__init__(tools, case.devices)
        self.case_dir = case_dir

    def chip_log_path(self, number):
        return os.path.join(self.case_dir, f"chip{number}.log")

    def sent(self, number):
        return real_cases.tokens(real_cases.chip_log(self.chip_log_path(number)))

    def plug_in(self, number):
        with open(os.path.join(self.case_dir, f"chip{number}.control"), "w") as control:
            control.write("plug\n")
        if not wait_until(lambda: port_ready(number), PLUG_S, 0.2):
            raise Failure(f"/dev/ttyUSB{number} did not come back within {PLUG_S} s")


def run_session(tools, case, case_dir):
    session = RealDriverSession(tools, case, case_dir)
    number, step = 0, None
    try:
        session.open()
        for number, step in enumerate(case.steps, 1):
            step.run(session)
        return 0
    except Exception as failure:
        where = f"step {number} ({step.doing})" if step else "start-up"
        detail = "" if isinstance(failure, Failure) else traceback.format_exc()
        print(f"  {case.name}: FAILED at {where}: {failure}\n{detail}{session.report()}")
        return 1
    finally:
        session.close()


def ensure_user(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        groups = ["-G", ",".join(USERS[name])] if USERS[name] else []
        subprocess.run(["useradd", "--no-create-home", "-N", "-g", "users", *groups, name],
                       check=True)
        return pwd.getpwnam(name)


def plug_in_chips(case, case_dir):
    chips = []
    for number, chip in enumerate(case.devices):
        log = os.path.join(case_dir, f"chip{number}.log")
        control = os.path.join(case_dir, f"chip{number}.control")
        process = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", sys.executable,
             os.path.join(HERE, "ch340.py"), *chip.arguments(), "--log", log, "--control", control],
            stdout=subprocess.PIPE)
        chips.append(process)
        if not select.select([process.stdout], [], [], STARTUP_S)[0] or \
                process.stdout.readline().strip() != b"attached":
            raise Failure("the emulated CH340 could not be attached")
        os.chmod(control, 0o666)
        if not wait_until(lambda: port_ready(number), PLUG_S, 0.2):
            raise Failure(f"no /dev/ttyUSB{number} within {PLUG_S} s of plugging the chip in")
    return chips


def unplug_chips(chips):
    for process in chips:
        stop(process)
    wait_until(lambda: not any(os.path.exists(f"/dev/ttyUSB{n}") for n in range(len(chips))),
               PLUG_S, 0.2)


def dmesg_tail():
    found = subprocess.run(["dmesg"], capture_output=True, text=True)
    lines = (found.stdout + found.stderr).splitlines()
    return "\n".join("  " + line for line in lines[-DMESG_TAIL:])  # the console shows no "[time]" lines


def run(program, serial, case):
    case_dir = tempfile.mkdtemp(prefix=f"case-{case.name}-")
    os.chmod(case_dir, 0o755)
    user = ensure_user(case.user)
    chips = []
    started = time.monotonic()
    try:
        chips = plug_in_chips(case, case_dir)
        plugged = time.monotonic() - started
        command = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups",
                   "--", "dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                   "--session", program, serial, case.name, case_dir]
        code = subprocess.run(command, env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8"},
                              stderr=subprocess.PIPE, text=True)
        for line in code.stderr.splitlines():
            if not line.startswith("dbus-daemon["):
                print(line)
        if code.returncode != 0:
            for number in range(len(case.devices)):
                with open(os.path.join(case_dir, f"chip{number}.log")) as f:
                    print(f"--- chip {number}'s log:\n{f.read().strip()}")
            print(f"--- the kernel's last messages:\n{dmesg_tail()}")
        else:
            print(f"  {case.name}: plugged in after {plugged:.1f} s")
        return code.returncode
    except Failure as failure:
        print(f"  {case.name}: FAILED at start-up: {failure}\n--- the kernel's last messages:\n"
              f"{dmesg_tail()}")
        return 1
    finally:
        unplug_chips(chips)
        shutil.rmtree(case_dir, ignore_errors=True)


def main(argv):
    by_name = {case.name: case for case in real_cases.CASES}
    if argv[0] == "--session":
        program, serial, name, case_dir = argv[1:]
        return run_session({"program": program, "serial": serial}, by_name[name], case_dir)
    program, serial, name = argv
    return run(program, serial, by_name[name])


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main(sys.argv[1:]))
