# SPDX-License-Identifier: MIT
# Cross-builds for Debian's armhf (32-bit Raspberry Pi OS and other ARMv7 boards):
#   cmake -S . -B build-armhf --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
# scripts/build-deb armhf installs what it needs and builds the package with it.
set(COMDT_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
