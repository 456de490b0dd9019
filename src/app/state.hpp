// The one application state and the application handle that every command,
// callback and task reaches it through.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion_state.hpp"
#include "config.hpp"
#include "context.hpp"
#include "http.hpp"
#include "order_host.hpp"
#include "print_host.hpp"
#include "print_types.hpp"
#include "shell.hpp"
#include "sync.hpp"

namespace halvi {

class Runtime;

// Made of the subsystems' own parts; each part has a lock of its own, and
// code never holds two at once.
struct AppState {
  Locked<Settings> settings;
  std::string machine_id;
  PrintState print;
  mqtt::OrderState orders;
  CompanionState companion;
  // The shared client of the program's own web requests (user agent
  // "HalviDesktop/<version>"); the error-report client has its own.
  std::shared_ptr<HttpClient> web_client;
  Locked<std::shared_ptr<shell::TrayStatusItem>> tray_status;
  // A look at the order connection for the tray waits for the slot to be free.
  std::atomic<bool> tray_recheck_pending{false};
  std::atomic<std::uint32_t> popup_seq{1};
};

// The application handle. Every callback and task reaches the state through
// it; `shared_from_this` gives a task its own reference. Printing and the
// order connection see it only as their hosts (app_hosts.cpp), so neither
// knows the windows, the bridge or the settings.
struct App : std::enable_shared_from_this<App>, print::PrintHost, mqtt::OrderHost {
  shell::Shell* shell = nullptr;
  AppContext context;
  Folders folders;
  std::vector<std::string> args;     // the process's arguments, program path included
  std::filesystem::path executable;  // for the autostart entry and restart
  Runtime* runtime = nullptr;
  std::shared_ptr<AppState> state;  // created by setup

  print::PrintParts print_parts() override;
  mqtt::OrderParts order_parts() override;
  print::PrintHandle print_host() override;
  bool order_popups_enabled() override;
  void emit_to_main(std::string_view channel, const Json& payload) override;
  void notify(std::string title, std::string body) override;
  void show_message_dialog(std::string_view kind, std::string_view title, std::string_view message,
                           std::string_view detail) override;
  void open_popup(const std::string& title, const std::string& address, bool always_on_top, double width,
                  double height) override;
  void reload_main_page() override;
  void restart() override;
  void connection_changed() override;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace halvi
