# The resources of the Windows program files: a version, a manifest and the
# program's icon (resource 32512), compiled by MinGW-w64's windres.
enable_language(RC)

# The icon is the mark the Linux shell draws (client/app/shell/mark),
# rendered by a build-machine program at six sizes and packed by icoutils'
# icotool: 256 pixels as PNG, the smaller sizes as bitmaps, as the
# system's own icons are.
include(ExternalProject)
set(mark_host ${CMAKE_BINARY_DIR}/mark-host)
ExternalProject_Add(tovan_mark_host
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/client/app/shell/mark/host
  BINARY_DIR ${mark_host}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${mark_host}/tovan-mark-png)
find_program(TOVAN_ICOTOOL icotool)
if(NOT TOVAN_ICOTOOL)
  message(FATAL_ERROR "icotool is missing: install the packages in scripts/apt/windows.txt")
endif()
set(icon_dir ${CMAKE_BINARY_DIR}/program-icon)
set(TOVAN_PROGRAM_ICON ${icon_dir}/tovan.ico)
set(small_pngs)
foreach(size 16 24 32 48 64)
  list(APPEND small_pngs ${icon_dir}/mark-${size}.png)
endforeach()
add_custom_command(OUTPUT ${TOVAN_PROGRAM_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}
  COMMAND ${mark_host}/tovan-mark-png ${icon_dir} 16 24 32 48 64 256
  COMMAND ${TOVAN_ICOTOOL} --create --output=${TOVAN_PROGRAM_ICON} ${small_pngs} --raw=${icon_dir}/mark-256.png
  DEPENDS tovan_mark_host ${mark_host}/tovan-mark-png
  COMMENT "Drawing the program's icon")
add_custom_target(tovan_program_icon DEPENDS ${TOVAN_PROGRAM_ICON})

# tovan_program_resources(TARGET DESCRIPTION): the program file of TARGET
# carries the project's version with DESCRIPTION, the manifest and the
# icon. In an object library of its own, so none of the target's
# definitions reach windres's preprocessor.
function(tovan_program_resources target description)
  set(TOVAN_RC_NAME ${target})
  set(TOVAN_RC_FILE ${target}.exe)
  set(TOVAN_RC_DESCRIPTION ${description})
  set(TOVAN_RC_MANIFEST ${CMAKE_SOURCE_DIR}/cmake/windows/program.manifest)
  set(TOVAN_RC_ICON ${TOVAN_PROGRAM_ICON})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.rc.in ${rc} @ONLY)
  add_library(${target}_resources OBJECT ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${TOVAN_RC_MANIFEST};${TOVAN_RC_ICON}")
  add_dependencies(${target}_resources tovan_program_icon)
  target_link_libraries(${target} PRIVATE ${target}_resources)
endfunction()
