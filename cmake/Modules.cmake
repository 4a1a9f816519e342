set(MERVANTO_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string
# concatenation (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND MERVANTO_WARNINGS -Wno-restrict)
endif()

# One static library per folder of src/. Sources are globbed so that adding a
# file needs no edit here; platform files ending in _posix/_win32 (and the
# other variants) are picked by the build, never by #ifdef inside functions.
function(mervanto_module name)
  cmake_parse_arguments(M "" "" "LIBS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/src/${name}/${ex}$")
  endforeach()
  # Files named *_<variant>.cpp are one implementation of a neutral header;
  # the build keeps one variant of each (cmake/Dependencies.cmake).
  foreach(v ${MERVANTO_DROPPED_VARIANTS})
    list(FILTER srcs EXCLUDE REGEX "_${v}\\.cpp$")
  endforeach()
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
