# SPDX-License-Identifier: MIT
# The hardening Debian builds its packages with, for GCC and Clang on ELF systems:
# stack protector, fortified libc calls, stack clash and control-flow protection,
# full RELRO with immediate binding, position-independent executables.
# A builder who passes flags of their own (dpkg-buildflags' CXXFLAGS and LDFLAGS in
# the environment, or CMAKE_CXX_FLAGS / CMAKE_EXE_LINKER_FLAGS) gets theirs alone.
# Sanitizer and fuzzer builds go without: _FORTIFY_SOURCE's checked functions would
# hide overflows from AddressSanitizer.
option(COMDT_HARDEN "Build with Debian's hardening flags unless the builder sets flags" ON)

# On 32-bit systems (armhf) the C library's file calls take 64-bit offsets and inode
# numbers only when asked: without it a stat() of a lock file or of /proc on a file
# system with large inode numbers fails with EOVERFLOW. Qt is built so; so is this.
# Times likewise: with a 32-bit time_t, a lock file dated past January 2038 (any
# user may date theirs so) cannot be stat()ed, and from then on the clock cannot
# be read, so that no lock file would ever count as stale. Debian 13 builds all of
# armhf so; no time_t crosses between this program and Qt.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

string(STRIP "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} $ENV{CXXFLAGS} $ENV{LDFLAGS}"
       builder_flags)
if(NOT COMDT_HARDEN OR COMDT_SANITIZE OR COMDT_FUZZ
   OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  return()
endif()
if(builder_flags)
  message(STATUS "Hardening: the builder's own flags are used as given")
  return()
endif()

include(CheckCXXCompilerFlag)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "COMDT_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    add_compile_options(${flag})
  endif()
endforeach()
# Fortified calls need the optimiser; a compiler that defines the macro itself
# would otherwise warn about the redefinition.
set(optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
add_link_options("LINKER:-z,relro,-z,now")

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(WARNING "The linker cannot make position-independent executables: ${pie_output}")
endif()
