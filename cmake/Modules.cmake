set(MERVANTO_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string
# concatenation (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND MERVANTO_WARNINGS -Wno-restrict)
endif()

# One static library per folder of src/. Sources are globbed so that adding a
# file needs no edit here; platform files ending in _posix/_win32 are picked by
# the target system, never by #ifdef inside functions. Crypto backend files
# (*_ossl.cpp, *_gcrypt.cpp) are never part of a module: with OBJECT the
# module's other sources become the object library mervanto_<name>_objects,
# compiled once, and mervanto_crypto_library() links them with one backend.
function(mervanto_module name)
  cmake_parse_arguments(M "OBJECT" "" "LIBS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/src/${name}/${ex}$")
  endforeach()
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  list(FILTER srcs EXCLUDE REGEX "_(ossl|gcrypt)\\.cpp$")
  if(NOT srcs AND NOT M_EXTRA_SOURCES)
    # A module with no sources yet is a header-only interface.
    add_library(mervanto_${name} INTERFACE)
    target_include_directories(mervanto_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(mervanto_${name} INTERFACE ${M_LIBS} Threads::Threads)
    return()
  endif()
  if(M_OBJECT)
    set(target mervanto_${name}_objects)
    add_library(${target} OBJECT ${srcs} ${M_EXTRA_SOURCES})
  else()
    set(target mervanto_${name})
    add_library(${target} STATIC ${srcs} ${M_EXTRA_SOURCES})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_LIBS} Threads::Threads)
  target_compile_options(${target} PRIVATE ${MERVANTO_WARNINGS})
  target_compile_definitions(${target} PUBLIC
    MERVANTO_DEFAULT_SERVER="${MERVANTO_DEFAULT_SERVER}")
endfunction()

# A static library of the OpenPGP module's objects and one crypto backend's
# files (src/openpgp/crypto/*_<suffix>.cpp) over that backend's LIBS. The
# objects come from an object library linked directly, so the archive holds
# them once and the programs linking it get them from here only.
function(mervanto_crypto_library target suffix)
  cmake_parse_arguments(C "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/openpgp/crypto/*_${suffix}.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "No crypto backend files src/openpgp/crypto/*_${suffix}.cpp")
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC mervanto_openpgp_objects ${C_LIBS})
  target_compile_options(${target} PRIVATE ${MERVANTO_WARNINGS})
endfunction()
