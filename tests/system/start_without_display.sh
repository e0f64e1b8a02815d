#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program started where no window can be shown: no display at all, a
# DISPLAY that leads nowhere, a Wayland display or a platform named on the
# command line that Qt cannot reach. Each must end with status 1 (no abort, no
# core dump) and say so on its last line, with how to start the program; where
# a display was named, Qt was the one to try it.
#   start_without_display.sh PROGRAM
set -uo pipefail
program=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

unused=65534  # a display number no X server here takes
esc=$'\e'
# name | DISPLAY | WAYLAND_DISPLAY | arguments | what the last line must hold
cases=(
  "no display||||no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)"
  "a display nobody serves|:$unused|||cannot show the window: no display could be reached (DISPLAY is :$unused)"
  "a DISPLAY holding an escape sequence|:$unused${esc}[2J|||(DISPLAY is :$unused\\x1b[2J)"
  "a Wayland display alone||wayland-$unused-nobody||cannot show the window: no display could be reached"
  "Qt's -platform option alone|||-platform xcb|cannot show the window: no display could be reached"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name display wayland args want <<<"$case"
  err=$(mktemp)
  # shellcheck disable=SC2086  # the arguments are words
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE -u DISPLAY \
    ${display:+DISPLAY=$display} ${wayland:+WAYLAND_DISPLAY=$wayland} \
    timeout 20 "$program" $args 2>"$err" </dev/null
  status=$?
  last=$(tail -n 1 "$err")
  [ "$status" -eq 1 ] || fail "$name: exit status $status, want 1: $(cat "$err")"
  case "$last" in
    "com-data-transmission: "*"; start it from the desktop's menu, or from a terminal in the desktop session") ;;
    *) fail "$name: the last line does not say how to start: $last" ;;
  esac
  [[ "$last" == *"$want"* ]] || fail "$name: the last line does not hold \"$want\": $last"
  [[ "$last" != *"$esc"* ]] || fail "$name: an escape character reached the terminal: $last"
  if [ -z "$display$wayland$args" ] && [ "$(wc -l <"$err")" -ne 1 ]; then
    fail "$name: more than one line: $(cat "$err")"
  fi
  rm -f "$err"
done

# A fatal message of Qt's that is not about a display is shown as Qt wrote it,
# and still ends the program with status 1.
# name | QT_QPA_PLATFORM | what the output must hold
qt_cases=(
  "a platform Qt has no plugin for|bogus|This application failed to start because no Qt platform plugin could be initialized"
)
for case in "${qt_cases[@]}"; do
  IFS='|' read -r name platform want <<<"$case"
  err=$(env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u DISPLAY QT_QPA_PLATFORM="$platform" \
    timeout 20 "$program" 2>&1 </dev/null)
  status=$?
  [ "$status" -eq 1 ] || fail "$name: exit status $status, want 1: $err"
  [[ "$err" == *"$want"* ]] || fail "$name: Qt's words \"$want\" are not shown: $err"
  [[ "$err" != *"no display could be reached"* ]] || fail "$name: blamed on the display: $err"
done
[ "$failures" -eq 0 ] && echo "start without a display: all checks passed"
[ "$failures" -eq 0 ]
