// Child processes started from an argument vector, never through a shell:
// input fed on standard input, standard output and error captured. Blocking;
// callers run it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvi::process {

struct Spec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Variables set (or replaced) in the child's copy of the environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to standard input, which is then closed; without it the child
  // reads /dev/null.
  std::optional<std::string_view> input;
  bool capture_stdout = false;  // otherwise /dev/null
  bool capture_stderr = false;  // otherwise /dev/null
  // How long the child may take, from its start to its exit, output
  // included; past it the child and whatever it started in its process group
  // are killed. None: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct Outcome {
  bool exited = false;  // false: ended by a signal
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  bool success() const { return exited && exit_code == 0; }
};

// Which step went wrong, with the system's error text.
struct Failure {
  // TimedOut: the time limit passed and the child was killed.
  enum class Stage { Start, Write, Wait, TimedOut } stage;
  std::string text;
};

struct RunResult {
  std::optional<Failure> failure;
  Outcome outcome;  // meaningful when failure is empty
};

RunResult run(const Spec& spec);

// UTF-8 with each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace halvi::process
