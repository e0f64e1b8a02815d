#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs Orca (/usr/bin/orca, same arguments) with its --debug-file written line
by line: Orca leaves it block-buffered, so a test polling it would see each
utterance only kilobytes later."""

import builtins
import runpy
import sys

log = sys.argv[sys.argv.index("--debug-file") + 1]
block_buffered_open = builtins.open


def line_buffered_open(file, mode="r", buffering=-1, *args, **kwargs):
    if file == log and buffering == -1:
        buffering = 1
    return block_buffered_open(file, mode, buffering, *args, **kwargs)


builtins.open = line_buffered_open
sys.argv[0] = "/usr/bin/orca"
runpy.run_path("/usr/bin/orca", run_name="__main__")
