// What the test programs make their host with: WebDriver automation when
// started with "--automation" (the shipped program never allows it), and
// with "--unresponsive-page-limit=MS" a shorter watch over a stuck page.
#pragma once

#include <cstdlib>
#include <string_view>

#include "gtk_shell.hpp"

namespace halvi::probe {

inline gtk::HostOptions host_options(int argc, char** argv) {
  gtk::HostOptions options;
  constexpr std::string_view limit = "--unresponsive-page-limit=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") options.automation = true;
    if (arg.starts_with(limit))
      if (long ms = std::atol(argv[i] + limit.size()); ms > 0)
        options.unresponsive_page_limit = std::chrono::milliseconds(ms);
  }
  return options;
}

}  // namespace halvi::probe
