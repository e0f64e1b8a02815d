# SPDX-License-Identifier: MIT
"""usage: tools/bench/among_bridges.py [--lock-dir DIR] [--ch340 PTY | --ftdi PTY]... -- COMMAND [ARGUMENT]...

Runs a command among simulated USB bridges, beside this machine's own ttys.

The end-to-end tests' fixture (tests/system/e2e/fake_serial.py) presents the bridges
in a private mount namespace and hides the machine's ttys there; this puts the
machine's ttys back (those outside /sys/devices/platform, which the fixture
replaces), so that a lookup meets the consoles of a desktop as well. The
namespace's /run/lock is a tmpfs; --lock-dir puts a directory of your choice
(one on disk, say) in its place. Needs root.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system", "e2e"))
import fake_serial  # noqa: E402

TTY_CLASS = "/sys/class/tty"


def main(argv):
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    lock_dir = None
    if options[:1] == ["--lock-dir"] and len(options) > 1:
        lock_dir, options = options[1], options[2:]
    bridges = [(options[i][2:], options[i + 1]) for i in range(0, len(options) - 1, 2)]
    if not command or len(options) % 2 or any(kind not in fake_serial.KINDS for kind, _ in bridges):
        sys.exit(__doc__)

    own = {name: os.readlink(f"{TTY_CLASS}/{name}") for name in os.listdir(TTY_CLASS)}
    fake_serial.install(bridges)
    for name, target in own.items():
        if "/devices/platform/" not in target and not os.path.lexists(f"{TTY_CLASS}/{name}"):
            os.symlink(target, f"{TTY_CLASS}/{name}")
    if lock_dir:
        fake_serial.mount(lock_dir, "/run/lock", flags=fake_serial.MS_BIND)
    os.execvpe(command[0], command, {**os.environ, **fake_serial.PROGRAM_ENV})


if __name__ == "__main__":
    main(sys.argv[1:])
