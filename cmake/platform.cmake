# Platform libraries behind one interface target, tovrin_platform.
add_library(tovrin_platform INTERFACE)
find_package(Threads REQUIRED)

if(WIN32)
  # Header-only libraries from the Linux host, exposed one by one: the cross
  # compiler must never see /usr/include as a whole.
  set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${HOST_HEADERS})
  foreach(lib boost rapidjson fmt)
    if(NOT EXISTS ${HOST_HEADERS}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${HOST_HEADERS}/${lib} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(tovrin_platform SYSTEM INTERFACE ${HOST_HEADERS})
  target_compile_definitions(tovrin_platform INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(tovrin_platform INTERFACE
    ws2_32 mswsock windowscodecs ole32 oleaut32 winhttp bcrypt wintrust crypt32 Threads::Threads)
  target_link_options(tovrin_platform INTERFACE -static)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  # libjpeg's own interface (same library build) reads JPEG rows one by one
  # for the receipt raster; TurboJPEG decodes whole images.
  pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
  pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
  # libdeflate inflates PNG data for the fast PNG path (libpng stays the
  # reference decoder and handles every file the fast path does not take).
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  # zlib inflates large PNG image data row by row on the same fast path.
  pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
  # libcups, libcurl and libcrypto are opened at their first use (dlopen,
  # internal/base/lazy_library.h), not linked: together they pull in some forty
  # libraries that an idle agent would map for nothing. Only their headers
  # are used at build time.
  find_path(CUPS_INCLUDE_DIR cups/cups.h REQUIRED)
  target_include_directories(tovrin_platform SYSTEM INTERFACE
    ${CUPS_INCLUDE_DIR} ${LIBCURL_INCLUDE_DIRS} ${LIBCRYPTO_INCLUDE_DIRS})
  target_link_libraries(tovrin_platform INTERFACE
    PkgConfig::LIBPNG PkgConfig::LIBDEFLATE PkgConfig::ZLIB PkgConfig::TURBOJPEG PkgConfig::LIBJPEG
    ${CMAKE_DL_LIBS} Threads::Threads)
  target_compile_definitions(tovrin_platform INTERFACE TOVRIN_HAVE_LIBDEFLATE)
endif()
