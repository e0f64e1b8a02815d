# SPDX-License-Identifier: MIT
"""What an operator does with the program, and what must follow.

Each case is a fresh run of the program, with its own X server of the given
size and its own simulated bridges. Each step is one thing the operator does,
with what must follow it:
  status  the status line afterwards, read from the accessibility tree
  sent    the commands each device received during the step (a list for
          ttyUSB0, or one list per port when there are several)
  error   the action whose failure is reported on stderr: exactly one line
          "<error>: ...", naming the port when there is a CH340; without it
          the step writes nothing to stderr
  exits   the program ends with status 0 (having sent what `sent` says)
  says    words the diagnostic must hold
  spoken  what Orca (running beside the program) says after the step
"""

import os
import re
import signal
import sys

import desktop
import window_buttons
from session import Device, Failure, ACTION_S, SPEECH_S, wait_until

START = "Connect a device"
ROOT4 = "<Root><Root><Root><Root>"
CONNECTED = "Connected! \n/dev/ttyUSB0"
BUTTONS = window_buttons.corners()  # label: top-left corner in the window


def ch340(**replies):
    return Device("ch340", **replies)


def ftdi(**replies):
    return Device("ftdi", **replies)


def times_said(message, utterances):
    """Orca ends an utterance that ends in a letter or digit with a full stop (a pause)."""
    return sum(u in (message, message + ".") for u in utterances)


def expect(what, got, want):
    if got != want:
        raise Failure(f"{what}: got {got!r}, want {want!r}")


class Step:
    def __init__(self, doing, act, status=None, sent=(), error=None, exits=False, settle=0.0,
                 says=None, spoken=None):
        self.doing, self.act = doing, act
        self.status, self.sent, self.error, self.exits = status, sent, error, exits
        self.spoken = spoken
        self.settle = settle  # seconds left for something that must not happen
        self.says = says

    def run(self, s):
        before = [len(s.sent(n)) for n in range(len(s.devices))]
        said_before = len(s.spoken()) if self.spoken else 0
        self.act(s)
        if self.exits:
            expect("exit status", s.exit_status(ACTION_S), 0)
            expect("stderr", s.new_diagnostics(), [])
            if self.sent:
                expect("commands received", s.sent(0)[before[0]:], list(self.sent))
            return
        want_sent = self.sent if self.sent and isinstance(self.sent[0], list) else [list(self.sent)]
        want_sent = (want_sent + [[]] * len(s.devices))[:len(s.devices)]
        got_sent = lambda: [s.sent(n)[before[n]:] for n in range(len(s.devices))]
        want_lines = 1 if self.error else 0
        stderr_lines = lambda: len(s.read_log("program").splitlines()) - s.stderr_seen
        # The program answers no accessibility query while an action runs, so
        # once the commands and the diagnostic are out, status() waits for the end.
        wait_until(lambda: all(len(g) >= len(w) for g, w in zip(got_sent(), want_sent))
                   and stderr_lines() >= want_lines, ACTION_S)
        if self.status is not None:
            wait_until(lambda: s.status() == self.status, ACTION_S, 0.1)
        if self.spoken and not wait_until(lambda: times_said(self.spoken, s.spoken()[said_before:]),
                                          SPEECH_S, 0.1):
            raise Failure(f"Orca did not say {self.spoken!r} within {SPEECH_S} s; it said "
                          f"{s.spoken()[said_before:]!r}")
        wait_until(lambda: False, self.settle)
        if self.status is not None:
            expect("status line", s.status(), self.status)
        expect("commands received", got_sent(), want_sent)
        lines = s.new_diagnostics()
        if not self.error:
            expect("stderr", lines, [])
            return
        if len(lines) != 1 or not lines[0].startswith(self.error + ": "):
            raise Failure(f"stderr: got {lines!r}, want one line starting {self.error + ': '!r}")
        if any(d.kind == "ch340" for d in s.devices) and "/dev/ttyUSB0" not in lines[0]:
            raise Failure(f"stderr: {lines[0]!r} does not name the port")
        if self.says and self.says not in lines[0]:
            raise Failure(f"stderr: {lines[0]!r} does not say {self.says!r}")


def press(button, **want):
    return Step(f"press {button}", lambda s: s.press(button), **want)


def press_twice(button, **want):
    return Step(f"press {button} twice", lambda s: s.press(button, times=2), **want)


def hold_down(button, **want):
    return Step(f"press {button} and keep it down", lambda s: s.mouse_down(button), **want)


