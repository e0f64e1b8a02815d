#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the unit tests of the Windows build in WIN64_BUILD under Wine, in a fresh
# Wine prefix of their own there:  unit_tests.sh WIN64_BUILD
set -uo pipefail
build=$1
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "skipped: no Windows build in $build (scripts/build-windows $build builds it)"
  exit 77
fi
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
ctest --test-dir "$build" --output-on-failure
status=$?
wineserver -k 2>/dev/null
exit $status
