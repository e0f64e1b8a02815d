# SPDX-License-Identifier: MIT
# Builds the per-user installer:
#   cmake -DSETTINGS=<build>/installer-settings.cmake -DWORK_DIR=... -DOUTFILE=...
#         (-DBUILD_DIR=<build> | -DROOT=<tree>) [-DVERSION=...] [-DCOMPRESSOR=zlib]
#         -P WindowsInstaller.cmake
# SETTINGS (written by cmake/WindowsPackage.cmake) names makensis, the script and
# what the installer shows. The tree to install is the build's install rules
# (BUILD_DIR, installed into WORK_DIR/root) or ROOT as it is; the installer
# copies it and its uninstaller removes it file by file. VERSION defaults to the
# build's. With COMDT_SIGN_CERT and COMDT_SIGN_KEY set, the installer and its
# uninstaller are signed (scripts/sign-windows).
include(${SETTINGS})
include(${CMAKE_CURRENT_LIST_DIR}/BuildVersion.cmake)
if(NOT DEFINED VERSION)
  set(VERSION ${COMDT_VERSION})
endif()
# Windows' version fields take four numbers; the installer orders versions by
# the sort key.
comdt_version_sort_key(version_key ${VERSION})
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" version_quad ${VERSION})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(NOT DEFINED ROOT)
  set(root ${WORK_DIR}/root)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${root} --strip
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
else()
  get_filename_component(root ${ROOT} ABSOLUTE)
endif()

# A path in the installer's script: NSIS reads "$" as the start of a variable.
function(nsis_escape out path)
  string(REPLACE "$" "$$" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Where a file or folder of the tree goes: $INSTDIR\sub\name.
function(installed_path out relative)
  nsis_escape(relative "${relative}")
  string(REPLACE "/" "\\" relative "${relative}")
  if(relative STREQUAL ".")
    set(${out} "$INSTDIR" PARENT_SCOPE)
  else()
    set(${out} "$INSTDIR\\${relative}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
list(SORT entries)
set(dirs "")
set(files "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${root}/${entry})
    list(APPEND dirs ${entry})
  else()
    list(APPEND files ${entry})
  endif()
endforeach()

set(install "")
set(remove_files "")
foreach(dir IN ITEMS "." LISTS dirs)
  installed_path(target "${dir}")
  string(APPEND install "SetOutPath \"${target}\"\n")
  foreach(file IN LISTS files)
    get_filename_component(parent ${file} DIRECTORY)
    if(parent STREQUAL "")
      set(parent ".")
    endif()
    if(parent STREQUAL dir)
      nsis_escape(source "${root}/${file}")
      string(APPEND install "File \"${source}\"\n")
      installed_path(installed "${file}")
      string(APPEND remove_files "Delete \"${installed}\"\n")
    endif()
  endforeach()
endforeach()
# Deepest first, so that each folder is empty when its turn comes.
set(remove_folders "")
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  installed_path(installed "${dir}")
  string(APPEND remove_folders "RMDir \"${installed}\"\n")
endforeach()
file(WRITE ${WORK_DIR}/install.nsh "${install}")
file(WRITE ${WORK_DIR}/remove-files.nsh "${remove_files}")
file(WRITE ${WORK_DIR}/remove-folders.nsh "${remove_folders}")

# The licence page shows the text as Windows expects it, with CRLF line ends.
file(READ ${COMDT_LICENSE} licence)
string(REPLACE "\r\n" "\n" licence "${licence}")
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${WORK_DIR}/LICENSE.txt "${licence}")

set(defines -DVERSION=${VERSION} -DVERSION_QUAD=${version_quad}.0 -DVERSION_KEY=${version_key}
            -DCOMPANY=${COMDT_COMPANY} -DCOPYRIGHT=${COMDT_COPYRIGHT}
            -DROOT=${root} -DFILES=${WORK_DIR} -DICON=${COMDT_ICO}
            -DLICENSE=${WORK_DIR}/LICENSE.txt -DOUTFILE=${OUTFILE}
            "-DDESCRIBE=${COMDT_PYTHON} \"${COMDT_SOURCE_DIR}/cmake/pe_file_description.py\"")
if(DEFINED COMPRESSOR)
  list(APPEND defines -DCOMPRESSOR=${COMPRESSOR})
endif()
if(NOT "$ENV{COMDT_SIGN_CERT}" STREQUAL "" AND NOT "$ENV{COMDT_SIGN_KEY}" STREQUAL "")
  list(APPEND defines "-DSIGN=bash \"${COMDT_SOURCE_DIR}/scripts/sign-windows\"")
endif()
execute_process(COMMAND ${COMDT_MAKENSIS} -V2 -NOCD ${defines} ${COMDT_NSI}
                COMMAND_ERROR_IS_FATAL ANY)
