# Writes a C++ header that holds the text of INPUT as `inline constexpr std::string_view NAME`.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" _text)
set(_delimiter "tavix_embed")
string(FIND "${_text}" ")${_delimiter}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter )${_delimiter}\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file.\n#pragma once\n#include <string_view>\n\n"
  "inline constexpr std::string_view ${NAME} = R\"${_delimiter}(${_text})${_delimiter}\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
