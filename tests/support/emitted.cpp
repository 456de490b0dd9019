/*
 * Recovers the emissions a fake page was sent, from the scripts it evaluated. read_emission checks
 * a script against the fixed receiver text that bridge::emission_script builds, then reads its
 * three string arguments and parses the third as JSON. emissions and payloads_on run a
 * FakeWebview's eval record through it in order, skipping any script that doesn't match.
 */
#include "emitted.hpp"

#include "bridge.hpp"

namespace halvi::testing {

std::optional<Emission> read_emission(const std::string& script) {
  // The receiver's text is the same in every script; its arguments follow.
  static const std::string prefix = [] {
    std::string any = bridge::emission_script("", "", nullptr);
    // The prefix runs through the first "})(", so everything after it, up to the closing ")", is
    // the argument list.
    return any.substr(0, any.find("})(") + 3);
  }();
  if (script.rfind(prefix, 0) != 0 || script.back() != ')') return std::nullopt;
  // The arguments "origin","channel","payload text" read as a JSON array.
  Json args = Json::parse("[" + script.substr(prefix.size(), script.size() - prefix.size() - 1) + "]", nullptr, false);
  if (!args.is_array() || args.size() != 3) return std::nullopt;
  for (const auto& a : args)
    if (!a.is_string()) return std::nullopt;
  // Parsing without exceptions turns bad payload text into a discarded value, and that drops the
  // script.
  Json payload = Json::parse(args[2].get<std::string>(), nullptr, false);
  if (payload.is_discarded()) return std::nullopt;
  return Emission{args[0].get<std::string>(), args[1].get<std::string>(), std::move(payload)};
}

std::vector<Emission> emissions(FakeWebview& view) {
  std::vector<Emission> out;
  for (const auto& script : view.evals())
    if (auto e = read_emission(script)) out.push_back(std::move(*e));
  return out;
}

std::vector<Json> payloads_on(FakeWebview& view, const std::string& channel) {
  std::vector<Json> out;
  for (auto& e : emissions(view))
    if (e.channel == channel) out.push_back(e.payload);
  return out;
}

}  // namespace halvi::testing
