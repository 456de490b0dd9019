/*
 * Sets up test fixtures that change process-wide state. Sandbox saves five environment variables,
 * points them into a fresh temporary tree, and puts them back on destruction. LogCapture hooks an
 * in-memory spdlog sink into the logging module for as long as it lives. make_app assembles an
 * application handle over a given shell and folders. make_odd_file and odd_file_name let a test
 * plant and name each OddFile kind where a small regular file is expected.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "commands.hpp"
#include "logging.hpp"

namespace halvi::testing {
namespace {
constexpr const char* env_vars[] = {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"};
}

Sandbox::Sandbox() {
  std::random_device rd;
  // Two random_device draws make up the folder name, so concurrent test runs are unlikely to share
  // a root.
  root_ = std::filesystem::temp_directory_path() / ("halvi-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(root_);
  // Every variable is saved before any is overwritten. An unset one is kept as nullopt, so the
  // destructor unsets it rather than setting it to an empty string.
  for (const char* var : env_vars) {
    const char* old = std::getenv(var);
    saved_env_[var] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
}

Sandbox::~Sandbox() {
  for (auto& [var, value] : saved_env_) {
    if (value)
      ::setenv(var.c_str(), value->c_str(), 1);
    else
      ::unsetenv(var.c_str());
  }
  // The error_code overload keeps remove_all from throwing out of the destructor if cleanup fails.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Folders Sandbox::folders() const { return config::resolve_folders("example.halvi.test"); }

std::string Sandbox::read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Sandbox::write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

void make_odd_file(const std::filesystem::path& path, OddFile kind, const std::filesystem::path& link_target) {
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case OddFile::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      break;
    case OddFile::Symlink:
      std::filesystem::create_symlink(link_target, path);
      break;
    case OddFile::HugeSparse: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Shifting 8 left by 30 gives 8 GiB; ftruncate extends the empty file to that size without
      // writing any data. The descriptor is closed before the throw, so a failed ftruncate does
      // not leak it.
      bool sized = fd >= 0 && ::ftruncate(fd, off_t{8} << 30) == 0;
      if (fd >= 0) ::close(fd);
      if (!sized) throw std::runtime_error("ftruncate " + path.string());
      break;
    }
    case OddFile::Directory:
      std::filesystem::create_directory(path);
      break;
  }
}

const char* odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::Fifo:
      return "FIFO";
    case OddFile::Symlink:
      return "symbolic link";
    case OddFile::HugeSparse:
      return "huge sparse file";
    case OddFile::Directory:
      return "directory";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// base_sink locks its mutex_ around each call to sink_it_, so lines() takes the same mutex to copy
// a consistent snapshot.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  // Lines are kept only in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The sink is shared with the logging module for the capture's lifetime; the destructor detaches
// it so later lines are no longer recorded.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }
LogCapture::~LogCapture() { logging::remove_sink(sink_); }
std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

std::size_t LogCapture::count(std::string_view target, spdlog::level::level_enum level,
                              std::string_view message) const {
  std::size_t n = 0;
  // A line counts only when its target, level and message all match exactly; partial text is what
  // any_contains is for.
  for (auto& l : lines())
    if (l.target == target && l.level == level && l.message == message) ++n;
  return n;
}

bool LogCapture::any_contains(std::string_view needle) const {
  // Each call copies the recorded lines first, then searches both the message and the target of
  // each one.
  for (auto& l : lines())
    if (l.message.find(needle) != std::string::npos || l.target.find(needle) != std::string::npos) return true;
  return false;
}

AppHandle make_app(shell::Shell& shell, const Folders& folders) {
  auto app = std::make_shared<App>();
  app->shell = &shell;
  auto ctx = build_app_context(command_names());
  app->context = ctx.value();
  app->context.identity.identifier = "example.halvi.test";
  app->folders = folders;
  app->args = {"/usr/bin/halvi-desktop"};
  app->executable = "/usr/bin/halvi-desktop";
  app->state = std::make_shared<AppState>();
  // A fixed 64-character id keeps anything derived from it the same from run to run.
  app->state->machine_id = std::string(64, 'a');
  return app;
}

}  // namespace halvi::testing
