set(MERVANTO_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string
# concatenation (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND MERVANTO_WARNINGS -Wno-restrict)
endif()

# One static library per folder of src/. Sources are globbed so that adding a
# file needs no edit here; platform files ending in _posix/_win32 are picked by
# the target system, never by #ifdef inside functions, and crypto files ending
# in _ossl/_gcrypt by MERVANTO_CRYPTO.
function(mervanto_module name)
  cmake_parse_arguments(M "" "" "LIBS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/src/${name}/${ex}$")
  endforeach()
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  if(MERVANTO_CRYPTO STREQUAL "gcrypt")
    list(FILTER srcs EXCLUDE REGEX "_ossl\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_gcrypt\\.cpp$")
  endif()
  if(NOT srcs AND NOT M_EXTRA_SOURCES)
    # A module with no sources yet is a header-only interface.
    add_library(mervanto_${name} INTERFACE)
    target_include_directories(mervanto_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(mervanto_${name} INTERFACE ${M_LIBS} Threads::Threads)
    return()
  endif()
  add_library(mervanto_${name} STATIC ${srcs} ${M_EXTRA_SOURCES})
  target_include_directories(mervanto_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(mervanto_${name} PUBLIC ${M_LIBS} Threads::Threads)
  target_compile_options(mervanto_${name} PRIVATE ${MERVANTO_WARNINGS})
  target_compile_definitions(mervanto_${name} PUBLIC
    MERVANTO_DEFAULT_SERVER="${MERVANTO_DEFAULT_SERVER}")
endfunction()
