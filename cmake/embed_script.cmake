# Turns a page script (src/app/bridge_script.js, src/shell/ipc_script.js) into
# a C++ source holding the script template as NAMESPACE::SYMBOL. Build
# settings are filled in here; the runtime PLACEHOLDERS must each stand once,
# for the program to fill in. Invoked as:
#   cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DSYMBOL=... -DPLACEHOLDERS=a,b
#         -DVENDOR_DOMAIN=... -DSHELL_WORD=... -P embed_script.cmake
foreach(var INPUT OUTPUT NAMESPACE SYMBOL PLACEHOLDERS VENDOR_DOMAIN SHELL_WORD)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_script: ${var} is not set")
  endif()
endforeach()
# Both end up inside JavaScript string literals: allow no character that
# would need escaping there.
if(NOT VENDOR_DOMAIN MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "embed_script: vendor domain '${VENDOR_DOMAIN}' is not a lower-case domain")
endif()
if(NOT SHELL_WORD MATCHES "^[a-z0-9]+$")
  message(FATAL_ERROR "embed_script: shell word '${SHELL_WORD}' is not one lower-case word")
endif()

file(READ "${INPUT}" text)
string(REPLACE "@HALVI_VENDOR_DOMAIN@" "${VENDOR_DOMAIN}" text "${text}")
string(REPLACE "@HALVI_SHELL_WORD@" "${SHELL_WORD}" text "${text}")
string(REPLACE "," ";" PLACEHOLDERS "${PLACEHOLDERS}")
foreach(placeholder ${PLACEHOLDERS})
  string(REGEX MATCHALL "${placeholder}" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "embed_script: ${placeholder} must stand exactly once in the template")
  endif()
endforeach()

string(HEX "${text}" hex)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${input_name} by cmake/embed_script.cmake.
#include <cstddef>
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char script_template[] = {
${bytes}'\\0'};
}  // namespace
extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL}{script_template, ${size}};
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
