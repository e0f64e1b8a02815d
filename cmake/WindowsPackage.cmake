# SPDX-License-Identifier: MIT
# The Windows build as one self-contained folder, zipped:
#   cpack -G ZIP --config <build>/CPackConfig.cmake
# writes com-data-transmission-<version>-win64.zip. Beside the program: the Qt
# libraries it links, the platform and style plugins Qt loads at start, and the
# MinGW runtime. The same folder, installed per user:
#   cmake --build <build> --target installer
# writes com-data-transmission-<version>-win64-setup.exe (needs makensis).
find_package(Qt6 REQUIRED COMPONENTS Widgets SerialPort)

install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
              $<TARGET_FILE:Qt6::SerialPort>
        DESTINATION .)
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)

# The compiler knows where its own runtime lives.
set(COMDT_MINGW_RUNTIME)
foreach(dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  get_filename_component(path "${path}" REALPATH)
  list(APPEND COMDT_MINGW_RUNTIME "${path}")
endforeach()
install(FILES ${COMDT_MINGW_RUNTIME} DESTINATION .)
# The libraries come with their symbols, which the folder can do without (they
# would double its size); the program itself is stripped by CPACK_STRIP_FILES.
install(CODE "
  file(GLOB_RECURSE dlls \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \${dlls} COMMAND_ERROR_IS_FATAL ANY)
")

# The texts beside the program, with the CRLF line ends Notepad expects: the
# README, the licence, and the licences and notices of what the folder carries
# of others (Debian's packages for Linux rely on Debian's own).
set(texts ${CMAKE_BINARY_DIR}/windows-texts)
# comdt_install_text(<source> <destination> [CONFIGURE]): CONFIGURE replaces
# @VARIABLES@ in it.
function(comdt_install_text source destination)
  file(READ ${source} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  if(ARGN STREQUAL "CONFIGURE")
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${texts}/${destination} "${text}")
  get_filename_component(folder ${destination} DIRECTORY)
  install(FILES ${texts}/${destination} DESTINATION ./${folder})
endfunction()
# The versions of the Debian packages whose code the DLLs are (FIELD: Version,
# or source:Version for the source package's).
function(comdt_package_version out field package)
  execute_process(COMMAND dpkg-query -W -f=\${${field}} ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR version STREQUAL "")
    message(FATAL_ERROR "dpkg-query does not know ${package}: its version goes into the notices")
  endif()
  set(${out} ${version} PARENT_SCOPE)
endfunction()
# The exact source of the Qt for MinGW that scripts/build-qt-mingw builds (the
# archive in ../shared/toolchains/qt6-mingw is one such build): Debian's qtbase
# tarball and Qt's qtserialport tarball, each unpacked as it is.
set(COMDT_QT_SOURCE_VERSION 6.4.2)
if(NOT Qt6_VERSION VERSION_EQUAL COMDT_QT_SOURCE_VERSION)
  message(FATAL_ERROR "Qt ${Qt6_VERSION}: the notices name the source archives of Qt "
                      "${COMDT_QT_SOURCE_VERSION}; name this Qt's in cmake/WindowsPackage.cmake")
endif()
set(COMDT_QTBASE_DEBIAN_VERSION 6.4.2+dfsg-10)
set(COMDT_QTBASE_SOURCE qt6-base_6.4.2+dfsg.orig.tar.xz)
set(COMDT_QTBASE_SOURCE_SHA256 4f14b89a9463a540fd84a6718b8519a2297119b454ef547721015a9e9019ae9e)
set(COMDT_QTBASE_SOURCE_URL https://snapshot.debian.org/package/qt6-base/6.4.2%2Bdfsg-10/)
set(COMDT_QTSERIALPORT_SOURCE qtserialport-everywhere-src-6.4.2.tar.xz)
set(COMDT_QTSERIALPORT_SOURCE_SHA256 fb6207108f4c58fca7623b1a54e1bb34108e5fbda59245a7fca286bcee4ac8d0)
set(COMDT_QTSERIALPORT_SOURCE_URL
    https://download.qt.io/archive/qt/6.4/6.4.2/submodules/${COMDT_QTSERIALPORT_SOURCE})
comdt_package_version(COMDT_GCC_SOURCE_VERSION source:Version gcc-mingw-w64-x86-64-posix-runtime)
comdt_package_version(COMDT_GCC_VERSION Version gcc-mingw-w64-x86-64-posix-runtime)
string(REGEX REPLACE "-.*" "" COMDT_GCC_VERSION "${COMDT_GCC_VERSION}")
comdt_package_version(COMDT_MINGW_SOURCE_VERSION source:Version mingw-w64-x86-64-dev)
set(windows_data ${PROJECT_SOURCE_DIR}/data/windows)
comdt_install_text(${windows_data}/README.txt README.txt CONFIGURE)
comdt_install_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
comdt_install_text(${windows_data}/THIRD-PARTY-NOTICES.txt.in THIRD-PARTY-NOTICES.txt CONFIGURE)
comdt_install_text(/usr/share/common-licenses/LGPL-3 licenses/LGPL-3.0.txt)
comdt_install_text(/usr/share/common-licenses/GPL-3 licenses/GPL-3.0.txt)
foreach(name GCC-exception-3.1 winpthreads Qt-third-party Qt-EntryPoint)
  comdt_install_text(${windows_data}/licenses/${name}.txt licenses/${name}.txt)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME com-data-transmission)
set(CPACK_PACKAGE_VERSION ${COMDT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${COMDT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# With COMDT_SIGN_CERT and COMDT_SIGN_KEY set, the program is signed as it is
# installed, after it was stripped, for the zip and the installer alike.
install(CODE "
  if(NOT \"\$ENV{COMDT_SIGN_CERT}\" STREQUAL \"\" AND NOT \"\$ENV{COMDT_SIGN_KEY}\" STREQUAL \"\")
    execute_process(COMMAND bash \"${PROJECT_SOURCE_DIR}/scripts/sign-windows\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/com-data-transmission.exe\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

include(${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake)
find_program(MAKENSIS_EXECUTABLE makensis)
find_package(Python3 COMPONENTS Interpreter)
if(MAKENSIS_EXECUTABLE AND Python3_Interpreter_FOUND)
  # What cmake/WindowsInstaller.cmake needs besides the tree and the version:
  # the tests build installers of other versions with it too.
  set(settings ${CMAKE_BINARY_DIR}/installer-settings.cmake)
  file(WRITE ${settings} "")
  foreach(setting IN ITEMS
      "COMDT_VERSION;${COMDT_VERSION}" "COMDT_COMPANY;${COMDT_COMPANY}"
      "COMDT_COPYRIGHT;${COMDT_COPYRIGHT}" "COMDT_ICO;${COMDT_ICO}"
      "COMDT_LICENSE;${PROJECT_SOURCE_DIR}/LICENSE" "COMDT_MAKENSIS;${MAKENSIS_EXECUTABLE}"
      "COMDT_NSI;${windows_data}/installer.nsi" "COMDT_PYTHON;${Python3_EXECUTABLE}"
      "COMDT_SOURCE_DIR;${PROJECT_SOURCE_DIR}")
    list(GET setting 0 name)
    list(GET setting 1 value)
    file(APPEND ${settings} "set(${name} \"${value}\")\n")
  endforeach()
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${settings} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/installer
            -DOUTFILE=${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_NAME}-${COMDT_VERSION}-win64-setup.exe
            -P ${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake
    VERBATIM)
  add_dependencies(installer com-data-transmission)
endif()
