# SPDX-License-Identifier: MIT
# The version a build says it is, so that no two different builds share one.
# A release is the commit tagged v<project version>: it builds the plain version,
# 1.2.0. Any other commit, or a tree with changes not committed, adds when and
# what it was built from: 1.2.0~git.20261218.4091df6 before the release's tag,
# 1.2.0+git.20261218.4091df6 after it, ".dirty" appended for uncommitted changes.
# The date is the commit's (UTC), so the same commit builds the same version. A
# tree without git (a source archive) builds the plain version.
#   include(BuildVersion.cmake); comdt_build_version(<out> <base> <source dir>)
#   cmake -DBASE=1.2.0 -DSOURCE_DIR=<dir> -P BuildVersion.cmake   prints it
# comdt_version_sort_key(<out> <version>): the version as dot-separated numbers
# that order builds as Debian orders their versions, for the Windows installer.

# Runs ${git} (below); its output, or a fatal error with git's own words.
function(comdt_git out source)
  execute_process(COMMAND ${git} ${ARGN}
                  OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    string(STRIP "${error}" error)
    message(FATAL_ERROR "${source} is a git checkout, and `git ${ARGN}` failed (${failed}): "
                        "${error}. The build's version names its commit; build from a source "
                        "archive (git archive) for the plain version.")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

function(comdt_build_version out base source)
  if(NOT EXISTS ${source}/.git)
    set(${out} ${base} PARENT_SCOPE)
    return()
  endif()
  find_program(COMDT_GIT git)
  if(NOT COMDT_GIT)
    message(FATAL_ERROR "${source} is a git checkout: git is needed to name the commit it builds")
  endif()
  # Git in this tree alone: a .git it cannot read must not make it look for one
  # further up, in a repository the tree happens to lie in.
  get_filename_component(parent ${source} DIRECTORY)
  set(git ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C GIT_CEILING_DIRECTORIES=${parent}
          ${COMDT_GIT} -C ${source})
  comdt_git(commit ${source} rev-parse --verify HEAD^{commit})
  comdt_git(date ${source} show -s --no-show-signature --format=%cd --date=format-local:%Y%m%d HEAD)
  comdt_git(changes ${source} --no-optional-locks status --porcelain --untracked-files=no)
  # A missing tag is not an error: --quiet makes it print nothing and fail.
  execute_process(COMMAND ${git} rev-parse --quiet --verify
                          refs/tags/v${base}^{commit}
                  OUTPUT_VARIABLE tagged OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

  # Whatever moves HEAD or a tag configures the build again.
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    comdt_git(git_dir ${source} rev-parse --absolute-git-dir)
    comdt_git(common_dir ${source} rev-parse --path-format=absolute --git-common-dir)
    set(watched ${git_dir}/HEAD ${common_dir}/packed-refs ${common_dir}/refs/tags)
    execute_process(COMMAND ${git} symbolic-ref --quiet HEAD
                    OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(branch)
      list(APPEND watched ${common_dir}/${branch})
    endif()
    foreach(file IN LISTS watched)
      if(EXISTS ${file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  endif()

  if(tagged STREQUAL commit AND changes STREQUAL "")
    set(${out} ${base} PARENT_SCOPE)
    return()
  endif()
  # Debian's order, which apt, dpkg and the Windows installer follow: "~" sorts
  # before the plain version and "+" after it. A build of main before the tag
  # v<base> exists comes before that release (1.1.0 < 1.2.0~git... < 1.2.0); one
  # made after the tag holds the release and more (1.2.0 < 1.2.0+git...).
  set(separator "~")
  if(tagged)
    execute_process(COMMAND ${git} merge-base --is-ancestor ${tagged} HEAD
                    RESULT_VARIABLE not_after ERROR_QUIET)
    if(not_after EQUAL 0)
      set(separator "+")
    endif()
  endif()
  string(SUBSTRING ${commit} 0 7 short)
  set(version "${base}${separator}git.${date}.${short}")
  if(NOT changes STREQUAL "")
    string(APPEND version ".dirty")
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()

function(comdt_version_sort_key out version)
  if(NOT version MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(([~+])git\\.([0-9]+)\\.[0-9a-f]+(\\.dirty)?)?$")
    message(FATAL_ERROR "\"${version}\" is not a version of this project (1.2.0, 1.2.0~git.DATE.HASH)")
  endif()
  # Before the release, the release, after it; then the commit's date.
  if(CMAKE_MATCH_3 STREQUAL "~")
    set(${out} "${CMAKE_MATCH_1}.0.${CMAKE_MATCH_4}" PARENT_SCOPE)
  elseif(CMAKE_MATCH_3 STREQUAL "+")
    set(${out} "${CMAKE_MATCH_1}.2.${CMAKE_MATCH_4}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_MATCH_1}.1" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  comdt_build_version(version ${BASE} ${SOURCE_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${version})
endif()
