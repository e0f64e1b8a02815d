# SPDX-License-Identifier: MIT
# The program's icon as PNG images, rendered from the project's SVG at build
# time: the window shows them (Qt reads PNG without plugins, which distributions
# package apart from Qt's libraries) and the Windows .exe's icon is packed from
# them.
#   comdt_render_icon(<directory> <list-variable> <size>...)
# renders <directory>/icon-<size>.png for each size and names the files in
# <list-variable>.
find_program(RSVG_CONVERT_EXECUTABLE rsvg-convert)
if(NOT RSVG_CONVERT_EXECUTABLE)
  message(FATAL_ERROR "rsvg-convert (librsvg2-bin) draws the program's icon")
endif()

function(comdt_render_icon dir list)
  set(svg ${PROJECT_SOURCE_DIR}/data/io.github.comdt.ComDataTransmission.svg)
  file(MAKE_DIRECTORY ${dir})
  set(pngs)
  foreach(size IN LISTS ARGN)
    set(png ${dir}/icon-${size}.png)
    add_custom_command(OUTPUT ${png}
                       COMMAND ${RSVG_CONVERT_EXECUTABLE} -w ${size} -h ${size} -o ${png} ${svg}
                       DEPENDS ${svg} VERBATIM)
    list(APPEND pngs ${png})
  endforeach()
  set(${list} ${pngs} PARENT_SCOPE)
endfunction()
