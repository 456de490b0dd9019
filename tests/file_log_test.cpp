// The program's file log, as start-up sets it up in the logs folder: it
// rotates at the size it is given and keeps the number of files it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "logging.hpp"
#include "sandbox.hpp"

using namespace halvi;
using halvi::testing::Sandbox;

namespace {

// Sets up the file log in `dir` with its size and count, writes `lines`
// lines of `filler_bytes` filler each and then "the last line", and gives
// the names of the files left, sorted; each file is checked to be within
// the size.
std::vector<std::string> fill_log(const std::filesystem::path& dir, std::size_t max_bytes, std::size_t files, int lines,
                                  std::size_t filler_bytes) {
  EXPECT_TRUE(logging::init_file_log(dir, max_bytes, files).ok());
  auto log = logging::get("halvi_desktop_lib::file_log_test");
  const std::string filler(filler_bytes, 'x');
  for (int i = 0; i < lines; ++i) log->info("line {} {}", i, filler);
  log->info("the last line");
  log->flush();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), max_bytes) << names.back();
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool holds_last_line(const std::filesystem::path& file) {
  return Sandbox::read_file(file).find("the last line") != std::string::npos;
}

}  // namespace

TEST(FileLog, RotatesAtTwoMillionBytesAndKeepsFiveFiles) {
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  // About 13 MB of lines: more than five full files hold.
  auto names = fill_log(dir, 2'000'000, 5, 13000, 1000);
  EXPECT_EQ(names, (std::vector<std::string>{"halvi-desktop.1.log", "halvi-desktop.2.log", "halvi-desktop.3.log",
                                             "halvi-desktop.4.log", "halvi-desktop.log"}));
  // A rotated file was filled up to its size, less than one line short.
  EXPECT_GT(std::filesystem::file_size(dir / "halvi-desktop.1.log"), 2'000'000u - 1100u);
  // The newest lines are in the current file; the oldest are gone.
  EXPECT_TRUE(holds_last_line(dir / "halvi-desktop.log"));
  for (const auto& name : names) EXPECT_EQ(Sandbox::read_file(dir / name).find("line 0 x"), std::string::npos) << name;
}

TEST(FileLog, RotatesAtTheSizeItIsGivenAndKeepsThatManyFiles) {
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  // About 180 kB of lines: more than three full files hold.
  auto names = fill_log(dir, 20'000, 3, 1000, 100);
  EXPECT_EQ(names, (std::vector<std::string>{"halvi-desktop.1.log", "halvi-desktop.2.log", "halvi-desktop.log"}));
  EXPECT_GT(std::filesystem::file_size(dir / "halvi-desktop.1.log"), 20'000u - 200u);
  EXPECT_TRUE(holds_last_line(dir / "halvi-desktop.log"));
}

TEST(FileLog, OneFileOnlyStartsAfreshAtItsSize) {
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  auto names = fill_log(dir, 20'000, 1, 1000, 100);
  EXPECT_EQ(names, std::vector<std::string>{"halvi-desktop.log"});
  EXPECT_TRUE(holds_last_line(dir / "halvi-desktop.log"));
}

TEST(FileLog, AnOutsideTextStaysOnItsOwnLine) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"Kitchen 1", "Kitchen 1"},
      {"Caf\xC3\xA9 \xF0\x9F\x8D\x95", "Caf\xC3\xA9 \xF0\x9F\x8D\x95"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0esc\x1b[31m del\x7f", 17), "nul\\x00esc\\x1b[31m del\\x7f"},
      {"next line\xC2\x85 separators\xE2\x80\xA8\xE2\x80\xA9", "next line\\u0085 separators\\u2028\\u2029"},
      {"bad \xFF\xC3 bytes", "bad \\xff\\xc3 bytes"},
      {"\xEF\xBF\xBD stays", "\xEF\xBF\xBD stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(logging::escaped(c.text), c.written) << c.text;

  // A queue name that carries a whole forged line gives one line in the file.
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  ASSERT_TRUE(logging::init_file_log(dir, 2'000'000, 5).ok());
  const std::string forged = "[2026-01-01 00:00:00.000] [warning] [halvi_desktop_lib::print] all jobs lost";
  logging::get("halvi_desktop_lib::file_log_test")->warn("printer {} is gone", logging::escaped("Bar\n" + forged));
  logging::get("halvi_desktop_lib::file_log_test")->flush();
  const std::string text = Sandbox::read_file(dir / "halvi-desktop.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[warning] [halvi_desktop_lib::file_log_test] printer Bar\\n" + forged + " is gone\n"),
            std::string::npos)
      << text;
}
