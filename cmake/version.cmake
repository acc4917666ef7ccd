# The project's version (project() in CMakeLists.txt) is the program's one
# version: the programs, the resource scripts, the packages and the fuzz
# targets get it from the build. What must state it in a file of its own
# (npm reads the client's package.json as it stands; the API reference and
# the client's README and types are read as they stand) is compared with it
# by the ctest "version", this file run as a script:
#   cmake -DVERSION=<x.y.z> -DSOURCE_DIR=<checkout> -P cmake/version.cmake
if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME version COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

set(failures "")
# expect_version(<file> <regex> <what>): every match of the regex (its
# last group being the version) in the file states VERSION, and there is
# at least one.
function(expect_version file regex what)
  file(READ ${SOURCE_DIR}/${file} text)
  string(REGEX MATCHALL "${regex}" found "${text}")
  if(NOT found)
    set(failures "${failures}\n  ${file}: no ${what} found" PARENT_SCOPE)
    return()
  endif()
  foreach(match ${found})
    string(REGEX MATCH "${regex}" match "${match}")
    set(stated "${CMAKE_MATCH_${CMAKE_MATCH_COUNT}}")
    if(NOT stated STREQUAL VERSION)
      set(failures "${failures}\n  ${file}: ${what} is ${stated}, not ${VERSION}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

file(READ ${SOURCE_DIR}/clients/js/package.json package)
string(JSON package_version ERROR_VARIABLE json_error GET "${package}" version)
if(json_error)
  string(APPEND failures "\n  clients/js/package.json: ${json_error}")
elseif(NOT package_version STREQUAL VERSION)
  string(APPEND failures "\n  clients/js/package.json: the package's version is ${package_version}, not ${VERSION}")
endif()
expect_version(docs/openapi.yaml "\ninfo:\n(  [^\n]*\n)*  version: ([^\n]*)\n" "info.version")
# The examples of GET and POST /version, which answer the version itself.
expect_version(docs/openapi.yaml "\n +example: ([0-9]+\\.[0-9]+\\.[0-9]+)\n" "version example")
expect_version(clients/js/README.md "[|] `version\\(\\)` [|][^|]*[|] `\"([^\"]*)\"` [|]" "version() example")
expect_version(clients/js/index.d.ts "The agent's version, e\\.g\\. \"([^\"]*)\"" "version() example")

if(failures)
  message(FATAL_ERROR "the version is ${VERSION} (project() in CMakeLists.txt); other files say otherwise:${failures}")
endif()
