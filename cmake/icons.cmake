# The tray's icons are drawn during the build by tools/icongen, compiled for
# the build host with the host's own C++ compiler (also when cross-compiling,
# where CMAKE_CXX_COMPILER targets Windows). Outputs, all in the build tree:
#   generated/icons/{blue,red,grey}.ico   for the resource scripts
#   generated/tray_icons.cpp              the same bytes for tovrin_tray_core
# The programs' resource scripts name "icons/blue.ico", found through the
# generated/ include folder.
find_program(TOVRIN_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(TOVRIN_ICONGEN_SOURCE ${CMAKE_SOURCE_DIR}/tools/icongen/icongen.cpp)
set(TOVRIN_ICONGEN ${CMAKE_BINARY_DIR}/icongen/icongen-host)
set(TOVRIN_ICON_DIR ${CMAKE_BINARY_DIR}/generated/icons)
set(TOVRIN_ICON_FILES ${TOVRIN_ICON_DIR}/blue.ico ${TOVRIN_ICON_DIR}/red.ico ${TOVRIN_ICON_DIR}/grey.ico)
set(TOVRIN_ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/tray_icons.cpp)

set(TOVRIN_ICONGEN_WERROR)
if(TOVRIN_WERROR)
  set(TOVRIN_ICONGEN_WERROR -Werror)
endif()
add_custom_command(
  OUTPUT ${TOVRIN_ICONGEN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icongen
  COMMAND ${TOVRIN_HOST_CXX} -std=c++17 -O2 -Wall -Wextra ${TOVRIN_ICONGEN_WERROR} -o ${TOVRIN_ICONGEN} ${TOVRIN_ICONGEN_SOURCE} -lz
  DEPENDS ${TOVRIN_ICONGEN_SOURCE}
  COMMENT "Compiling the icon generator for the build host"
  VERBATIM)

add_custom_command(
  OUTPUT ${TOVRIN_ICON_FILES} ${TOVRIN_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVRIN_ICON_DIR}
  COMMAND ${TOVRIN_ICONGEN} ${TOVRIN_ICON_DIR} ${TOVRIN_ICON_SOURCE}
  DEPENDS ${TOVRIN_ICONGEN}
  COMMENT "Drawing the tray icons"
  VERBATIM)

add_custom_target(tovrin_icons DEPENDS ${TOVRIN_ICON_FILES} ${TOVRIN_ICON_SOURCE})

target_sources(tovrin_tray_core PRIVATE ${TOVRIN_ICON_SOURCE})
add_dependencies(tovrin_tray_core tovrin_icons)

# The resource compiler does not report the files a script pulls in, so the
# scripts are recompiled whenever the icons change.
set_source_files_properties(${CMAKE_SOURCE_DIR}/cmd/agent/agent.rc ${CMAKE_SOURCE_DIR}/cmd/tray/tray.rc
  PROPERTIES OBJECT_DEPENDS "${TOVRIN_ICON_FILES}")
foreach(t tovrin-print-agent tovrin-print-tray)
  if(TARGET ${t})
    add_dependencies(${t} tovrin_icons)
  endif()
endforeach()
