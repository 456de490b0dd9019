# Turns src/app/bridge_script.js into a C++ source holding the script template.
# Build settings are filled in here; the two runtime placeholders stay for
# bridge::bridge_script. Invoked as:
#   cmake -DINPUT=... -DOUTPUT=... -DVENDOR_DOMAIN=... -DSHELL_WORD=... -P embed_bridge_script.cmake
foreach(var INPUT OUTPUT VENDOR_DOMAIN SHELL_WORD)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_bridge_script: ${var} is not set")
  endif()
endforeach()
# Both end up inside JavaScript string literals: allow no character that
# would need escaping there.
if(NOT VENDOR_DOMAIN MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "embed_bridge_script: vendor domain '${VENDOR_DOMAIN}' is not a lower-case domain")
endif()
if(NOT SHELL_WORD MATCHES "^[a-z0-9]+$")
  message(FATAL_ERROR "embed_bridge_script: shell word '${SHELL_WORD}' is not one lower-case word")
endif()

file(READ "${INPUT}" text)
string(REPLACE "@HALVI_VENDOR_DOMAIN@" "${VENDOR_DOMAIN}" text "${text}")
string(REPLACE "@HALVI_SHELL_WORD@" "${SHELL_WORD}" text "${text}")
foreach(placeholder __HV_DEV__ __HV_VERSION__)
  string(REGEX MATCHALL "${placeholder}" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "embed_bridge_script: ${placeholder} must stand exactly once in the template")
  endif()
endforeach()

string(HEX "${text}" hex)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

file(WRITE "${OUTPUT}.tmp" "// Generated from src/app/bridge_script.js by cmake/embed_bridge_script.cmake.
#include <cstddef>
#include <string_view>

namespace halvi::bridge::detail {
namespace {
constexpr char script_template[] = {
${bytes}'\\0'};
}  // namespace
extern const std::string_view bridge_script_template;
const std::string_view bridge_script_template{script_template, ${size}};
}  // namespace halvi::bridge::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
