// What the test programs make their host with: WebDriver automation when
// started with "--automation" (the shipped program never allows it).
#pragma once

#include <string_view>

#include "gtk_shell.hpp"

namespace halvi::probe {

inline gtk::HostOptions host_options(int argc, char** argv) {
  gtk::HostOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  return options;
}

}  // namespace halvi::probe
