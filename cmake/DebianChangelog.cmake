# SPDX-License-Identifier: MIT
# Turns CHANGELOG.md into a changelog in Debian's format, newest release first:
#   cmake -DIN=CHANGELOG.md -DOUT=changelog -DPACKAGE=name -DMAINTAINER="Name <address>"
#         [-DVERSION=build version] -P DebianChangelog.cmake
# Each release is a heading `## VERSION (YYYY-MM-DD)` followed by items that start
# with "- " and continue on lines indented by two spaces; text before the first
# heading (`## Unreleased` and its items) is left out. A VERSION of a build
# that is not a release (cmake/BuildVersion.cmake) gets an entry of its own on
# top, dated as its commit; a release's VERSION must be the newest heading.
foreach(variable IN ITEMS IN OUT PACKAGE MAINTAINER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "DebianChangelog.cmake: -D${variable}=... is missing")
  endif()
endforeach()

# Debian dates carry the day of the week (Sakamoto's method; 0 is Sunday) and
# a time: `minute` minutes past midnight.
function(debian_date iso minute out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${iso}")
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  if(day LESS 10)
    set(day "0${day}")
  endif()
  if(minute LESS 10)
    set(minute "0${minute}")
  endif()
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:${minute}:00 +0000" PARENT_SCOPE)
endfunction()

# Each entry must be dated after the one below it (dpkg and lintian compare the
# times), and CHANGELOG.md gives days alone: an entry is dated as many minutes
# past midnight as there are releases below it made on its day.
function(minutes_after_releases iso out)
  set(count 0)
  foreach(date IN LISTS release_dates)
    if(date STREQUAL iso)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

file(READ "${IN}" text)
# Semicolons would split CMake's lists: carry them through as a placeholder.
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# The releases' days, newest first.
set(release_dates "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
    list(APPEND release_dates "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(result "")
set(trailer "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
    set(version "${CMAKE_MATCH_1}")
    set(day "${CMAKE_MATCH_2}")
    list(REMOVE_AT release_dates 0) # those below this one remain
    minutes_after_releases("${day}" minute)
    debian_date("${day}" ${minute} date)
    if(result STREQUAL "" AND DEFINED VERSION AND NOT VERSION STREQUAL version)
      if(NOT VERSION MATCHES "[~+]git\\.([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9])\\.([0-9a-f]+)(\\.dirty)?$")
        message(FATAL_ERROR "${IN}: no entry for release ${VERSION} (the newest is ${version})")
      endif()
      set(what "commit ${CMAKE_MATCH_4}")
      if(CMAKE_MATCH_5)
        string(APPEND what " with changes not committed")
      endif()
      set(build_day "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
      list(INSERT release_dates 0 "${day}") # every release lies below a build
      minutes_after_releases("${build_day}" build_minute)
      list(REMOVE_AT release_dates 0)
      debian_date("${build_day}" ${build_minute} build_date)
      string(APPEND result "${PACKAGE} (${VERSION}) UNRELEASED; urgency=medium\n\n"
                           "  * Built from ${what}, not a release.\n\n"
                           " -- ${MAINTAINER}  ${build_date}\n\n")
    endif()
    string(APPEND result "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
  elseif(trailer STREQUAL "" OR line STREQUAL "")
    # the preamble, or a blank line between items
  elseif(line MATCHES "^- (.*)$")
    string(APPEND result "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    string(APPEND result "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "${IN}:${number}: neither a release heading nor an item: ${line}")
  endif()
endforeach()
if(trailer STREQUAL "")
  message(FATAL_ERROR "${IN}: no release heading `## VERSION (YYYY-MM-DD)`")
endif()
string(APPEND result "${trailer}")
string(REPLACE "<semicolon>" ";" result "${result}")
string(REGEX REPLACE "\n\n$" "\n" result "${result}")
file(WRITE "${OUT}" "${result}")
