// The program's version as the build settings give it, and the texts the
// program makes of it, for tests that expect them.
#pragma once

#include <string>

#include "halvi/build_config.hpp"

namespace halvi::testing {

inline const std::string app_version(build::app_version);
inline const std::string app_user_agent = "HalviDesktop/" + app_version;
inline const std::string app_release = "halvi-desktop@" + app_version;

}  // namespace halvi::testing
