# SPDX-License-Identifier: MIT
# Builds the per-user installer from the install rules (the zip's content):
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DMAKENSIS=... -DNSI=... -DOUTFILE=...
#         -DVERSION=... -DCOMPANY=... -DCOPYRIGHT=... -DICON=... -DLICENSE=...
#         -P WindowsInstaller.cmake
# installs the build into WORK_DIR/root, lists it for the installer to copy and
# for the uninstaller to remove file by file, and runs makensis on NSI.
set(root ${WORK_DIR}/root)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${root} --strip
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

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
set(uninstall "")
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
      string(APPEND uninstall "Delete \"${installed}\"\n")
    endif()
  endforeach()
endforeach()
# Deepest first, so that each folder is empty when its turn comes.
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  installed_path(installed "${dir}")
  string(APPEND uninstall "RMDir \"${installed}\"\n")
endforeach()
file(WRITE ${WORK_DIR}/install.nsh "${install}")
file(WRITE ${WORK_DIR}/uninstall.nsh "${uninstall}")

# The licence page shows the text as Windows expects it, with CRLF line ends.
file(READ ${LICENSE} licence)
string(REPLACE "\r\n" "\n" licence "${licence}")
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${WORK_DIR}/LICENSE.txt "${licence}")

execute_process(COMMAND ${MAKENSIS} -V2 -NOCD
                        -DVERSION=${VERSION} -DCOMPANY=${COMPANY} -DCOPYRIGHT=${COPYRIGHT}
                        -DROOT=${root} -DFILES=${WORK_DIR} -DICON=${ICON}
                        -DLICENSE=${WORK_DIR}/LICENSE.txt -DOUTFILE=${OUTFILE} ${NSI}
                COMMAND_ERROR_IS_FATAL ANY)
