// Reads back what the program delivered into a fake page: each evaluated
// emission script as its channel and payload.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fake_shell.hpp"
#include "json.hpp"

namespace halvi::testing {

struct Emission {
  std::string channel;
  Json payload;
};

// The emissions evaluated in `view`, in order; other scripts are skipped.
std::vector<Emission> emissions(FakeWebview& view);
// Those on `channel`.
std::vector<Json> payloads_on(FakeWebview& view, const std::string& channel);

}  // namespace halvi::testing
