// STAND-INS, removed when the real modules are merged: the bridge script. Only the names the shell code calls are
// here, with the smallest behaviour that keeps it honest.
#pragma once

#include <string>
#include <string_view>

namespace halvi {
struct App;
}  // namespace halvi

namespace halvi::bridge {
// The bridge script for the POS pages, with the application version.
std::string bridge_script(std::string_view version);
}  // namespace halvi::bridge
