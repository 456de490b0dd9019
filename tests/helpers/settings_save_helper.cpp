// Child process for the settings crash test: saves settings records through
// the program's save path, one after another, until it is killed.
//   settings_save_helper <data folder> <first index>
// Writes "ready" to standard output once the first record is saved.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/settings_values.hpp"
#include "config.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s folder first-index\n", argv[0]);
    return 2;
  }
  halvi::Folders folders;
  folders.data = argv[1];
  std::uint64_t i = std::strtoull(argv[2], nullptr, 10);
  for (bool first = true;; first = false, ++i) {
    if (auto s = halvi::config::save_settings(folders, halvi::testing::settings_for_index(i)); !s) {
      std::fprintf(stderr, "save failed: %s\n", s.error().c_str());
      return 3;
    }
    if (first) {
      static const char ready[] = "ready\n";
      if (::write(1, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) return 4;
    }
  }
}
