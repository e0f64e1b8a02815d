#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the built program (see cases.py), and its screenshot.

  run_e2e.py --list
  run_e2e.py --program P --devsim D --serial S CASE...   (CASE may be "all", or
                                                          "actions": cases.ACTIONS)
  run_e2e.py --program P --devsim D --serial S --screenshot FILE

Needs root (for the mount namespace of fake_serial) and Debian's python3
(pyatspi). Each case runs in a process of its own, inside a D-Bus session of
its own (dbus-run-session); several cases run in parallel.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import screenshot  # noqa: E402
from session import Failure, Session  # noqa: E402

SKIPPED = 77      # CTest's SKIP_RETURN_CODE for this test
CASE_LIMIT_S = 90  # below CTest's TIMEOUT, so that a stuck case still cleans up


def run_case(case, tools):
    def overtime(*_):
        raise Failure(f"the case took longer than {CASE_LIMIT_S} s")
    signal.signal(signal.SIGALRM, overtime)
    signal.alarm(CASE_LIMIT_S)
    session = Session(tools, case.devices, case.screen, case.screen_reader, case.wrap,
                      wm=case.wm, monitors=case.monitors, fonts=case.fonts)
    number, step = 0, None
    try:
        session.open()
        for number, step in enumerate(case.steps, 1):
            step.run(session)
        print(f"{case.name}: ok")
        return 0
    except Exception as failure:
        where = f"step {number} ({step.doing})" if step else "start-up"
        detail = "" if isinstance(failure, Failure) else traceback.format_exc()
        print(f"{case.name}: FAILED at {where}: {failure}\n{detail}{session.report()}")
        return 1
    finally:
        signal.alarm(0)
        session.close()


def in_own_session(argv):
    """Runs this script again inside a private D-Bus session, without the
    session bus's chatter about the services it starts."""
    if os.environ.get("COMDT_E2E_SESSION"):
        return None
    env = {**os.environ, "COMDT_E2E_SESSION": "1"}
    command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *argv]
    process = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, text=True)
    for line in process.stderr:
        if not re.match(r"dbus-daemon\[\d+\]: ", line):
            sys.stderr.write(line)
    return process.wait()


def run_many(names, tool_args):
    started = time.monotonic()
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        codes = list(pool.map(lambda name: subprocess.run(
            [sys.executable, os.path.abspath(__file__), *tool_args, name]).returncode, names))
    failed = [n for n, c in zip(names, codes) if c not in (0, SKIPPED)]
    print(f"{len(names) - len(failed)} of {len(names)} cases passed in "
          f"{time.monotonic() - started:.0f} s" + (f"; failed: {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--devsim")
    parser.add_argument("--serial")
    parser.add_argument("--screenshot", metavar="FILE")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args(argv)
    by_name = {case.name: case for case in cases.CASES}
    if args.list:
        print("\n".join(by_name))
        return 0
    tools = {"program": args.program, "devsim": args.devsim, "serial": args.serial}
    if not all(tools.values()):
        parser.error("--program, --devsim and --serial are needed")
    if os.geteuid() != 0:
        print("skipped: the simulated USB bridges need root (a private mount namespace)")
        return SKIPPED
    groups = {"all": list(by_name), "actions": list(cases.ACTIONS)}
    names = groups.get(args.cases[0], args.cases) if len(args.cases) == 1 else args.cases
    unknown = [n for n in names if n not in by_name]
    if unknown:
        parser.error(f"no such case: {' '.join(unknown)}")
    if len(names) > 1:
        return run_many(names, [f"--{k}={v}" for k, v in tools.items()])
    code = in_own_session(argv)
    if code is not None:
        return code
    if args.screenshot:
        return screenshot.take(tools, args.screenshot)
    if len(names) == 1:
        return run_case(by_name[names[0]], tools)
    parser.error("name a case, or all")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
