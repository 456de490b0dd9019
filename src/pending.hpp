// STAND-INS, removed when the real modules are merged: the bridge script and
// the order-connection snapshot. Only the names the shell code calls are
// here, with the smallest behaviour that keeps it honest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvi {
struct App;
}  // namespace halvi

namespace halvi::bridge {
// The bridge script for the POS pages, with the application version.
std::string bridge_script(std::string_view version);
}  // namespace halvi::bridge

namespace halvi::mqtt {
struct MqttSnapshot {
  bool connected = false;
  std::vector<std::string> topics;
};
// The order connection's state, read without waiting.
MqttSnapshot snapshot(App& app);
}  // namespace halvi::mqtt
