# Unit tests: one GoogleTest program per platform, built from Debian's
# googletest sources so the cross build gets its own copy.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
# The sources are looked for where Debian's googletest package puts them;
# -DTOVRIN_GOOGLETEST_SOURCE_DIR=... names another copy.
find_path(TOVRIN_GOOGLETEST_SOURCE_DIR NAMES googletest/include/gtest/gtest.h
  PATHS /usr/src/googletest /usr/local/src/googletest NO_CMAKE_FIND_ROOT_PATH
  DOC "folder of the GoogleTest sources (the one holding googletest/ and googlemock/)")
if(NOT TOVRIN_GOOGLETEST_SOURCE_DIR)
  message(FATAL_ERROR "the GoogleTest sources are not found: install googletest or set TOVRIN_GOOGLETEST_SOURCE_DIR")
endif()
add_subdirectory(${TOVRIN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main gmock gmock_main)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -w)
  endif()
endforeach()

tovrin_collect_tests(UNIT_SOURCES tests/unit)
add_executable(tovrin-unit-tests ${UNIT_SOURCES})
target_link_libraries(tovrin-unit-tests PRIVATE tovrin_tray_core tovrin_core gmock gtest_main)
target_compile_definitions(tovrin-unit-tests PRIVATE
  TOVRIN_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")

include(GoogleTest)
# Every unit test ends in seconds; the limit turns a hang into one failed
# test instead of a run that never ends.
gtest_discover_tests(tovrin-unit-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120)

# The update check as the service host runs it, for the system tests; on
# Windows also a stand-in installer that records how it was started.
add_executable(tovrin-update-check tests/tools/update_check.cpp)
target_link_libraries(tovrin-update-check PRIVATE tovrin_core)
if(WIN32)
  add_executable(tovrin-fake-installer tests/tools/fake_installer_windows.cpp tests/tools/fake_installer_windows.rc)
  target_link_options(tovrin-fake-installer PRIVATE -static)
  add_dependencies(tovrin-unit-tests tovrin-fake-installer)
  # A shell broadcast ("TaskbarCreated") for the tray's system tests.
  add_executable(tovrin-broadcast tests/tools/broadcast_windows.cpp)
  target_link_options(tovrin-broadcast PRIVATE -static)
  target_compile_definitions(tovrin-unit-tests PRIVATE
    TOVRIN_FAKE_INSTALLER="$<TARGET_FILE:tovrin-fake-installer>")
  # Time and peak memory of the WIC bands against the whole image.
  add_executable(tovrin-bands-measure tests/tools/bands_measure_windows.cpp)
  target_link_libraries(tovrin-bands-measure PRIVATE tovrin_core psapi)
endif()

# Every include runs along the layers of cmake/layers.txt; the self-test
# shows that the check catches one that runs up.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND NOT WIN32)
  add_test(NAME layers COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_layers.py ${CMAKE_SOURCE_DIR})
  add_test(NAME layers.self_test COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_layers.py --self-test)
endif()
