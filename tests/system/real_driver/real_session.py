# SPDX-License-Identifier: MIT
"""A session of the end-to-end machinery (e2e/session.py) on a machine's real
serial ports: no simulated bridges, no private mount namespace, no root. The
program finds its port itself, as on a bench."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from session import Session  # noqa: E402,F401  (re-exported)


class RealPortSession(Session):
    def present_bridges(self):
        runtime = os.path.join(self.dir, "xdg")
        os.makedirs(runtime, mode=0o700)
        return {"XDG_RUNTIME_DIR": runtime, "HOME": self.dir}


def in_own_dbus_session(script, argv, marker):
    """Runs script again inside a private D-Bus session (the accessibility bus
    needs one), without the bus's chatter; None when already inside."""
    if os.environ.get(marker):
        return None
    env = {**os.environ, marker: "1"}
    process = subprocess.Popen(["dbus-run-session", "--", sys.executable, script, *argv],
                               env=env, stderr=subprocess.PIPE, text=True)
    for line in process.stderr:
        if not re.match(r"dbus-daemon\[\d+\]: ", line):
            sys.stderr.write(line)
    return process.wait()
