// "settings.json" when the program dies in the middle of saving: a child
// process saves records in a loop through the program's save path and is
// killed with SIGKILL at random moments, a hundred times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "config.hpp"
#include "sandbox.hpp"
#include "settings_values.hpp"

extern char** environ;

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t indices_per_run = 1'000'000'000;

// The helper saving from `first` on, once it has said it saved one record.
struct Saver {
  pid_t pid = -1;
  int out = -1;
};

Saver start_saver(const std::filesystem::path& folder, std::uint64_t first) {
  const std::string exe = std::string(HALVI_TEST_HELPER_DIR) + "/settings_save_helper";
  std::vector<std::string> args = {exe, folder.string(), std::to_string(first)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  Saver s;
  int rc = posix_spawn(&s.pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  s.out = pipe_fds[0];
  return s;
}

bool wait_ready(const Saver& s) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{s.out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == "ready\n";
}

// SIGKILL, then reap; true when the signal is what ended it.
bool kill_saver(Saver& s) {
  ::kill(s.pid, SIGKILL);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(s.out);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Files beside "settings.json": temporary files that a killed save left.
std::size_t leftovers(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != "settings.json") ++n;
  return n;
}

}  // namespace

TEST(SettingsCrash, KilledWhileSavingLeavesOneCompleteRecordEveryTime) {
  Sandbox sandbox;
  const Folders folders = sandbox.folders();
  ASSERT_TRUE(folders.data);
  const auto path = config::settings_path(folders);
  ASSERT_TRUE(path);
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::size_t mid_save = 0;  // kills that fell between a save's start and its rename
  for (std::uint64_t run = 1; run <= 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::uint64_t first = run * indices_per_run;
    Saver saver = start_saver(*folders.data, first);
    ASSERT_GT(saver.pid, 0);
    ASSERT_TRUE(wait_ready(saver));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ASSERT_TRUE(kill_saver(saver));

    // The file parses with the program's strict reader and is exactly one
    // of the records this run wrote.
    const std::string text = Sandbox::read_file(*path);
    auto parsed = config::parse_settings(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << text.substr(0, 200);
    auto index = index_of(*parsed);
    ASSERT_TRUE(index) << parsed->customUrl.substr(0, 80);
    EXPECT_EQ(*index / indices_per_run, run);
    EXPECT_TRUE(*parsed == settings_for_index(*index)) << *index;
    EXPECT_EQ(text, config::settings_file_text(settings_for_index(*index)));
    EXPECT_TRUE(config::load_settings(folders) == *parsed);
    // A kill before the rename leaves a temporary file; the next save,
    // here the first of the next run, clears it.
    const std::size_t left = leftovers(*folders.data);
    EXPECT_LE(left, 1u);
    mid_save += left;
  }
  EXPECT_GT(mid_save, 0u);
  ASSERT_TRUE(config::save_settings(folders, Settings{}).ok());
  EXPECT_EQ(leftovers(*folders.data), 0u);
  EXPECT_TRUE(config::load_settings(folders) == Settings{});
}
