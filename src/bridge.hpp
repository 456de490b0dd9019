// The POS bridge: the page-side script that recreates the Electron page API.
#pragma once

#include <string>
#include <string_view>

namespace halvi::bridge {

// The initialisation script for the top frame of the main window and of every
// order popup: the embedded template with the development switch off and
// `version` written as a JavaScript string literal.
std::string bridge_script(std::string_view version);

}  // namespace halvi::bridge
