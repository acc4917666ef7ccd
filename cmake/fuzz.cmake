# The libFuzzer targets (TOVRIN_FUZZ, the "fuzz" preset; scripts/fuzz.sh
# builds and runs them). Every library is compiled with the coverage hooks
# that libFuzzer steers by and with the sanitizers (TOVRIN_SANITIZE), and
# each target links the folder libraries it needs, as the programs do: a
# moved or added source file reaches the fuzz targets with no list to edit.
option(TOVRIN_FUZZ "Build the libFuzzer targets (clang only; use the fuzz preset)" OFF)
if(NOT TOVRIN_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT TOVRIN_SANITIZE)
  message(FATAL_ERROR "TOVRIN_FUZZ needs clang and TOVRIN_SANITIZE: configure with the fuzz preset")
endif()

# libstdc++ 12 offers std::expected only when __cpp_concepts announces
# 202002; clang 16 has what it needs but announces less (and warns about
# the redefinition).
add_compile_definitions(__cpp_concepts=202002L)
add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -fsanitize=fuzzer-no-link
  # Checks left out for code that is not ours. (The older spelling of
  # -fsanitize-ignorelist: ccache 4.7 hashes the list's content only for
  # this one, so an edited list recompiles.)
  -fsanitize-blacklist=${CMAKE_SOURCE_DIR}/fuzz/ubsan.ignorelist)

# tovrin_add_fuzz_target(<name> <library>...) builds fuzz/<name>_fuzz.cpp as
# the program <name>_fuzz at the top of the build tree. (The libraries are
# defined further down CMakeLists.txt; CMake resolves the names when it
# writes the build.)
function(tovrin_add_fuzz_target name)
  add_executable(${name}_fuzz fuzz/${name}_fuzz.cpp)
  target_link_libraries(${name}_fuzz PRIVATE ${ARGN})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
endfunction()

tovrin_add_fuzz_target(mdns_packet tovrin_mdns)
tovrin_add_fuzz_target(json tovrin_config tovrin_jsonx)
tovrin_add_fuzz_target(image tovrin_imaging tovrin_escpos tovrin_printing tovrin_logx)
tovrin_add_fuzz_target(decode tovrin_server)
tovrin_add_fuzz_target(http tovrin_server tovrin_logx)
tovrin_add_fuzz_target(manifest tovrin_updater tovrin_jsonx)
# The routes print through the unit tests' fake printing layer (a header).
tovrin_add_fuzz_target(routes tovrin_server tovrin_config tovrin_logx tovrin_jsonx)
