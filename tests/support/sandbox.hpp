// Test fixtures: a temporary folder with the XDG variables pointing into it,
// a log listener, and an application handle over a fake shell.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_shell.hpp"
#include "state.hpp"

namespace halvi::testing {

// A fresh temporary folder; XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and HOME point inside it while the sandbox lives.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  Folders folders() const;
  static std::string read_file(const std::filesystem::path& p);
  static void write_file(const std::filesystem::path& p, std::string_view content);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// Things a hostile or careless hand can leave where the program expects a
// small regular file.
enum class OddFile {
  Fifo,        // a named pipe nobody writes to
  Symlink,     // a symbolic link to another, readable file
  HugeSparse,  // a regular file of 8 GiB that takes no space
  Directory,   // a folder
};
// Puts that kind of file at `path` (whose folder is made); a link points to
// `link_target`.
void make_odd_file(const std::filesystem::path& path, OddFile kind, const std::filesystem::path& link_target = {});
const char* odd_file_name(OddFile kind);
inline constexpr OddFile odd_files[] = {OddFile::Fifo, OddFile::Symlink, OddFile::HugeSparse, OddFile::Directory};

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Records every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  // Lines of `target` at `level` with exactly `message`.
  std::size_t count(std::string_view target, spdlog::level::level_enum level, std::string_view message) const;
  // Whether any line holds `needle` anywhere.
  bool any_contains(std::string_view needle) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// An application handle over `shell`, with folders from the sandbox and a
// fresh state (settings at their defaults, machine id of 64 'a').
AppHandle make_app(shell::Shell& shell, const Folders& folders);

}  // namespace halvi::testing
