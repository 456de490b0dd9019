// An application over a fake shell with a real runtime, a tray status line
// and a trusted POS page in the main window: what the order connection
// needs around it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fake_shell.hpp"
#include "json.hpp"
#include "runtime.hpp"
#include "sandbox.hpp"
#include "state.hpp"

namespace halvi::testing {

class OrderApp {
 public:
  OrderApp();
  ~OrderApp();

  Sandbox sandbox;
  FakeShell shell;
  std::shared_ptr<FakeWebview> main;
  AppHandle app;
  std::unique_ptr<Runtime> runtime;

  // The payloads delivered to `view` on `channel`, in order.
  static std::vector<Json> events(FakeWebview& view, std::string_view channel);
  std::vector<Json> main_events(std::string_view channel) { return events(*main, channel); }
  std::vector<std::string> tray_history();
  std::size_t reloads();
};

}  // namespace halvi::testing
