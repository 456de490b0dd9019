// Reads back what the program delivered into a fake page: each evaluated
// emission script as its channel and payload.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_shell.hpp"
#include "json.hpp"

namespace halvi::testing {

struct Emission {
  std::string origin;  // the page origin the script runs for
  std::string channel;
  Json payload;
};

// One emission script read back; none for any other script.
std::optional<Emission> read_emission(const std::string& script);

// The emissions evaluated in `view`, in order; other scripts are skipped.
std::vector<Emission> emissions(FakeWebview& view);
// Those on `channel`.
std::vector<Json> payloads_on(FakeWebview& view, const std::string& channel);

}  // namespace halvi::testing
