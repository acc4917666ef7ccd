# Packages, built with the programs:
#   Windows: TovrinPrintAgentSetup-<version>.exe, the signed setup program
#            (installer/windows), when makensis and osslsigncode are there.
if(WIN32)
  find_program(TOVRIN_MAKENSIS makensis)
  find_program(TOVRIN_OSSLSIGNCODE osslsigncode)
  if(NOT TARGET tovrin-print-tray)
    message(STATUS "No setup program: the tray program is not part of this build")
  elseif(NOT TOVRIN_MAKENSIS OR NOT TOVRIN_OSSLSIGNCODE)
    message(STATUS "No setup program: makensis or osslsigncode is missing")
  else()
    set(TOVRIN_SETUP ${CMAKE_BINARY_DIR}/TovrinPrintAgentSetup-${TOVRIN_PROGRAM_VERSION}.exe)
    set(dir ${CMAKE_SOURCE_DIR}/installer/windows)
    add_custom_command(
      OUTPUT ${TOVRIN_SETUP}
      COMMAND sh ${dir}/package.sh $<TARGET_FILE:tovrin-print-agent> $<TARGET_FILE:tovrin-print-tray>
              ${TOVRIN_PROGRAM_VERSION} ${TOVRIN_SIGNING_DIR} ${CMAKE_BINARY_DIR}/generated/icons/blue.ico
              ${CMAKE_BINARY_DIR}/setup-stage ${TOVRIN_SETUP}
      DEPENDS tovrin-print-agent tovrin-print-tray ${dir}/setup.nsi ${dir}/package.sh ${dir}/sign.sh
              ${TOVRIN_SIGNING_CERT} ${CMAKE_BINARY_DIR}/generated/icons/blue.ico
      COMMENT "Signing the programs and building ${TOVRIN_SETUP}"
      VERBATIM)
    add_custom_target(setup ALL DEPENDS ${TOVRIN_SETUP})
  endif()
  if(TOVRIN_TESTS)
    # Holds a file open the way a virus scanner or an open viewer does, for
    # the setup program's tests.
    add_executable(tovrin-hold-file tests/tools/hold_file_windows.cpp)
    target_link_options(tovrin-hold-file PRIVATE -static)
  endif()
endif()

