/*
 * Builds the order-connection test application over a fake shell with its own runtime and reads
 * back what reached the views, the tray and the main window.
 */
#include "order_fixture.hpp"

#include "emitted.hpp"

namespace halvi::testing {

// The main window exists before the app is made, and the four-thread runtime is attached to the
// app before any task runs.
OrderApp::OrderApp() {
  main = shell.add_window("main", "https://pos.halvi.example/");
  app = make_app(shell, sandbox.folders());
  runtime = std::make_unique<Runtime>(4);
  app->runtime = runtime.get();
  auto tray = shell.create_tray({});
  *app->state->tray_status.lock() = tray.value();
}

OrderApp::~OrderApp() {
  // The tasks go first: their frames hold the application handle.
  runtime.reset();
}

std::vector<Json> OrderApp::events(FakeWebview& view, std::string_view channel) {
  std::vector<Json> out;
  for (const auto& e : emissions(view))
    if (e.channel == channel) out.push_back(e.payload);
  return out;
}

std::vector<std::string> OrderApp::tray_history() { return shell.tray_status()->history(); }

// Counts the "reload" entries among the main window's recorded calls.
std::size_t OrderApp::reloads() {
  std::size_t n = 0;
  for (const auto& call : main->calls())
    if (call == "reload") ++n;
  return n;
}

}  // namespace halvi::testing
