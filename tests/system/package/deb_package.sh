#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from this build tree with cpack and has lintian judge
# it, installs it into this machine with apt (without recommended packages, so its
# Depends must suffice), checks the installed program's hardening, starts it on a
# private X server and waits for its window to map, then removes the package
# again whatever happened. The package, its file name and dpkg's list name the
# build's VERSION.
#   deb_package.sh BUILD_DIR WORK_DIR VERSION
# Needs root; exits 77 (skipped) without it. A com-data-transmission package that
# was installed on the machine before is replaced, and removed with the rest.
set -euo pipefail
build=$(cd "$1" && pwd) work=$2 version=$3
package=com-data-transmission
title='COM data transmission'

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
for tool in cpack dpkg-shlibdeps lintian hardening-check apt-get Xvfb xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (bash scripts/install-deps test)"; exit 1; }
done

# One install at a time on this machine, whichever build tree runs the test:
# the lock is taken on the lock directory itself, so no file is left in it.
exec 9</run/lock
timeout 300 flock 9

rm -rf "$work"
mkdir -p "$work"
xvfb_pid="" program_pid=""
cleanup() {
  set +e
  [ -z "$program_pid" ] || kill "$program_pid" 2>/dev/null
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  DEBIAN_FRONTEND=noninteractive timeout 180 apt-get purge -y -qq -o DPkg::Lock::Timeout=120 \
    "$package" >/dev/null 2>&1
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    echo "FAIL: $package is still installed after the purge"
    exit 1
  fi
}
trap cleanup EXIT

echo "== cpack"
timeout 300 cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/"$package"_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAIL: cpack made no .deb"; cat "$work/cpack.log"; exit 1; }
if [ "$(basename "$deb")" != "${package}_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
   [ "$(dpkg-deb -f "$deb" Version)" != "$version" ]; then
  echo "FAIL: $(basename "$deb") is version $(dpkg-deb -f "$deb" Version), not $version"
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the linked libraries; a hand-written or empty list would lack these.
for library in libqt6widgets6 libqt6serialport6 libstdc++6 libudev1; do
  [[ "$depends" == *"$library "* ]] || { echo "FAIL: Depends lacks $library"; exit 1; }
done

# Every error, warning and informational tag fails; pedantic ones are shown only.
echo "== lintian"
linted=0
lintian -EvIL +pedantic --fail-on error,warning,info "$deb" >"$work/lintian.log" 2>&1 || linted=$?
grep -v 'root privileges' "$work/lintian.log" || true
[ "$linted" -eq 0 ] || { echo "FAIL: lintian finds fault with $deb (exit $linted)"; exit 1; }
echo "lintian: no error, warning or informational tag"

echo "== apt-get install $deb"
DEBIAN_FRONTEND=noninteractive timeout 180 apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
[ "$(command -v "$package")" = "/usr/bin/$package" ] || { echo "FAIL: /usr/bin/$package not on PATH"; exit 1; }
listed=$(dpkg-query -W -f='${Version}' "$package")
[ "$listed" = "$version" ] || { echo "FAIL: dpkg lists $package $listed, not $version"; exit 1; }
echo "dpkg lists $package $listed"

echo "== hardening-check /usr/bin/$package"
# Control-flow protection marks a program only when every object linked into it
# carries the mark, the C library's start files included (not so on Debian 12).
start_files=$(readelf -n "$(c++ -print-file-name=Scrt1.o)" 2>/dev/null)
cf_protection=--nocfprotection
[[ "$start_files" == *"x86 feature: IBT, SHSTK"* ]] && cf_protection=""
# Branch protection (BTI, PAC) is AArch64's: Debian 13's hardening-check asks
# for it of every program, Debian 12's knows it not.
branch_protection=""
if [[ "$(hardening-check --help 2>&1)" == *--nobranchprotection* &&
      "$(readelf -h "/usr/bin/$package")" != *AArch64* ]]; then
  branch_protection=--nobranchprotection
fi
# shellcheck disable=SC2086  # an option or none
hardening-check $cf_protection $branch_protection "/usr/bin/$package" ||
  { echo "FAIL: hardening-check"; exit 1; }

echo "== start /usr/bin/$package on a private X server"
timeout 600 Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
display=:$(head -n 1 "$work/display")
# A bare environment, as a desktop's launcher would give: nothing from the build or the test.
env -i PATH=/usr/bin:/bin HOME="$work" DISPLAY="$display" "/usr/bin/$package" 2>"$work/program.log" &
program_pid=$!
window=$(DISPLAY=$display timeout 30 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) ||
  true
if [ -z "$window" ]; then
  echo "FAIL: no window titled \"$title\" mapped within 30 s"
  cat "$work/program.log"
  exit 1
fi
echo "window $window mapped"

# The desktop entry matches windows to itself by WM_CLASS.
wm_class=$(DISPLAY=$display xprop -id "$window" WM_CLASS)
startup_class=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/io.github.comdt.ComDataTransmission.desktop")
[[ "$wm_class" == *"\"$startup_class\""* ]] ||
  { echo "FAIL: window's $wm_class does not match StartupWMClass=$startup_class"; exit 1; }

# Every shared library the running program has loaded, platform plugin included,
# must come from a package that the installed package's Depends pull in, or its
# Recommends for what Qt opens only when present: that is what a clean machine gets.
recommends=$(dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed 's/(.*)//; s/|.*//' | xargs)
# shellcheck disable=SC2086  # one word per package
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances "$package" $recommends | grep -v '^ ' | tr -d '<>' | sort -u)
missing=0
while read -r library; do
  owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "${library#/usr}" 2>/dev/null) || {
    echo "FAIL: $library belongs to no package"; missing=1; continue; }
  owner=${owner%%:*}
  grep -qxF "$owner" <<<"$closure" || { echo "FAIL: $library comes from $owner, not a dependency"; missing=1; }
done < <(awk '$6 ~ /\.so/ {print $6}' "/proc/$program_pid/maps" | sort -u)
[ "$missing" -eq 0 ] || exit 1
echo "all loaded libraries come from the package's dependencies"

kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=""
echo "== purge"
cleanup
trap - EXIT
echo "package built, installed, started and removed"
