# SPDX-License-Identifier: MIT
"""What the program must do through Linux's own CH340 driver: the cases of the
real driver stage, one table. The steps are the end-to-end cases' (e2e/cases.py):
each press checks the status line, the one diagnostic line or none, and what
the device received during it, here every byte (an echo or a stray byte is a
token of its own, so "exactly the commands" is what `sent` says).

A case runs as the user it names: "operator" is in the group dialout, as a
bench's user is; "visitor" is not.
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import cases as e2e  # noqa: E402
from cases import CONNECTED, ROOT4, START, Step, expect, press  # noqa: E402
from session import COMMANDS as COMMAND_TEXT  # noqa: E402

COMMANDS = (b"<GO!!>", b"<READ>", b"<ERAS>")
BANNER = r"BOOT OK\r\n"  # what a board says when DTR restarts it: no "n", no "<"
LOST = "during the exchange"  # the diagnostic of a port that went away mid-exchange


class Chip:
    """An emulated CH340 and the device behind it (ch340.py's options).
    replies: {"GO"|"READ"|"ERAS": text or (text, delay in ms)}."""
    kind = "ch340"

    def __init__(self, banner=None, unplug_on=None, **replies):
        self.replies = replies
        self.banner = banner          # (text, delay in ms after DTR rises)
        self.unplug_on = unplug_on or {}  # {"READ": delay in ms}

    def arguments(self):
        args = []
        for command, reply in self.replies.items():
            text, delay = reply if isinstance(reply, tuple) else (reply, 0)
            args += ["--reply", COMMAND_TEXT[command], text, str(delay)]
        if self.banner:
            args += ["--dtr-banner", self.banner[0], str(self.banner[1])]
        for command, delay in self.unplug_on.items():
            args += ["--unplug-on", COMMAND_TEXT[command], str(delay)]
        return args


def chip_log(path):
    """The chip's log: one dict an event."""
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def tokens(events):
    """What the device received, as the cases compare it: each command, each run
    of other bytes (repr), and each write on another line setting ("... at LINE")."""
    found, stream = [], b""

    def flush():
        nonlocal stream
        while stream:
            starts = [(stream.find(c), c) for c in COMMANDS if c in stream]
            at, command = min(starts) if starts else (len(stream), b"")
            if at:
                found.append(repr(stream[:at].decode("latin-1")))
            if command:
                found.append(command.decode())
            stream = stream[at + len(command):]

    for event in events:
        if event["event"] != "received":
            continue
        data = event["bytes"].encode("latin-1")
        if "line" in event:
            flush()
            found.append(f"{data.decode('latin-1')!r} at {event['line']}")
        else:
            stream += data
    flush()
    return found


def registers_9600_8n1():
    """The chip's registers, as the driver last wrote them: 9600 baud (divisor
    and prescaler 0xb282, 9615.4 baud, the nearest the chip can do) and 8N1
    with receiver and transmitter on (0x00c3)."""
    def check(s):
        written = {}
        for event in chip_log(s.chip_log_path(0)):
            if event["event"] == "control" and event["request"] == "0x9a":
                written[event["value"]] = event["index"]
        expect("register 0x1312 (divisor, prescaler)", written.get("0x1312"), "0xb282")
        expect("register 0x2518 (line control)", written.get("0x2518"), "0x00c3")
    return Step("look at the chip's registers", check)


class press_whatever_echoes(Step):
    """A press whose outcome counts but not what the device received: the first
    open after plug-in, with the driver's default settings (echo on)."""

    def __init__(self, button, status):
        super().__init__(f"press {button} (what the device hears is not judged)",
                         lambda s: s.press(button), status=status)

    def run(self, s):
        self.act(s)
        e2e.wait_until(lambda: s.status() == self.status, e2e.ACTION_S, 0.1)
        expect("status line", s.status(), self.status)
        expect("stderr", s.new_diagnostics(), [])


def bench_owners_check(erase):
    """The hardware check (hardware_check.py), run as a bench owner would, here
    on the emulated chip: its own program presses Detect Device, Read and, if
    asked, Erase."""
    def act(s):
        env = {**s.env, "COMDT_REAL_CH340": "/dev/ttyUSB0"}
        env.pop("DISPLAY")
        if erase:
            env["COMDT_REAL_CH340_ERASE"] = "1"
        done = subprocess.run([sys.executable, os.path.join(HERE, "hardware_check.py"),
                               s.tools["program"]], env=env, capture_output=True, text=True,
                              timeout=90)
        if done.returncode != 0 or "NOT AS EXPECTED" in done.stdout:
            raise Failure(f"the hardware check ended with {done.returncode}:\n{done.stdout}{done.stderr}")
    commands = ["<GO!!>", "<READ>"] + (["<ERAS>"] if erase else [])
    return Step("run the bench owner's check" + (" with Erase" if erase else ""), act, sent=commands)


def unplug_and_plug_in_again():
    return Step("plug the bridge in again", lambda s: s.plug_in(0))


def quiet(seconds):
    return Step(f"wait {seconds} s", lambda s: e2e.wait_until(lambda: False, seconds))


class Case(e2e.Case):
    def __init__(self, name, steps, devices=(), user="operator"):
        super().__init__(name, steps, devices)
        self.user = user


CASES = [
    # Detect, read and erase, the first press right after plug-in; the chip
    # passes data only on 9600 8N1, so every command that arrives came that way.
    Case("detect_read_erase", devices=[Chip(GO="<Root>", READ="n042", ERAS=ROOT4)], steps=[
        press("Detect Device", status=CONNECTED, sent=["<GO!!>"]),
        registers_9600_8n1(),
        press("Read", status="042", sent=["<READ>"]),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"])]),
    Case("detect_silent_device", devices=[Chip()], steps=[
        press("Detect Device", status="No device detected!!!", sent=["<GO!!>"])]),
    # A reply that comes after the program has closed the port waits in the
    # chip and reaches the tty at the next open: it must not go back as an echo.
    Case("late_reply_not_echoed", devices=[Chip(READ=("n042", 1500), ERAS=ROOT4)], steps=[
        press("Read", status="Read Error!", sent=["<READ>"]),
        quiet(1.5),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"]),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"])]),
    # A board that talks when DTR rises (every open raises it): 50 ms later, by
    # when even the first open after plug-in has its raw settings; and at once,
    # which the first open after plug-in echoes whoever opens the port (the
    # driver's default settings echo), but no later one may.
    Case("dtr_talker_first_press", devices=[Chip(banner=(BANNER, 50), GO="<Root>", READ="n042")],
         steps=[
        press("Detect Device", status=CONNECTED, sent=["<GO!!>"]),
        press("Read", status="042", sent=["<READ>"])]),
    Case("dtr_talker_not_echoed", devices=[Chip(banner=(BANNER, 0), GO="<Root>", READ="n042")],
         steps=[
        press_whatever_echoes("Detect Device", status=CONNECTED),
        press("Read", status="042", sent=["<READ>"]),
        press("Detect Device", status=CONNECTED, sent=["<GO!!>"])]),
    # The cable pulled during the wait for the answer: end of file, then EIO.
    *[Case(f"unplugged_mid_{action.lower()}",
           devices=[Chip(READ="n042", ERAS=ROOT4, unplug_on={command: 300})], steps=[
        press(action, status=START, sent=[f"<{command}>"], error=action, says=LOST),
        unplug_and_plug_in_again(),
        press(action, status=outcome, sent=[f"<{command}>"]),
        press(action, status=outcome, sent=[f"<{command}>"])])
      for action, command, outcome in (("Read", "READ", "042"), ("Erase", "ERAS", "Erase Completed!"))],
    # Another program has the port in exclusive mode (TIOCEXCL, as Qt opens it).
    Case("port_held_exclusively", devices=[Chip(READ="n042")], steps=[
        e2e.hold(0),
        press("Read", status=START, sent=[], error="Read", says="busy"),
        e2e.release(0),
        press("Read", status="042", sent=["<READ>"])]),
    Case("user_outside_dialout", user="visitor", devices=[Chip(GO="<Root>", READ="n042")], steps=[
        press("Detect Device", status=START, sent=[], error="Detect Device", says="no access"),
        press("Read", status=START, sent=[], error="Read", says="no access")]),
    Case("bench_owners_check", devices=[Chip(GO="<Root>", READ="n042", ERAS=ROOT4)], steps=[
        bench_owners_check(erase=True)]),
    Case("no_serial_port", steps=[
        press("Detect Device", status="No device detected..."),
        press("Read", status="No device detected...", error="Read")]),
]
