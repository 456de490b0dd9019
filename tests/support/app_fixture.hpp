// An application handle over a fake shell in a private sandbox, for tests of
// what the program does around its windows (menus, popups, start-up, the main
// window). Each test file adds only what it needs: a runtime, a main window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "fake_shell.hpp"
#include "runtime.hpp"
#include "sandbox.hpp"

namespace halvi::testing {

struct AppFixture {
  Sandbox sandbox;
  FakeShell shell;
  AppHandle app = make_app(shell, sandbox.folders());
  std::shared_ptr<FakeWebview> main;
  // Declared after `app`, so its tasks end before the handle goes.
  std::optional<Runtime> runtime;

  // Starts a runtime for the tasks the code under test posts.
  void start_runtime(unsigned workers, unsigned blocking_threads) {
    runtime.emplace(workers, blocking_threads);
    app->runtime = &*runtime;
  }
  // The settings as stored on disk.
  Settings stored() const { return config::load_settings(app->folders); }
  std::filesystem::path settings_file() const { return *app->folders.data / "settings.json"; }
};

}  // namespace halvi::testing
