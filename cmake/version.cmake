# Writes version.cpp with the release number, followed by "+" and the
# seven-character git revision when the source is a git checkout; rewrites it
# only when the text changes so an unchanged tree does not relink.
set(text "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${out}" 0 7 rev)
    set(text "${text}+${rev}")
  endif()
endif()
set(text "// Generated at build time.\n#include \"core/version.h\"\nnamespace mervanto {\nconst char* const kVersion = \"${text}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()
