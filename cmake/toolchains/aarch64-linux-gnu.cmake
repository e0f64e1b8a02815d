# SPDX-License-Identifier: MIT
# Cross-builds for Debian's arm64 (64-bit Raspberry Pi OS and other ARMv8 boards):
#   cmake -S . -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
# scripts/build-deb arm64 installs what it needs and builds the package with it.
set(COMDT_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