def release_elsewhere(**want):
    return Step("move off the button and release it", lambda s: s.mouse_up_elsewhere(), **want)


def space_on(button, **want):
    def act(s):
        s.focus(button)
        s.key("space")
    return Step(f"focus {button}, press Space", act, **want)


def press_by_assistive_technology(button, **want):
    return Step(f"assistive technology presses {button}",
                lambda s: s.do_action(button, "Press"), **want)


def said_once(*messages):
    def check(s):
        wait_until(lambda: False, 1.5)  # time for an echo that must not come
        said = s.spoken()
        for message in messages:
            if times_said(message, said) != 1:
                raise Failure(f"Orca said {message!r} {times_said(message, said)} times: {said!r}")
    return Step("listen to what Orca said", check)


def accessible_tree(status):
    """What assistive technology finds: (depth, role, name, actions)."""
    press = ["Press", "SetFocus"]
    want = [(0, "frame", "COM data transmission", []),
            (1, "status bar", status, []),
            (2, "notification", status, []),
            *[(1, "push button", button, press) for button in BUTTONS]]

    def check(s):
        got = s.tree()
        if got != want:
            raise Failure("accessible tree:\n  got  " + "\n       ".join(map(repr, got)) +
                          "\n  want " + "\n       ".join(map(repr, want)))
    return Step("look at the accessible tree", check, status=status)


def in_a_row(*buttons, **want):
    """Clicks while the first click's action still runs: the clicks wait in the
    queue. (The buttons are found first: the program answers no query meanwhile.)"""
    def act(s):
        centres = [s.button_centre(b) if b != "close" else None for b in buttons]
        for button, centre in zip(buttons, centres):
            if centre is None:
                s.close_window()
            else:
                s.x("xdotool", "mousemove", *map(str, centre), "click", "1")
    return Step("then ".join(f"{b} " for b in buttons) + "in a row", act, **want)


def signal_during(button, name):
    """The program is asked to end (kill, Ctrl-C, logging out) during the exchange."""
    def act(s):
        s.press(button)
        # The command is out, so the program is in (or about to enter) its
        # second's wait: a request to end now cuts that short.
        wait_until(lambda: s.sent(0), ACTION_S, 0.01)
        s.program.send_signal(getattr(signal, name))
        expect("exit status", s.exit_status(ACTION_S), 0)
        expect("lock file left behind", os.path.exists("/run/lock/LCK..ttyUSB0"), False)
        expect("stderr", s.new_diagnostics(), [f"{button}: stopped: the program was asked to end"])
    return Step(f"press {button}, {name} during the exchange", act, sent=["<READ>"])


def put_at_lock_path(what):
    """Another local user leaves something that is no lock file where the
    port's lock file goes (/run/lock is writable by everyone)."""
    def act(s):
        path = "/run/lock/LCK..ttyUSB0"  # the session's own /run
        {"fifo": lambda: os.mkfifo(path), "link to the port": lambda: os.symlink("/dev/ttyUSB0", path)}[what]()
    return Step(f"another user puts a {what} at the lock path", act)


def clear_lock_path():
    return Step("the lock path is cleared", lambda s: os.unlink("/run/lock/LCK..ttyUSB0"))


def terminate():
    """kill: the program ends, with status 0 (that a stop cuts a wait short, test_stop times)."""
    def act(s):
        s.program.send_signal(signal.SIGTERM)
        expect("exit status", s.exit_status(ACTION_S), 0)
    return Step("send SIGTERM", act)


def hold_with_cat(number):
    """A program that opens the port and takes no lock of any kind."""
    def act(s):
        cat = s.start(f"cat{number}", ["cat", f"/dev/ttyUSB{number}"])
        holds = lambda: any(os.path.realpath(f"/proc/{cat.pid}/fd/{fd}") in
                            (f"/dev/ttyUSB{number}", s.ptys[number])
                            for fd in os.listdir(f"/proc/{cat.pid}/fd"))
        if not wait_until(holds, ACTION_S):
            raise Failure(f"cat did not open /dev/ttyUSB{number}")
    return Step(f"cat opens ttyUSB{number}", act)


