# SPDX-License-Identifier: MIT
# What a Linux system keeps beside the program: its manual page, and in
# share/doc/<package> the copyright file (Debian's machine-readable format, made
# from LICENSE) and the changelog (Debian's format, made from CHANGELOG.md), both
# compressed as Debian's tools do.
find_program(GZIP_EXECUTABLE gzip)
if(NOT GZIP_EXECUTABLE)
  message(FATAL_ERROR "gzip is needed to compress the manual page and the changelog")
endif()
set(docs_dir ${CMAKE_CURRENT_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${docs_dir})

# LICENSE: a title, the copyright line, then the licence's text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence")
endif()
set(COMDT_COPYRIGHT "${CMAKE_MATCH_1}")
# In a copyright file the text is indented by a space and blank lines are " .".
string(REGEX REPLACE "\n\n" "\n.\n" COMDT_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " COMDT_LICENSE_TEXT " ${COMDT_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/data/copyright.in ${docs_dir}/copyright @ONLY)

add_custom_command(
  OUTPUT ${docs_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${docs_dir}/changelog
          -DPACKAGE=${PROJECT_NAME} "-DMAINTAINER=${COMDT_PACKAGE_MAINTAINER}"
          -DVERSION=${COMDT_VERSION}
          -P ${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake
  COMMAND ${GZIP_EXECUTABLE} -9nf ${docs_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake
  COMMENT "Debian changelog from CHANGELOG.md"
  VERBATIM)
set(docs_outputs ${docs_dir}/changelog.gz)
install(FILES ${docs_dir}/copyright ${docs_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(SCDOC_EXECUTABLE scdoc)
if(SCDOC_EXECUTABLE)
  set(man_source ${PROJECT_SOURCE_DIR}/docs/${PROJECT_NAME}.1.scd)
  set(man_page ${docs_dir}/${PROJECT_NAME}.1)
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC_EXECUTABLE} ${man_source} ${man_page}
    COMMAND ${GZIP_EXECUTABLE} -9nf ${man_page}
    DEPENDS ${man_source}
    COMMENT "Manual page ${PROJECT_NAME}(1)"
    VERBATIM)
  list(APPEND docs_outputs ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc not found: the manual page ${PROJECT_NAME}(1) is not built "
                  "(Debian: apt-get install scdoc)")
endif()
add_custom_target(docs ALL DEPENDS ${docs_outputs})
