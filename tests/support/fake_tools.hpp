// Stand-in command-line tools for tests: scripts in a temporary folder that
// is put in front of PATH (or made the whole PATH) while the object lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace halvi::testing {

class FakeTools {
 public:
  enum class Path { Prepend, Only };
  explicit FakeTools(Path mode = Path::Prepend);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // An executable /bin/sh script `name` with `body` after the #! line.
  void add_script(const std::string& name, const std::string& body);
  // A link `name` to an existing program.
  void add_link(const std::string& name, const std::filesystem::path& target);

  const std::filesystem::path& dir() const { return dir_; }
  // A file in the folder, for scripts to write into.
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  static std::string read(const std::filesystem::path& p);
  // Process ids, one a line, as scripts note them with `echo $$ >> FILE`.
  static std::vector<pid_t> read_pids(const std::filesystem::path& p);

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_path_;
};

// Whether the process has ended: gone, or a zombie waiting for its parent.
bool process_ended(pid_t pid);

}  // namespace halvi::testing
