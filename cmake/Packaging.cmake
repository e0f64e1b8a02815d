# A Debian package of whatever `cmake --install` puts in place:
#   cpack --config <build>/CPackConfig.cmake
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME com-data-transmission)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "detect, read and erase a device on a CH340 serial bridge")
set(CPACK_PACKAGE_DESCRIPTION
    "A small desktop utility for a production bench. It finds the serial port of a
device attached through a CH340 USB-to-serial bridge and, one button press at a
time, checks that the device answers, reads the value it reports, or has it erase
itself.")
set(COMDT_PACKAGE_MAINTAINER "COM data transmission developers" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${COMDT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps (from dpkg-dev) turns the libraries the program links into
# Depends. Qt's X11 platform plugin, loaded at run time, ships in libqt6gui6,
# which that list already holds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's X11 plugin opens libXcursor itself when present, for themed pointer
# shapes such as the buttons' pointing hand; without it X's cursor font serves.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libxcursor1)

include(CPack)
