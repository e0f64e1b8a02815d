#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program started where no window can be shown: no display at all, and a
# DISPLAY that leads nowhere. Each must end with status 1 (no abort, no core
# dump) and say so on its last line, with how to start the program.
#   start_without_display.sh PROGRAM
set -uo pipefail
program=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

unused=65534  # a display number no X server here takes
for case in "no display|" "a display nobody serves|:$unused"; do
  name=${case%%|*} display=${case#*|}
  err=$(mktemp)
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE ${display:+DISPLAY=$display} \
    $([ -z "$display" ] && echo -u DISPLAY) timeout 20 "$program" 2>"$err" </dev/null
  status=$?
  last=$(tail -n 1 "$err")
  [ "$status" -eq 1 ] || fail "$name: exit status $status, want 1: $(cat "$err")"
  case "$last" in
    "com-data-transmission: "*display*"; start it from the desktop's menu, or from a terminal in the desktop session") ;;
    *) fail "$name: the last line does not say there is no display and how to start: $last" ;;
  esac
  if [ -z "$display" ] && [ "$(wc -l <"$err")" -ne 1 ]; then
    fail "$name: more than one line: $(cat "$err")"
  fi
  rm -f "$err"
done
[ "$failures" -eq 0 ] && echo "start without a display: all checks passed"
[ "$failures" -eq 0 ]
