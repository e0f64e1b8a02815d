# SPDX-License-Identifier: MIT
"""The window's buttons, read from the one list the program builds them from
(src/window/buttons.h), so that a button added there is pressed, looked at and
looked for here too."""

import os
import re

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                    "src", "window", "buttons.h")
ROW = re.compile(r'^\s*\{&\w+, "([^"]+)", \{(\d+), (\d+)\}, Trigger::\w+, .*\},$')


def corners(path=LIST):
    """Each button's label and its top-left corner in the window, in tab order."""
    with open(path, encoding="utf-8") as header:
        rows = [ROW.match(line) for line in header]
    found = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in rows if m}
    if not found:
        raise RuntimeError(f"no button rows found in {path}: has their form changed?")
    return found
