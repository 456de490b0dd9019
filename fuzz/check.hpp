// A failed property in a fuzz target: print what was seen and abort, so that
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace halvi::fuzz {

[[noreturn]] inline void property_failed(std::string_view what, std::string_view first = {},
                                         std::string_view second = {}) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!first.empty()) std::fprintf(stderr, "  first:  [%.*s]\n", static_cast<int>(first.size()), first.data());
  if (!second.empty()) std::fprintf(stderr, "  second: [%.*s]\n", static_cast<int>(second.size()), second.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view first = {}, std::string_view second = {}) {
  if (!holds) property_failed(what, first, second);
}

}  // namespace halvi::fuzz
