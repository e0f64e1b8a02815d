#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs the real driver cases inside the guest (guest_init starts it, as root).

  run_guest.py RESULTS_DIR

RESULTS_DIR/request.json names the program, the e2e serial tool and the cases
(none: all). Each case runs in a process of its own (run_case.py), one after
another: the guest has one USB/IP port for its emulated CH340. The last line of
RESULTS_DIR/summary sums them up; the exit status is 0 when all passed.
"""

import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_cases as cases  # noqa: E402

CASE_LIMIT_S = 150


def main(argv):
    results = argv[0]
    with open(os.path.join(results, "request.json")) as f:
        request = json.load(f)
    by_name = {case.name: case for case in cases.CASES}
    names = request["cases"] or list(by_name)
    unknown = [n for n in names if n not in by_name]
    if unknown:
        print(f"guest: no such case: {' '.join(unknown)}", flush=True)
        return 2
    for tool in (request["program"], request["serial"]):
        if not os.access(tool, os.X_OK):
            print(f"guest: {tool} cannot be run in the guest", flush=True)
            return 2
    failed = []
    started = time.monotonic()
    for name in names:
        case_started = time.monotonic()
        try:
            code = subprocess.run([sys.executable, os.path.join(HERE, "run_case.py"),
                                   request["program"], request["serial"], name],
                                  timeout=CASE_LIMIT_S).returncode
        except subprocess.TimeoutExpired:
            print(f"case {name}: FAILED: still running after {CASE_LIMIT_S} s", flush=True)
            code = 1
        if code != 0:
            failed.append(name)
        print(f"case {name}: {'ok' if code == 0 else 'FAILED'} "
              f"({time.monotonic() - case_started:.0f} s)", flush=True)
    line = (f"{len(names) - len(failed)} of {len(names)} cases passed on the real driver in "
            f"{time.monotonic() - started:.0f} s" + (f"; failed: {' '.join(failed)}" if failed else ""))
    with open(os.path.join(results, "summary"), "w") as f:
        f.write(line + "\n")
    print(f"guest: {line}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
