// STAND-INS, removed when the real modules are merged (see pending.hpp).
#include "pending.hpp"

namespace halvi::bridge {
std::string bridge_script(std::string_view version) { return "/* bridge " + std::string(version) + " */"; }
}  // namespace halvi::bridge
