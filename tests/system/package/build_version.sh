#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version a build names (cmake/BuildVersion.cmake), in a throwaway git
# repository whose commits are dated 23:30 at UTC-5, the next day in UTC: a
# release's tag builds the plain version; any other commit, or uncommitted
# changes, add the commit's UTC date and hash, "~" before the release's tag and
# "+" after it; a tree without git builds the plain version. The Windows
# installer's sort keys order the versions as dpkg does.
#   build_version.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source=$(cd "$1" && pwd) work=$2
script=$source/cmake/BuildVersion.cmake
base=4.5.6
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work/repo"
repo=$work/repo
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org GIT_COMMITTER_NAME=test \
       GIT_COMMITTER_EMAIL=test@example.org GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git() { command git -C "$repo" "$@"; }
commit() {  # commit MESSAGE ISO-DATE: a commit of a changed file, made at that time
  echo "$1" >>"$repo/file"
  git add file
  GIT_COMMITTER_DATE=$2 GIT_AUTHOR_DATE=$2 git commit -q -m "$1"
}
version_of() { cmake -DBASE=$base -DSOURCE_DIR="$1" -P "$script" 2>&1; }
expect() {  # expect WHAT WANTED
  local got
  got=$(version_of "$repo")
  if [ "$got" = "$2" ]; then echo "$1: $got"; else fail "$1: $got, expected $2"; fi
}
short() { git rev-parse HEAD | cut -c 1-7; }

git init -q
commit first 2025-01-02T23:30:00-05:00
first=$(short)
expect "no tag yet" "$base~git.20250103.$first"
git tag v0.0.1
expect "tagged as another version" "$base~git.20250103.$first"
git tag -a -m release "v$base"
expect "the release's (annotated) tag" "$base"
echo change >>"$repo/file"
expect "the tag with uncommitted changes" "$base+git.20250103.$first.dirty"
git checkout -q -- file
echo untracked >"$repo/new-file"
expect "the tag and an untracked file" "$base"
commit second 2025-02-03T23:30:00-05:00
expect "a commit after the tag" "$base+git.20250204.$(short)"
git checkout -q --detach "v$base"
expect "the tag checked out again" "$base"

git archive --prefix=tree/ HEAD | tar -x -m -C "$work"
got=$(version_of "$work/tree")
if [ "$got" = "$base" ]; then echo "a tree without git: $got"; else fail "a tree without git: $got, expected $base"; fi

# A checkout that git cannot read is neither taken for a tree without git nor
# for the repository around it.
mkdir -p "$repo/broken/.git"
got=$(version_of "$repo/broken")
if [[ "$got" == *"failed"* ]]; then
  echo "an unreadable checkout: refused"
else
  fail "an unreadable checkout: $got, expected a refusal"
fi

# Oldest first, as dpkg orders them; the installer's keys must order them alike.
versions=(1.1.0 1.1.0+git.20261231.0123abc 1.2.0~git.20261217.abcdef0 1.2.0~git.20261218.0000000
          1.2.0~git.20261218.0000000.dirty 1.2.0 1.2.0+git.20261218.ffffff0 1.2.0+git.20261219.0000000 1.10.0)
for ((i = 1; i < ${#versions[@]}; i++)); do
  older=${versions[i - 1]} newer=${versions[i]}
  dpkg --compare-versions "$older" lt "$newer" || fail "dpkg does not order $older before $newer"
done
cat >"$work/sort_key.cmake" <<CMAKE
include($script)
comdt_version_sort_key(key \${VERSION})
execute_process(COMMAND \${CMAKE_COMMAND} -E echo \${key})
CMAKE
keys=()
for version in "${versions[@]}"; do
  keys+=("$(cmake -DVERSION="$version" -P "$work/sort_key.cmake" 2>&1)")
done
# The installer compares keys number by number (NSIS's VersionCompare); so does sort -V
# for keys of numbers and dots alone.
sorted=$(printf '%s\n' "${keys[@]}" | sort -V)
if [ "$sorted" = "$(printf '%s\n' "${keys[@]}")" ]; then
  echo "sort keys in dpkg's order: ${keys[*]}"
else
  fail "sort keys out of dpkg's order: ${keys[*]}"
fi
for ((i = 1; i < ${#keys[@]}; i++)); do
  [ "${keys[i - 1]}" != "${keys[i]}" ] || [[ "${versions[i]}" == *.dirty ]] ||
    fail "${versions[i - 1]} and ${versions[i]} share the key ${keys[i]}"
done

[ "$failures" -eq 0 ] && echo "build versions: all checks passed"
[ "$failures" -eq 0 ]
