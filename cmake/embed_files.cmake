# Writes a C++ source that carries files as byte arrays.
# -DOUT=<file.cpp> -DENTRIES="key=file|key=file|..."
string(REPLACE "|" ";" entries "${ENTRIES}")
set(arrays "")
set(rows "")
set(i 0)
foreach(entry IN LISTS entries)
  if(entry STREQUAL "")
    continue()
  endif()
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} key)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "\\" "\\\\" key "${key}")
  string(REPLACE "\"" "\\\"" key "${key}")
  string(APPEND arrays "const unsigned char asset_${i}[] = {${bytes}};\n")
  string(APPEND rows "      {\"${key}\", asset_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated at build time from ui/; do not edit.
#include <cstdint>
#include <vector>

#include \"assets.hpp\"

namespace halvi {
namespace {
${arrays}}  // namespace

std::vector<EmbeddedAsset> embedded_assets() {
  return {
${rows}  };
}

}  // namespace halvi
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
