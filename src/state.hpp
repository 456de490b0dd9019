// The one application state and the application handle that every command,
// callback and task reaches it through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "companion.hpp"
#include "config.hpp"
#include "context.hpp"
#include "http.hpp"
#include "mqtt_slot.hpp"
#include "print_types.hpp"
#include "shell.hpp"
#include "sync.hpp"

namespace halvi {

class Runtime;

// Each part has a lock of its own; code never holds two at once.
struct AppState {
  Locked<Settings> settings;
  std::string machine_id;
  MqttSlot mqtt;  // the order-connection slot
  Locked<RecentPrintIds> printed_ids;
  Locked<NetworkPrinterList> network_printers;
  Locked<PrinterLockMap> printer_locks;
  // The shared client of the program's own web requests (user agent
  // "HalviDesktop/<version>"); the error-report client has its own.
  std::shared_ptr<HttpClient> web_client;
  Locked<std::shared_ptr<shell::TrayStatusItem>> tray_status;
  // A look at the order connection for the tray waits for the slot to be free.
  std::atomic<bool> tray_recheck_pending{false};
  Locked<std::optional<clock::SteadyTime>> last_reload;
  CompanionState companion;
  std::atomic<std::uint32_t> popup_seq{1};
};

// The application handle. Every callback and task reaches the state through
// it; `shared_from_this` gives a task its own reference.
struct App : std::enable_shared_from_this<App> {
  shell::Shell* shell = nullptr;
  AppContext context;
  Folders folders;
  std::vector<std::string> args;     // the process's arguments, program path included
  std::filesystem::path executable;  // for the autostart entry and restart
  Runtime* runtime = nullptr;
  std::shared_ptr<AppState> state;  // created by setup
};

using AppHandle = std::shared_ptr<App>;

}  // namespace halvi
