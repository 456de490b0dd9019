// Child processes started from an argument vector, never through a shell:
// input fed on standard input, standard output and error captured, each
// child in a process group of its own. The program awaits a child on its
// event loop (its end through a pidfd, its pipes read as they fill), so a
// child that hangs holds no thread; at the end the program ends every child
// it has.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime.hpp"

namespace halvi::process {

struct Spec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Variables set (or replaced) in the child's copy of the environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to standard input, which is then closed; without it the child
  // reads /dev/null. The text must outlive the run.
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
  // TimedOut: the time limit passed and the child was killed. Ended: the
  // program ended the child because it is itself ending.
  enum class Stage { Start, Write, Wait, TimedOut, Ended } stage;
  std::string text;
};

struct RunResult {
  std::optional<Failure> failure;
  Outcome outcome;  // meaningful when failure is empty
};

// Runs the child on the caller's executor and resumes there when the child
// has ended and its output is read.
Task<RunResult> run_async(Spec spec);

// The same on an event loop of its own, for callers that may block.
RunResult run(const Spec& spec);

struct ChildInfo {
  pid_t pid = 0;
  char state = 0;  // as /proc reads it: 'R', 'S', 'Z' ...
};

// The processes whose parent is `parent`, with their states, from /proc.
std::vector<ChildInfo> children_of(pid_t parent);

// Ends every child process of the program, for its exit or its restart in
// place: a SIGTERM to each (to the whole group of those started here),
// `grace` to end, then SIGKILL; each one reaped, so none is left behind or
// becomes a zombie of the next program image. Children asked for afterwards
// do not start.
void end_children(std::chrono::milliseconds grace);

// UTF-8 with each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace halvi::process