# Starts the program with its standard error closed, or on a pipe nobody reads.
STDERR_CLOSED = ("sh", "-c", 'exec "$0" 2>&-')
# Both closed, and nothing of the session's environment for Qt to lean on: the
# first descriptors the program opens must not take their places, or its first
# diagnostic (or Qt's warning) would land there.
STDOUT_STDERR_CLOSED = ("sh", "-c", 'unset XDG_RUNTIME_DIR; exec "$0" >&- 2>&-')
STDERR_BROKEN = (sys.executable, "-c", "import os, signal, sys; r, w = os.pipe(); os.close(r); "
                 "os.dup2(w, 2); signal.signal(signal.SIGPIPE, signal.SIG_DFL); "
                 "os.execv(sys.argv[1], sys.argv[1:])")


def close_window():
    return Step("close the window", lambda s: s.close_window(), exits=True)


def hold(number):
    return Step(f"another program opens ttyUSB{number}", lambda s: s.hold(number))


def release(number):
    return Step(f"the other program closes ttyUSB{number}", lambda s: s.release(number))


def fixed_size_hints(s):
    """The window says it cannot be resized or maximized, in the hints window
    managers read, and a running window manager offers neither."""
    expect("size hints (minimum, maximum)", s.size_hints(), ((500, 300), (500, 300)))
    motif = s.cardinals("_MOTIF_WM_HINTS")
    if len(motif) < 2 or not motif[0] & 1:
        raise Failure(f"_MOTIF_WM_HINTS names no functions: {motif}")
    offered = motif[1]
    if offered & desktop.MOTIF_FUNC_ALL:  # then the bits name what is taken away
        offered = ~offered
    if offered & (desktop.MOTIF_FUNC_RESIZE | desktop.MOTIF_FUNC_MAXIMIZE):
        raise Failure(f"_MOTIF_WM_HINTS offers resize or maximize: functions {motif[1]:#x}")
    if s.wm:
        allowed = s.property("_NET_WM_ALLOWED_ACTIONS")
        offered = re.findall(r"_NET_WM_ACTION_(?:RESIZE|MAXIMIZE_\w+)", allowed)
        expect(f"resize and maximize actions {s.wm} offers", offered, [])


def window(position):
    def check(s):
        expect("window size", s.geometry()[2:], (500, 300))
        expect("window position (of its frame, under a window manager)", s.frame_corner(),
               position)
        fixed_size_hints(s)
        icons = re.findall(r"Icon \((\d+) x (\d+)\)", s.property("_NET_WM_ICON"))
        if not icons:
            raise Failure("the window has no icon (_NET_WM_ICON)")
        for button, corner in BUTTONS.items():
            expect(f"top-left of {button!r}", s.extents_in_window(s.buttons[button])[:2], corner)
        x, y, width, _ = s.extents_in_window(s.status_label)
        expect("status line's top", y, 35)
        if abs(x + width / 2 - 250) > 1:
            raise Failure(f"status line not centred: x {x}, width {width}")

    return Step("look at the window", check, status=START)


def ask(request):
    """Another client asks for the window to change its size (desktop.REQUESTS);
    the client area stays 500 x 300, and under a window manager the window
    leaves the maximized or full-screen state it was put in (which would keep
    it without its frame, over every other window)."""
    def enlarged(s):
        return re.findall(r"_NET_WM_STATE_(?:FULLSCREEN|MAXIMIZED_\w+)",
                          s.property("_NET_WM_STATE"))

    def act(s):
        desktop.REQUESTS[request](s)
        wait_until(lambda: False, 1.0)  # the window manager acts, the program answers
        wait_until(lambda: s.geometry()[2:] == (500, 300), ACTION_S, 0.1)
        expect(f"window size after the request to {request}", s.geometry()[2:], (500, 300))
        if s.wm:
            wait_until(lambda: not enlarged(s), ACTION_S, 0.1)
            expect(f"window state after the request to {request}", enlarged(s), [])
    return Step(f"ask the window to {request}", act, status=START)


def texts_clear_of_frames():
    """In the window as shown, each button's text keeps clear of its frame."""
    def check(s):
        _, _, rows = s.image()
        for button in BUTTONS:
            box = tuple(round(v) for v in s.extents_in_window(s.buttons[button]))
            margins = desktop.text_margins(rows, box)
            if margins is None:
                raise Failure(f"no text to be seen in {button!r} ({box})")
            if min(margins) < 2:
                raise Failure(f"the text of {button!r} touches its frame: {margins} px clear "
                              f"left and right in a button {box[2]} px wide")
    return Step("look at the button texts", check, status=START)


