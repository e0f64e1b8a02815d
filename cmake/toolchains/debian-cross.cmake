# SPDX-License-Identifier: MIT
# What every cross-build for another Debian architecture shares; the toolchain file
# of each architecture sets COMDT_CROSS_TRIPLET (its GNU triplet, also its multiarch
# directory name) and CMAKE_SYSTEM_PROCESSOR, then includes this file.
# The compilers are Debian's cross compilers (g++-TRIPLET); the libraries, Qt's
# among them, are the architecture's own packages installed beside the machine's
# (`apt-get install qt6-base-dev:ARCH`, Multi-Arch), in /usr/lib/TRIPLET. Qt's
# build tools (moc, rcc, uic) are the machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COMDT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COMDT_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${COMDT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${COMDT_CROSS_TRIPLET})
set(CMAKE_PREFIX_PATH /usr/lib/${COMDT_CROSS_TRIPLET}/cmake)
# The architecture's pkg-config (from pkg-config:ARCH) looks in its own directories.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${COMDT_CROSS_TRIPLET}-pkg-config CACHE FILEPATH
    "pkg-config for ${COMDT_CROSS_TRIPLET}")

# The machine's own Qt tools: their CMake packages sit in the machine's multiarch directory.
if(NOT DEFINED QT_HOST_PATH)
  execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                  OUTPUT_VARIABLE comdt_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT comdt_build_multiarch)
    message(FATAL_ERROR "dpkg-architecture (dpkg-dev) is needed to find the machine's Qt tools")
  endif()
  set(QT_HOST_PATH /usr CACHE PATH "Where the machine's own Qt tools are installed")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${comdt_build_multiarch}/cmake CACHE PATH
      "The CMake packages of the machine's own Qt")
endif()
