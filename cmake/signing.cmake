# Code signing of the Windows programs, the setup program and its uninstaller,
# and the publisher pin that the updater checks before it starts an installer.
#
# TOVRIN_SIGNING_DIR holds the signing key (key.pem) and its certificate
# (cert.pem). When both are missing, a Windows build makes a fresh RSA key
# and a self-signed code-signing certificate there: every build tree (or CI
# run) signs with a key of its own, and no key is ever part of the sources.
#
# TOVRIN_PUBLISHER_SHA256 is the SHA-256 of the publisher's certificate (DER
# form): the updater starts an installer only when its Authenticode signature
# is valid and its signer's certificate has this hash. Left empty, it is the
# hash of TOVRIN_SIGNING_DIR/cert.pem (test and CI builds). A release build
# sets it to the hash of the real publisher certificate, e.g.
#   openssl x509 -in publisher.pem -outform DER | sha256sum
# and signs with that certificate's key.
set(TOVRIN_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing" CACHE PATH
    "folder with the code-signing key.pem and cert.pem (made when missing)")
set(TOVRIN_PUBLISHER_SHA256 "" CACHE STRING
    "SHA-256 (hex) of the publisher certificate whose installers the updater starts; empty: the signing cert's")

set(TOVRIN_SIGNING_KEY ${TOVRIN_SIGNING_DIR}/key.pem)
set(TOVRIN_SIGNING_CERT ${TOVRIN_SIGNING_DIR}/cert.pem)

if(WIN32 AND NOT EXISTS ${TOVRIN_SIGNING_CERT} AND NOT EXISTS ${TOVRIN_SIGNING_KEY})
  find_program(TOVRIN_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${TOVRIN_SIGNING_DIR})
  file(CHMOD ${TOVRIN_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  message(STATUS "Making a code-signing key and certificate in ${TOVRIN_SIGNING_DIR}")
  # The key is written straight into its folder (owner-only); it is never
  # printed or logged.
  execute_process(
    COMMAND ${TOVRIN_OPENSSL} req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650
            -subj "/O=Tovrin/CN=Tovrin Print Agent build signing"
            -addext "keyUsage=critical,digitalSignature"
            -addext "extendedKeyUsage=codeSigning"
            -keyout ${TOVRIN_SIGNING_KEY} -out ${TOVRIN_SIGNING_CERT}
    RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE made_err)
  if(NOT made EQUAL 0)
    file(REMOVE ${TOVRIN_SIGNING_KEY} ${TOVRIN_SIGNING_CERT})
    message(FATAL_ERROR "cannot make the signing key: ${made_err}")
  endif()
  file(CHMOD ${TOVRIN_SIGNING_KEY} FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

string(TOLOWER "${TOVRIN_PUBLISHER_SHA256}" TOVRIN_PUBLISHER_PIN)
if(TOVRIN_PUBLISHER_PIN STREQUAL "" AND EXISTS ${TOVRIN_SIGNING_CERT})
  find_program(TOVRIN_OPENSSL openssl REQUIRED)
  execute_process(
    COMMAND ${TOVRIN_OPENSSL} x509 -in ${TOVRIN_SIGNING_CERT} -outform DER -out ${CMAKE_BINARY_DIR}/signing-cert.der
    RESULT_VARIABLE converted ERROR_VARIABLE converted_err)
  if(NOT converted EQUAL 0)
    message(FATAL_ERROR "cannot read ${TOVRIN_SIGNING_CERT}: ${converted_err}")
  endif()
  file(SHA256 ${CMAKE_BINARY_DIR}/signing-cert.der TOVRIN_PUBLISHER_PIN)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVRIN_SIGNING_CERT})
endif()
string(LENGTH "${TOVRIN_PUBLISHER_PIN}" pin_length)
if(WIN32 AND NOT (pin_length EQUAL 64 AND TOVRIN_PUBLISHER_PIN MATCHES "^[0-9a-f]+$"))
  message(FATAL_ERROR "TOVRIN_PUBLISHER_SHA256 must be 64 hexadecimal digits, not \"${TOVRIN_PUBLISHER_SHA256}\"")
endif()
# For cmake/build_info.cpp.in.
set(TOVRIN_PUBLISHER_SHA256_VALUE ${TOVRIN_PUBLISHER_PIN})
