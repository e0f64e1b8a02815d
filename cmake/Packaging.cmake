# SPDX-License-Identifier: MIT
# A Debian package of whatever `cmake --install` puts in place:
#   cpack --config <build>/CPackConfig.cmake
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME com-data-transmission)
set(CPACK_PACKAGE_VERSION ${COMDT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "detect, read and erase a device on a CH340 serial bridge")
# Lines of at most 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "A small desktop utility for a production bench. It finds the serial port of
a device attached through a CH340 USB-to-serial bridge and, one button press
at a time, checks that the device answers, reads the value it reports, or has
it erase itself.")
set(COMDT_PACKAGE_MAINTAINER "COM data transmission developers <maintainers@comdt.example>"
    CACHE STRING "The Maintainer field of the Debian package: Name <address>")
if(NOT COMDT_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "COMDT_PACKAGE_MAINTAINER is \"${COMDT_PACKAGE_MAINTAINER}\"; "
                      "Debian needs \"Name <address>\"")
endif()
set(CPACK_PACKAGE_CONTACT ${COMDT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Stripped as Debian's own packages are: also without the compilers' notes.
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND CMAKE_STRIP)
  install(CODE "set(comdt_strip \"${CMAKE_STRIP}\")
                set(comdt_program ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:com-data-transmission>)")
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND "${comdt_strip}" --remove-section=.comment --remove-section=.note
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${comdt_program}"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${comdt_strip} ${comdt_program}: ${failed}")
      endif()
    endif()]])
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps (from dpkg-dev) turns the libraries the program links into
# Depends. Qt's X11 platform plugin, loaded at run time, ships in libqt6gui6,
# which that list already holds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross-build (cmake/toolchains) is packed for the architecture it was built for,
# which dpkg would otherwise take to be this machine's. dpkg-shlibdeps then reads the
# program with that architecture's binutils and looks its libraries up among that
# architecture's packages: cpack runs it with DEB_HOST_ARCH set.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE comdt_debian_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT comdt_debian_arch)
    message(FATAL_ERROR "dpkg-architecture (dpkg-dev) names no Debian architecture "
                        "for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${comdt_debian_arch})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDebianHost.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${comdt_debian_arch})\n")
endif()
# The package is for the Debian release it is built on (a cross-build's libraries
# are this machine's release's too): dpkg-shlibdeps writes that release's library
# names (Qt's carry "t64" on Debian 13), and it recommends what Qt loads at run
# time when present by that release's names, as scripts/install-deps knows them.
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/install-deps --recommends
                OUTPUT_VARIABLE comdt_recommends OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT comdt_recommends)
  message(FATAL_ERROR "scripts/install-deps --recommends: ${failed}")
endif()
string(REPLACE "\n" ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS "${comdt_recommends}")

include(CPack)
