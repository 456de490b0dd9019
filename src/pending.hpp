// STAND-IN, removed when the real module is merged: the bridge script. Only
// the name the shell code calls is here, with the smallest behaviour that
// keeps it honest.
#pragma once

#include <string>
#include <string_view>

namespace halvi::bridge {
// The bridge script for the POS pages, with the application version.
std::string bridge_script(std::string_view version);
}  // namespace halvi::bridge
