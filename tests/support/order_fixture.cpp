#include "order_fixture.hpp"

namespace halvi::testing {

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
  std::string prefix = "window.__hvEmit&&window.__hvEmit(" + json_quote(channel) + ",";
  std::vector<Json> out;
  for (const auto& script : view.evals()) {
    if (!script.starts_with(prefix) || !script.ends_with(")")) continue;
    out.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
  }
  return out;
}

std::vector<std::string> OrderApp::tray_history() { return shell.tray_status()->history(); }

std::size_t OrderApp::reloads() {
  std::size_t n = 0;
  for (const auto& script : main->evals())
    if (script == "location.reload()") ++n;
  return n;
}

}  // namespace halvi::testing
