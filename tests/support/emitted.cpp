#include "emitted.hpp"

namespace halvi::testing {

std::vector<Emission> emissions(FakeWebview& view) {
  static const std::string prefix = "window.__hvEmit&&window.__hvEmit(";
  std::vector<Emission> out;
  for (const auto& script : view.evals()) {
    if (script.rfind(prefix, 0) != 0 || script.back() != ')') continue;
    // The arguments "channel",payload read as a two-element JSON array.
    Json args =
        Json::parse("[" + script.substr(prefix.size(), script.size() - prefix.size() - 1) + "]", nullptr, false);
    if (!args.is_array() || args.size() != 2 || !args[0].is_string()) continue;
    out.push_back({args[0].get<std::string>(), args[1]});
  }
  return out;
}

std::vector<Json> payloads_on(FakeWebview& view, const std::string& channel) {
  std::vector<Json> out;
  for (auto& e : emissions(view))
    if (e.channel == channel) out.push_back(e.payload);
  return out;
}

}  // namespace halvi::testing
