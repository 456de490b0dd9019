// What the real program does at start-up with its login item: the entry it
// writes starts it again the way a login start should, without a window.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "halvi/build_config.hpp"
#include "sandbox.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// The arguments of a desktop entry's Exec line after the program itself
// (which may be quoted), as a launcher splits them.
std::vector<std::string> arguments_after_program(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  while (std::getline(lines, line) && !line.starts_with("Exec=")) {
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (std::size_t i = 5; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace

TEST(LoginItem, ItsArgumentsStartTheProgramWithoutAWindow) {
  Desktop desktop;
  const auto entry = desktop.autostart_dir() / (std::string(build::bundle_identifier) + ".desktop");
  std::vector<std::string> args;
  {
    Program program(desktop);
    ASSERT_TRUE(program.wait_ready()) << program.output();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(entry); })) << program.output();
    args = arguments_after_program(Sandbox::read_file(entry));
  }
  EXPECT_EQ(args, std::vector<std::string>{"--hidden"}) << Sandbox::read_file(entry);

  ProgramOptions options;
  for (const auto& a : args) options.arg(a);
  Program at_login(desktop, options);
  ASSERT_TRUE(at_login.wait_ready()) << at_login.output();
  // The set-up has returned with no window shown: a short look for one.
  EXPECT_TRUE(stays_true([&] { return desktop.windows("Halvi").empty(); }, 2s));
  // It is running all the same, and shows its window when asked.
  ASSERT_TRUE(desktop.activate_action("menu", "show").ok());
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; }));
}
