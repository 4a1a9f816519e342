# Every library comes from a Debian package that scripts/deps installs.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
# Beast and Asio are header-only: the relay's HTTP edge.
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# libgcrypt: the OpenPGP library's backend with MERVANTO_CRYPTO=gcrypt; else,
# where it is found (scripts/deps installs it), a second OpenPGP library over
# it for the tests.
if(MERVANTO_CRYPTO STREQUAL "gcrypt")
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt>=1.10)
else()
  pkg_check_modules(GCRYPT QUIET IMPORTED_TARGET libgcrypt>=1.10)
  if(NOT GCRYPT_FOUND)
    message(WARNING "libgcrypt (>= 1.10) not found: the OpenPGP tests run over OpenSSL only")
  endif()
endif()
# The relay's records when several relays share them.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
