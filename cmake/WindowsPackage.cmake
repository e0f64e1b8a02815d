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

install(FILES ${PROJECT_SOURCE_DIR}/data/windows/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME com-data-transmission)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

include(${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake)
find_program(MAKENSIS_EXECUTABLE makensis)
if(MAKENSIS_EXECUTABLE)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/installer
            -DMAKENSIS=${MAKENSIS_EXECUTABLE} -DNSI=${PROJECT_SOURCE_DIR}/data/windows/installer.nsi
            -DOUTFILE=${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64-setup.exe
            -DVERSION=${PROJECT_VERSION} -DCOMPANY=${COMDT_COMPANY} -DCOPYRIGHT=${COMDT_COPYRIGHT}
            -DICON=${COMDT_ICO} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
            -P ${CMAKE_CURRENT_LIST_DIR}/WindowsInstaller.cmake
    VERBATIM)
  add_dependencies(installer com-data-transmission)
endif()
