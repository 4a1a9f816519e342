# Every library comes from a Debian package: scripts/deps installs the Linux
# ones, scripts/test-windows the MinGW-w64 ones.
find_package(Threads REQUIRED)

if(WIN32)
  # Windows: only what Debian packages for MinGW-w64, linked statically, and
  # the system's own WinHTTP. No BZip2 library exists there, so BZip2 data
  # is refused by name.
  if(NOT MERVANTO_CRYPTO STREQUAL "gcrypt")
    message(FATAL_ERROR "The Windows build needs MERVANTO_CRYPTO=gcrypt: there is no OpenSSL for MinGW-w64")
  endif()
  set(MERVANTO_DROPPED_VARIANTS posix curl isal bz2)
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  # {fmt} and nlohmann/json are header-only; the host's headers serve any
  # target, the rest of /usr/include does not, so only those two folders are
  # put on the include path.
  set(MERVANTO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${MERVANTO_HOST_HEADERS})
  foreach(dir fmt nlohmann)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: install libfmt-dev and nlohmann-json3-dev")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${MERVANTO_HOST_HEADERS}/${dir} SYMBOLIC)
  endforeach()
  add_library(fmt::fmt INTERFACE IMPORTED)
  target_include_directories(fmt::fmt INTERFACE ${MERVANTO_HOST_HEADERS})
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${MERVANTO_HOST_HEADERS})
  set(MERVANTO_HTTP_LIBS winhttp)
  set(MERVANTO_INFLATE_LIBS ZLIB::ZLIB)
  # libgcrypt (and the libgpg-error under it) as static archives.
  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
  find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
  find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  add_library(Gcrypt::Gcrypt INTERFACE IMPORTED)
  target_include_directories(Gcrypt::Gcrypt INTERFACE ${GCRYPT_INCLUDE_DIR})
  target_link_libraries(Gcrypt::Gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32)
  set(MERVANTO_GCRYPT_LIBS Gcrypt::Gcrypt)
  add_compile_definitions(_WIN32_WINNT=0x0A00)
  add_link_options(-static)
else()
  set(MERVANTO_DROPPED_VARIANTS win32 winhttp zlib refused)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  # Beast and Asio are header-only: the relay's HTTP edge.
  find_package(Boost 1.81 REQUIRED)
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # libgcrypt: the OpenPGP library's backend with MERVANTO_CRYPTO=gcrypt;
  # else, where it is found (scripts/deps installs it), a second OpenPGP
  # library over it for the tests.
  if(MERVANTO_CRYPTO STREQUAL "gcrypt")
    pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt>=1.10)
  else()
    pkg_check_modules(GCRYPT QUIET IMPORTED_TARGET libgcrypt>=1.10)
    if(NOT GCRYPT_FOUND)
      message(WARNING "libgcrypt (>= 1.10) not found: the OpenPGP tests run over OpenSSL only")
    endif()
  endif()
  set(MERVANTO_GCRYPT_LIBS PkgConfig::GCRYPT)
  set(MERVANTO_HTTP_LIBS CURL::libcurl)
  set(MERVANTO_INFLATE_LIBS PkgConfig::ISAL BZip2::BZip2 ZLIB::ZLIB)
  # The relay's records when several relays share them.
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
endif()
