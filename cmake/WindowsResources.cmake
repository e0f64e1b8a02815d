# SPDX-License-Identifier: MIT
# What Explorer, Task Manager and the taskbar read from the program's .exe: its
# icon (IDI_ICON1, made from the project's SVG at build time, which also becomes
# the window's icon), a VERSIONINFO naming product, version and copyright holder,
# and a manifest (asInvoker, per-monitor DPI awareness, Windows 10/11).
#   comdt_add_windows_resources(<target>)
include(${CMAKE_CURRENT_LIST_DIR}/IconImages.cmake)
find_program(ICOTOOL_EXECUTABLE icotool)
if(NOT ICOTOOL_EXECUTABLE)
  message(FATAL_ERROR "icotool (icoutils) packs the program's icon")
endif()

# The installer (cmake/WindowsPackage.cmake) names the same holder and shows the
# same icon.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "\nCopyright \\(c\\) (([0-9, -]+) ([^\n]+))\n")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) <years> <holder>\" line")
endif()
set(COMDT_COPYRIGHT "${CMAKE_MATCH_1}")
set(COMDT_COMPANY "${CMAKE_MATCH_3}")
set(COMDT_ICO ${CMAKE_BINARY_DIR}/windows-resources/com-data-transmission.ico)

function(comdt_add_windows_resources target)
  get_filename_component(dir ${COMDT_ICO} DIRECTORY)

  # The sizes Explorer and the taskbar ask for at 100 to 200 % scaling; 256 is
  # stored as PNG, as Windows expects of that size.
  comdt_render_icon(${dir} pngs 16 20 24 32 40 48 64 256)
  list(TRANSFORM pngs REPLACE "^(.*-256\\.png)$" "-r;\\1" OUTPUT_VARIABLE icotool_args)
  add_custom_command(OUTPUT ${COMDT_ICO}
                     COMMAND ${ICOTOOL_EXECUTABLE} -c -o ${COMDT_ICO} ${icotool_args}
                     DEPENDS ${pngs} VERBATIM)

  set(metainfo ${PROJECT_SOURCE_DIR}/data/io.github.comdt.ComDataTransmission.metainfo.xml)
  file(READ ${metainfo} metainfo_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${metainfo})
  if(NOT metainfo_text MATCHES "<summary>([^<]+)</summary>")
    message(FATAL_ERROR "${metainfo}: no <summary>")
  endif()
  set(COMDT_SUMMARY "${CMAKE_MATCH_1}")
  # The numbers Windows compares hold no text: the strings carry the whole version.
  set(COMDT_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  string(REPLACE "." "," COMDT_VERSION_COMMAS ${COMDT_VERSION_QUAD})
  set(COMDT_MANIFEST ${dir}/com-data-transmission.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/data/windows/com-data-transmission.manifest ${COMDT_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/data/windows/com-data-transmission.rc.in
                 ${dir}/com-data-transmission.rc @ONLY)
  set_source_files_properties(${dir}/com-data-transmission.rc PROPERTIES
                              OBJECT_DEPENDS "${COMDT_ICO};${COMDT_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/com-data-transmission.rc ${COMDT_ICO})
endfunction()
