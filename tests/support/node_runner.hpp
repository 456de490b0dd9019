// Runs a node script for the tests that check page-side code (the bridge
// script, the local pages) outside the web view.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvi::testing {

struct NodeRun {
  int status = -1;     // exit status; -1 when node could not be run or was killed
  std::string output;  // standard output and standard error together
};

// `node <args...>` with NODE_PATH also reaching Debian's packaged modules
// (/usr/share/nodejs, where node-jsdom lives).
NodeRun run_node(const std::vector<std::string>& args);

// The lines of `text` that are not empty.
std::vector<std::string> non_empty_lines(const std::string& text);

// tests/support/<name>
std::filesystem::path support_file(const std::string& name);

}  // namespace halvi::testing
