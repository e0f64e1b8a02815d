#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The bench owner's check: the built program against a real CH340 bridge and
the real device behind it (CTest label "hardware").

  COMDT_REAL_CH340=/dev/ttyUSB0 ctest -L hardware --output-on-failure
  hardware_check.py PROGRAM

Starts the program under a private X server, presses Detect Device and Read
with real input events and shows what the status line and the standard error
stream said; Erase too, only with COMDT_REAL_CH340_ERASE=1, since it erases the
device. Passes when Detect Device finds the device on the named port, Read shows
a value and (if pressed) Erase completes. Skipped (77) without COMDT_REAL_CH340.
Run it as a user of the group dialout, or as root.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_session import RealPortSession, in_own_dbus_session  # noqa: E402
from session import ACTION_S, Failure, wait_until  # noqa: E402

SKIPPED = 77
FAILURES = ("No device detected...", "No device detected!!!", "Read Error!", "Erase Error!")


def press(session, button, want):
    """Presses button and reports the status line and diagnostics; True when
    want(status) holds."""
    before = session.status()
    session.press(button)
    # Each press here that works shows another message than the one before it
    # (status() waits for an action's end once it has begun); one that leaves
    # the status line as it was is judged when the wait gives up.
    wait_until(lambda: session.status() != before, ACTION_S, 0.1)
    status = session.status()
    diagnostics = session.new_diagnostics()
    good = want(status)
    print(f"{button}: status line {status!r}" +
          "".join(f"\n  stderr: {line}" for line in diagnostics) +
          ("" if good else "\n  NOT AS EXPECTED"), flush=True)
    return good


def main(argv):
    port = os.environ.get("COMDT_REAL_CH340")
    if not port:
        print("skipped: no real CH340 named (COMDT_REAL_CH340=/dev/ttyUSB0 ctest -L hardware)")
        return SKIPPED
    if len(argv) != 1:
        sys.exit(__doc__)
    if not os.path.exists(port):
        print(f"FAIL: {port} does not exist: is the bridge plugged in?")
        return 1
    code = in_own_dbus_session(os.path.abspath(__file__), argv, "COMDT_HARDWARE_SESSION")
    if code is not None:
        return code
    session = RealPortSession({"program": argv[0]})
    erase = os.environ.get("COMDT_REAL_CH340_ERASE") == "1"
    try:
        session.open()
        results = [
            press(session, "Detect Device", lambda s: s == f"Connected! \n{port}"),
            press(session, "Read", lambda s: len(s) == 3 and s not in FAILURES),
        ]
        if erase:
            results.append(press(session, "Erase", lambda s: s == "Erase Completed!"))
        else:
            print("Erase: not pressed (COMDT_REAL_CH340_ERASE=1 presses it, erasing the device)")
        if all(results):
            print(f"the program detected and read the device on {port}" +
                  (" and erased it" if erase else ""))
            return 0
        print(f"FAIL: not as expected on {port} (above)")
        return 1
    except Failure as failure:
        print(f"FAIL: {failure}\n{session.report()}")
        return 1
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
