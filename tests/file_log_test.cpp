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

TEST(FileLog, RotatesAtTwoMillionBytesAndKeepsFiveFiles) {
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  ASSERT_TRUE(logging::init_file_log(dir, 2'000'000, 5).ok());
  auto log = logging::get("halvi_desktop_lib::file_log_test");
  const std::string filler(1000, 'x');
  // About 13 MB of lines: more than five full files hold.
  for (int i = 0; i < 13000; ++i) log->info("line {} {}", i, filler);
  log->info("the last line");
  log->flush();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), 2'000'000u) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"halvi-desktop.1.log", "halvi-desktop.2.log", "halvi-desktop.3.log",
                                             "halvi-desktop.4.log", "halvi-desktop.log"}));
  // A rotated file was filled up to its size, less than one line short.
  EXPECT_GT(std::filesystem::file_size(dir / "halvi-desktop.1.log"), 2'000'000u - 1100u);
  // The newest lines are in the current file; the oldest are gone.
  EXPECT_NE(Sandbox::read_file(dir / "halvi-desktop.log").find("the last line"), std::string::npos);
  for (const auto& name : names) EXPECT_EQ(Sandbox::read_file(dir / name).find("line 0 x"), std::string::npos) << name;
}

TEST(FileLog, RotatesAtTheSizeItIsGivenAndKeepsThatManyFiles) {
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  ASSERT_TRUE(logging::init_file_log(dir, 20'000, 3).ok());
  auto log = logging::get("halvi_desktop_lib::file_log_test");
  const std::string filler(100, 'y');
  // About 180 kB of lines: more than three full files hold.
  for (int i = 0; i < 1000; ++i) log->info("line {} {}", i, filler);
  log->info("the last line");
  log->flush();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), 20'000u) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"halvi-desktop.1.log", "halvi-desktop.2.log", "halvi-desktop.log"}));
  EXPECT_GT(std::filesystem::file_size(dir / "halvi-desktop.1.log"), 20'000u - 200u);
  EXPECT_NE(Sandbox::read_file(dir / "halvi-desktop.log").find("the last line"), std::string::npos);
}

TEST(FileLog, OneFileOnlyStartsAfreshAtItsSize) {
  Sandbox sandbox;
  const auto dir = sandbox.root() / "logs";
  ASSERT_TRUE(logging::init_file_log(dir, 20'000, 1).ok());
  auto log = logging::get("halvi_desktop_lib::file_log_test");
  const std::string filler(100, 'z');
  for (int i = 0; i < 1000; ++i) log->info("line {} {}", i, filler);
  log->info("the last line");
  log->flush();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"halvi-desktop.log"});
  EXPECT_LE(std::filesystem::file_size(dir / "halvi-desktop.log"), 20'000u);
  EXPECT_NE(Sandbox::read_file(dir / "halvi-desktop.log").find("the last line"), std::string::npos);
}
