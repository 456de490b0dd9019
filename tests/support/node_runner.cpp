/*
 * Runs node through popen with a shell command built from quoted arguments and collects its merged
 * output and exit status. It also holds small helpers that split that output into lines and locate
 * support files.
 */
#include "node_runner.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace halvi::testing {
namespace {

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

NodeRun run_node(const std::vector<std::string>& args) {
  std::string node_path = "/usr/share/nodejs";
  // An existing NODE_PATH comes first, so its modules are found before the packaged ones.
  if (const char* old = std::getenv("NODE_PATH"); old && *old) node_path = std::string(old) + ":" + node_path;
  std::string cmd = "NODE_PATH=" + shell_quote(node_path) + " node";
  for (const auto& a : args) cmd += " " + shell_quote(a);
  // Standard error joins the pipe, and standard input is /dev/null, so node cannot wait for input.
  cmd += " 2>&1 </dev/null";
  NodeRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed popen returns status -1 with empty output.
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::filesystem::path support_file(const std::string& name) {
  return std::filesystem::path(HALVI_SOURCE_DIR) / "tests/support" / name;
}

}  // namespace halvi::testing
