#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a staging directory the way `cmake --install`
# would for /usr, then checks that the program, its menu entry, icon and AppStream
# metadata land where desktops look for them, refer to one another by the same
# names and pass the freedesktop validators, that the metadata's newest release
# is this release, that the changelog's newest entry is this build's version (a
# build that is not the release having an entry of its own above the release's),
# and that the manual page renders without a warning and tells every diagnostic
# that the README's troubleshooting table tells.
#   install_layout.sh BUILD_DIR STAGING_DIR PROJECT_VERSION BUILD_VERSION
set -uo pipefail
build=$1 stage=$2 version=$3 build_version=$4
readme=$(dirname "$0")/../../../README.md
id=io.github.comdt.ComDataTransmission
program=com-data-transmission

rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null || exit 1
usr=$stage/usr

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expected=(
  "bin/$program"
  "share/applications/$id.desktop"
  "share/icons/hicolor/scalable/apps/$id.svg"
  "share/metainfo/$id.metainfo.xml"
  "share/doc/$program/copyright"
  "share/doc/$program/changelog.gz"
  "share/man/man1/$program.1.gz"
)
for file in "${expected[@]}"; do
  [ -f "$usr/$file" ] || fail "not installed: $file"
done
[ -x "$usr/bin/$program" ] || fail "bin/$program is not executable"
stray=$(cd "$stage" && find . -type f | sed 's|^\./usr/||' | sort |
        comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
[ -z "$stray" ] && [ -z "$(cd "$stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)" ] ||
  fail "installed beyond the expected files: $stray"

desktop=$usr/share/applications/$id.desktop
metainfo=$usr/share/metainfo/$id.metainfo.xml
icon=$usr/share/icons/hicolor/scalable/apps/$id.svg

# The validators exit 0 on warnings (a deprecated key, say); any output is a finding.
report=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$report" ] ||
  fail "desktop-file-validate: $report"
# AppStream 1.0 asks for the <developer> element, which validators before 1.0
# (Debian 12's 0.16) do not know yet: those tell only what they know, with the
# element taken out.
if ! appstreamcli --version | grep -q 'version: [1-9]'; then
  known=$(mktemp -d) || exit 1
  trap 'rm -rf "$known"' EXIT
  cp -a "$usr/share" "$known/" || exit 1
  sed -i '/<developer[ >]/,/<\/developer>/d' "$known/share/metainfo/$id.metainfo.xml"
  metainfo_validated=$known/share/metainfo/$id.metainfo.xml tree_validated=$known
else
  metainfo_validated=$metainfo tree_validated=$usr
fi
report=$(appstreamcli validate --no-net --strict "$metainfo_validated" 2>&1) ||
  fail "appstreamcli validate: $report"
# Also looks for the desktop entry that the metadata names as its launchable.
report=$(appstreamcli validate-tree --no-net --strict "$tree_validated" 2>&1) ||
  fail "appstreamcli validate-tree: $report"

entry() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
[ "$(entry Exec)" = "$program" ] || fail "Exec=$(entry Exec) does not start bin/$program"
[ "$(entry Icon)" = "$id" ] || fail "Icon=$(entry Icon) is not the installed icon $id"
[ "$(entry Categories)" = "Utility;" ] || fail "Categories=$(entry Categories)"
[ "$(entry StartupWMClass)" = "$program" ] || fail "StartupWMClass=$(entry StartupWMClass)"

python3 - "$metainfo" "$icon" "$id" "$program" "$version" <<'PY' || failures=$((failures + 1))
import sys
import xml.etree.ElementTree as ET

metainfo, icon, app_id, program, version = sys.argv[1:]
component = ET.parse(metainfo).getroot()
problems = []
def expect(what, found, wanted):
    if found != wanted:
        problems.append(f"{what} is {found!r}, expected {wanted!r}")
expect("metainfo id", component.findtext("id"), app_id)
expect("launchable", component.findtext("launchable"), app_id + ".desktop")
expect("provided binary", component.findtext("provides/binary"), program)
expect("project licence", component.findtext("project_license"), "MIT")
releases = [r.get("version") for r in component.findall("releases/release")]
expect("newest release", releases[0] if releases else None, version)

svg = ET.parse(icon).getroot()
expect("icon root element", svg.tag, "{http://www.w3.org/2000/svg}svg")
box = svg.get("viewBox", "").split()
if len(box) != 4 or box[2] != box[3]:
    problems.append(f"icon viewBox {svg.get('viewBox')!r} is not square")
for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
PY

entries=$(zcat "$usr/share/doc/$program/changelog.gz" 2>/dev/null | grep "^$program (")
newest=$(head -n 1 <<<"$entries")
[[ "$newest" == "$program ($build_version) "* ]] || fail "changelog's newest entry is not $build_version: $newest"
release=$(grep -m 1 ' unstable; ' <<<"$entries")
[[ "$release" == "$program ($version) "* ]] || fail "changelog's newest release is not $version: $release"

# The page as man shows it, unhyphenated and on one line, for the searches below.
page=$usr/share/man/man1/$program.1.gz
if [ -f "$page" ]; then
  # Without hyphenation a line ends in "-" only at a word's own hyphen, where
  # newer groff (Debian 13) breaks "com-data-transmission": joined again.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANROFFOPT=-rHY=0 man --warnings -l "$page" 2>"$stage.warnings" |
         sed -z 's/\([[:alnum:]]-\)\n *\([[:alnum:]]\)/\1\2/g' | tr -s ' \n' '  ')
  [ -s "$stage.warnings" ] && fail "man -l $page warns: $(cat "$stage.warnings")"
  for wanted in 'NAME com-data-transmission - ' ' DESCRIPTION ' ' BUTTONS ' ' MESSAGES ' \
                ' DIAGNOSTICS ' 'journalctl --user' ' FILES ' '/run/lock/LCK..' ' EXIT STATUS '; do
    [[ "$text" == *"$wanted"* ]] || fail "the manual page lacks \"$wanted\""
  done
  # Each line of the table's first column, less the "...: " that stands for any action.
  diagnostics=$(sed -n '/^## Troubleshooting/,/^## [^T]/p' "$readme" | grep '^| `' |
                cut -d '|' -f 2 | grep -o '`[^`]*`' | tr -d '`' | sed 's/^\.\.\.:* //')
  [ -n "$diagnostics" ] || fail "no diagnostics found in the troubleshooting table of $readme"
  while read -r diagnostic; do
    [[ "$text" == *"$diagnostic"* ]] || fail "the manual page lacks the diagnostic \"$diagnostic\""
  done <<<"$diagnostics"
fi

[ "$failures" -eq 0 ] && echo "installed layout: all checks passed"
[ "$failures" -eq 0 ]