class Case:
    def __init__(self, name, steps, devices=(), screen=(1920, 1080), screen_reader=False,
                 wrap=(), wm=None, monitors=(), fonts=None):
        self.name, self.steps, self.devices, self.screen = name, steps, devices, screen
        self.screen_reader = screen_reader  # Orca runs beside the program
        self.wrap = wrap  # a command that starts the program, given as its first argument
        self.wm, self.monitors, self.fonts = wm, monitors, fonts  # see session.Session


CASES = [
    Case("window_centred_1920x1080", [window(position=(710, 390))]),
    Case("window_on_narrow_screen", [window(position=(-50, 0))], screen=(400, 300)),
    # Two monitors side by side, the primary one (1280 x 1024) on the right.
    Case("window_on_primary_monitor", [window(position=(1920 + 390, 362))], screen=(3200, 1080),
         monitors=[("left", 1920, 1080, 0, 0, False), ("right", 1280, 1024, 1920, 0, True)]),
    Case("button_texts_fit_dejavu", [texts_clear_of_frames()], fonts="dejavu"),
    Case("button_texts_fit_liberation", [texts_clear_of_frames()], fonts="liberation"),

    Case("detect_without_ports", [press("Detect Device", status="No device detected...")]),
    Case("other_bridge_only", devices=[ftdi(GO="<Root>", READ="n042", ERAS=ROOT4)], steps=[
        press("Detect Device", status=START, error="Detect Device"),
        press("Read", status=START, error="Read"),
        press("Erase", status=START, error="Erase")]),
    Case("detect_connected_twice", devices=[ch340(GO="<Root>")], steps=[
        press("Detect Device", status="Connected! \n/dev/ttyUSB0", sent=["<GO!!>"]),
        press("Detect Device", status="Connected! \n/dev/ttyUSB0", sent=["<GO!!>"])]),
    Case("detect_silent_device", devices=[ch340()], steps=[
        press("Detect Device", status="No device detected!!!", sent=["<GO!!>"])]),
    Case("detect_probes_first_of_two", devices=[ch340(), ch340(GO="<Root>")], steps=[
        press("Detect Device", status="No device detected!!!", sent=[["<GO!!>"], []])]),

    Case("read_and_erase", devices=[ch340(READ="n042", ERAS=ROOT4)], steps=[
        press("Read", status="042", sent=["<READ>"]),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"])]),
    Case("read_on_press_not_release", devices=[ch340(READ="n042")], steps=[
        hold_down("Read", status="042", sent=["<READ>"]),
        release_elsewhere(status="042", sent=[], settle=1.0)]),
    Case("read_by_keyboard_does_nothing", devices=[ch340(READ="n042")], steps=[
        space_on("Read", status=START, sent=[], settle=2.0),
        press("Read", status="042", sent=["<READ>"])]),
    Case("erase_pressed_twice", devices=[ch340(ERAS=ROOT4)], steps=[
        press_twice("Erase", status="Erase Completed!", sent=["<ERAS>", "<ERAS>"], settle=0.5)]),
    Case("read_value_is_plain_text", devices=[ch340(READ="n<b>")], steps=[
        press("Read", status="<b>", sent=["<READ>"])]),

    Case("exit_button", [press("Exit", exits=True)]),
    Case("exit_by_keyboard", [space_on("Exit", exits=True)]),
    Case("close_window", [close_window()]),

    # Bad input: each failure leaves the window usable and the port working.
    Case("read_reply_not_utf8", devices=[ch340(READ=r"n0\xff2", ERAS=ROOT4)], steps=[
        press("Read", status=START, sent=["<READ>"], error="Read"),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"])]),
    Case("late_reply_is_dropped", devices=[ch340(GO=("<Root>", 1200), ERAS=ROOT4)], steps=[
        press("Detect Device", status="No device detected!!!", sent=["<GO!!>"]),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"])]),
    Case("device_never_answers", devices=[ch340()], steps=[
        press("Read", status="Read Error!", sent=["<READ>"]),
        press("Erase", status="Erase Error!", sent=["<ERAS>"]),
        press("Detect Device", status="No device detected!!!", sent=["<GO!!>"])]),
    Case("port_held_by_another_program", devices=[ch340(GO="<Root>", READ="n042")], steps=[
        hold(0),
        press("Detect Device", status=START, error="Detect Device"),
        press("Read", status=START, error="Read"),
        release(0),
        press("Read", status="042", sent=["<READ>"])]),

    # Assistive technology: a screen reader speaks each outcome once; the
    # "Press" action runs an action as a mouse press does, the keyboard does not.
    Case("screen_reader_speaks_outcomes", screen_reader=True,
         devices=[ch340(GO="<Root>", READ="n042", ERAS=ROOT4)], steps=[
        press("Detect Device", status=CONNECTED, sent=["<GO!!>"], spoken=CONNECTED),
        press("Read", status="042", sent=["<READ>"], spoken="042"),
        press("Erase", status="Erase Completed!", sent=["<ERAS>"], spoken="Erase Completed!"),
        said_once(CONNECTED, "042", "Erase Completed!")]),
    Case("assistive_technology_press", devices=[ch340(READ="n042")], steps=[
        accessible_tree(status=START),
        press_by_assistive_technology("Read", status="042", sent=["<READ>"]),
        accessible_tree(status="042"),
        space_on("Read", status="042", sent=[], settle=2.0),
        press_by_assistive_technology("Exit", exits=True)]),
    # On a real bench: nothing after Exit, the port held without a lock, a
    # request to end during an exchange, a standard error stream that is gone.
    Case("exit_while_reading", devices=[ch340(READ="n042", ERAS=ROOT4)], steps=[
        in_a_row("Read", "Exit", "Erase", exits=True, sent=["<READ>"])]),
    Case("close_while_reading", devices=[ch340(READ="n042", ERAS=ROOT4)], steps=[
        in_a_row("Read", "close", "Erase", exits=True, sent=["<READ>"])]),
    Case("presses_before_exit_run", devices=[ch340(READ="n042", ERAS=ROOT4)], steps=[
        in_a_row("Read", "Erase", "Exit", exits=True, sent=["<READ>", "<ERAS>"])]),
    *[Case(f"{name.lower()}_during_exchange", devices=[ch340(READ="n042")],
           steps=[signal_during("Read", name)]) for name in ("SIGTERM", "SIGINT", "SIGHUP")],
    Case("port_held_without_lock", devices=[ch340(ERAS=ROOT4)], steps=[
        hold_with_cat(0),
        press("Erase", status=START, error="Erase", says="cat, has it open")]),
    # The hostile machine: nothing another user leaves at the lock path blocks a
    # press or the program's end; the diagnostic names the lock file.
    *[Case(f"lock_path_{what.replace(' ', '_')}", devices=[ch340(READ="n042")], steps=[
        put_at_lock_path(what),
        press("Read", status=START, error="Read", says="the lock file /var/lock/LCK..ttyUSB0 is a"),
        clear_lock_path(),
        press("Read", status="042", sent=["<READ>"]),
        put_at_lock_path(what),
        press("Read", status="042", error="Read"),
        terminate()]) for what in ("fifo", "link to the port")],
    Case("stdout_and_stderr_closed", wrap=STDOUT_STDERR_CLOSED,
         devices=[ch340(GO=r"\xff", READ="n042")], steps=[
        press("Detect Device", status=START, sent=["<GO!!>"]),
        press("Read", status="042", sent=["<READ>"])]),
    Case("stderr_closed", wrap=STDERR_CLOSED, devices=[ch340(GO=r"\xff", READ="n042")], steps=[
        press("Detect Device", status=START, sent=["<GO!!>"]),
        press("Read", status="042", sent=["<READ>"])]),
    Case("stderr_reader_gone", wrap=STDERR_BROKEN, devices=[ch340(GO=r"\xff", READ="n042")],
         steps=[press("Detect Device", status=START, sent=["<GO!!>"]),
                press("Read", status="042", sent=["<READ>"])]),
]

# Each action against a device that answers and one that stays silent: what a
# build for another architecture goes through under emulation (scripts/test-arm).
ACTIONS = ("detect_connected_twice", "detect_silent_device", "read_and_erase",
           "device_never_answers")

# The fixed size, without a window manager and under several.
CASES += [Case(f"fixed_size_{wm or 'bare_x'}",
               [Step("look at the size hints", fixed_size_hints, status=START),
                *(ask(r) for r in desktop.REQUESTS)], wm=wm)
          for wm in (None, *desktop.WINDOW_MANAGERS)]

# The layout, exit and close cases again under a real window manager.
CASES += [Case(f"{case.name}_openbox", case.steps, case.devices, case.screen, wm="openbox")
          for case in CASES if case.name in ("window_centred_1920x1080", "exit_button",
                                             "exit_by_keyboard", "close_window")]
