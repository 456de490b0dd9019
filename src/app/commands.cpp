// The page commands: their registry (name, how each runs and answers, the
// handler), the handlers and the dispatcher.
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "bridge.hpp"
#include "bridge_channels.hpp"
#include "capability.hpp"
#include "companion.hpp"
#include "config.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "login_item.hpp"
#include "main_thread.hpp"
#include "mqtt.hpp"
#include "notices.hpp"
#include "popups.hpp"
#include "request_reader.hpp"
#include "runtime.hpp"
#include "scan.hpp"
#include "settings_window.hpp"
#include "system_printers.hpp"
#include "test_print.hpp"
#include "trust.hpp"
#include "url.hpp"

namespace halvi {

// Builds the shared argument-error text. Example: ("hv_activate", "id", "not a string") gives
// "invalid args `id` for command `hv_activate`: not a string". Every argument reader below reports
// in this shape.
Error argument_error(std::string_view command, std::string_view argument, std::string_view problem) {
  return fail("invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
              "`: " + std::string(problem));
}

namespace {

// A named argument, present in the argument object.
Result<const Json*> argument(const shell::Invocation& call, std::string_view name) {
  // A non-object argument value is reported exactly like a missing key, so callers see one error
  // form for both.
  if (!call.args.is_object()) return argument_error(call.command, name, "missing required key " + std::string(name));
  auto it = call.args.find(name);
  if (it == call.args.end()) return argument_error(call.command, name, "missing required key " + std::string(name));
  // The pointer refers into call.args, so it is usable only while the invocation and its args stay
  // unchanged.
  return &*it;
}

// Adds a type check to the presence check. A present value that read_string rejects has that
// reader's text wrapped as an argument error naming the key.
Result<std::string> text_argument(const shell::Invocation& call, std::string_view name) {
  auto v = argument(call, name);
  if (!v) return std::move(v).take_error();
  auto text = request::read_string(**v);
  if (!text) return argument_error(call.command, name, text.error());
  return std::move(text).value();
}

// The shared null answer for handlers that have nothing to send back.
const Json null_json = Json(nullptr);

// Turns one named feature on. The id is read before the caller check, so a missing id is reported
// even for an untrusted page. An unknown id answers null and saves nothing.
Result<Json> hv_activate(App& app, const shell::Invocation& call) {
  auto id = text_argument(call, "id");
  if (!id) return std::move(id).take_error();
  if (auto st = require_trusted_caller(*call.webview); !st) return std::move(st).take_error();
  {
    // The settings lock is held through the save, so the file gets exactly the state just changed.
    // The block releases the lock before sync_autostart runs.
    auto settings = app.state->settings.lock();
    bool* field = nullptr;
    if (*id == "keep-in-tray") field = &settings->keepInTray;
    if (*id == "autostart") field = &settings->autostart;
    if (*id == "order-popups") field = &settings->orderPopups;
    // Returning here releases the lock without writing the file.
    if (field == nullptr) return null_json;
    *field = true;
    // A failed save returns its error and skips sync_autostart. The flag already set in memory
    // stays set.
    if (auto st = config::save_settings(app.folders, *settings); !st) return std::move(st).take_error();
  }
  sync_autostart(app);
  return null_json;
}

// Takes the settings lock only while the address is built, so callers must not already hold it.
// That is why hv_settings_set calls this after its locked block.
std::string current_start_url(App& app) {
  auto settings = app.state->settings.lock();
  return config::start_url(*settings, app.state->machine_id, app.context.identity.version_text);
}

Result<Json> hv_start_url(App& app, const shell::Invocation&) { return Json(current_start_url(app)); }

Result<Json> hv_settings_get(App& app, const shell::Invocation&) {
  // The MQTT snapshot and the settings copy are taken separately, not under one common lock.
  auto snap = mqtt::snapshot(app.state->orders.slot);
  Settings settings = app.state->settings.copy();
  Json topics = Json::array();
  for (const auto& t : snap.topics) topics.push_back(t);
  // logDir is an empty string when no log folder was resolved.
  return Json{{"connected", snap.connected},
              {"logDir", app.folders.logs ? app.folders.logs->string() : std::string()},
              {"machineId", app.state->machine_id},
              {"os", "linux"},
              {"settings", config::settings_json(settings)},
              {"topics", std::move(topics)},
              {"version", app.context.identity.version_text}};
}

// The whole new settings object is read and checked before any state changes. The custom address
// is validated only when pos is "custom".
Result<Json> hv_settings_set(App& app, const shell::Invocation& call) {
  auto arg = argument(call, "settings");
  if (!arg) return std::move(arg).take_error();
  auto next = config::read_settings(**arg);
  if (!next) return argument_error(call.command, "settings", next.error());
  if (next->pos == "custom" && !config::check_custom_url(next->customUrl))
    return fail("Custom address must start with https:// and be on " + std::string(build::vendor_domain));
  bool address_changed;
  {
    auto settings = app.state->settings.lock();
    // An address change means a different pos, or a new customUrl while staying on "custom".
    // Example: editing customUrl while pos stays "beta" is no change and causes no navigation.
    address_changed = settings->pos != next->pos ||
                      (next->pos == "custom" && settings->pos == "custom" && settings->customUrl != next->customUrl);
    // Only these five fields are taken from the request; zoom and trayHintShown keep their stored
    // values.
    settings->pos = next->pos;
    settings->customUrl = next->customUrl;
    settings->keepInTray = next->keepInTray;
    settings->autostart = next->autostart;
    settings->orderPopups = next->orderPopups;
    if (auto st = config::save_settings(app.folders, *settings); !st) return std::move(st).take_error();
  }
  sync_autostart(app);
  if (address_changed) {
    std::string address = current_start_url(app);
    auto main = app.shell->window("main");
    // Navigates only when the main window exists and the built address parses. The navigate result
    // is dropped, so a failed navigation does not fail the command.
    if (main && url::parse(address).ok()) (void)main->navigate(address);
  }
  return null_json;
}

Result<Json> hv_close_window(App& app, const shell::Invocation& call) {
  std::string label = call.webview->label();
  // Only a popup may close itself through this command, decided by the calling webview's label. A
  // popup that is already gone answers null.
  if (!label.starts_with(popup_label_prefix)) return fail("not a popup");
  auto window = app.shell->window(label);
  if (!window) return null_json;
  if (auto st = window->close(); !st) return std::move(st).take_error();
  return null_json;
}

Result<Json> hv_open_external(App& app, const shell::Invocation& call) {
  auto address = text_argument(call, "url");
  if (!address) return std::move(address).take_error();
  auto page = call.webview->url();
  // The calling page's own address must be trusted. A missing address is refused with the same
  // "not allowed".
  if (!page || !is_trusted_url_text(*page)) return fail("not allowed");
  if (auto st = open_external(app, *address); !st) return std::move(st).take_error();
  return null_json;
}

// Async handlers take the handle and the invocation by value because they outlive the dispatcher's
// frame.
Task<Result<Json>> hv_send(AppHandle app, shell::Invocation call) {
  auto channel = text_argument(call, "channel");
  if (!channel) co_return std::move(channel).take_error();
  // The presence check comes first, so a missing "arg" gives the standard argument error before
  // anything is moved.
  if (auto arg = argument(call, "arg"); !arg) co_return std::move(arg).take_error();
  // Moved on, not copied: a receipt's argument is hundreds of values.
  Json arg = std::move(*call.args.find("arg"));
  // From here call.args holds a moved-from value under "arg"; nothing below reads it.
  Status st = co_await bridge::dispatch_channel(app, call.webview, std::move(channel).value(), std::move(arg));
  if (!st) co_return std::move(st).take_error();
  co_return null_json;
}

Task<Result<Json>> hv_status(AppHandle app, shell::Invocation call) {
  co_return co_await companion::status(app, call.webview);
}

Task<Result<Json>> hv_test_print(AppHandle app, shell::Invocation call) {
  auto kind = text_argument(call, "kind");
  if (!kind) co_return std::move(kind).take_error();
  auto target = text_argument(call, "target");
  if (!target) co_return std::move(target).take_error();
  co_return co_await print::hv_test_print(app, std::move(kind).value(), std::move(target).value());
}

Task<Result<Json>> hv_scan_network(AppHandle app, shell::Invocation) { co_return co_await print::hv_scan_network(app); }

Task<Result<Json>> hv_open_settings(AppHandle app, shell::Invocation) {
  // The lambda captures the shared handle, which keeps the app alive until the main thread runs
  // it.
  auto open = [app] { open_settings_window(*app); };
  co_await on_main(*app->shell, std::move(open));
  co_return null_json;
}

// The printer objects keep their field order, so this answer is sent as text.
Task<Result<nlohmann::ordered_json>> hv_list_printers(AppHandle app, shell::Invocation) {
  co_return co_await print::hv_list_printers(app);
}

// How a command runs and answers. An inline command runs on the main thread
// and answers before the dispatcher returns; the others run as a task on the
// runtime, a key-ordered one sending its answer as JSON text in its own key order.
struct InlineCommand {
  // Handlers are plain function pointers, so the registry can be a constexpr array.
  Result<Json> (*run)(App&, const shell::Invocation&);
};
struct AsyncCommand {
  Task<Result<Json>> (*run)(AppHandle, shell::Invocation);
};
struct KeyOrderedCommand {
  Task<Result<nlohmann::ordered_json>> (*run)(AppHandle, shell::Invocation);
};

struct Command {
  std::string_view name;
  std::variant<InlineCommand, AsyncCommand, KeyOrderedCommand> handler;
};

// The page commands: the program's one list of their names.
// The capability check's permissions are made from these names.
constexpr std::array<Command, 12> command_registry = {{
    {"hv_send", AsyncCommand{hv_send}},
    {"hv_status", AsyncCommand{hv_status}},
    {"hv_activate", InlineCommand{hv_activate}},
    {"hv_start_url", InlineCommand{hv_start_url}},
    {"hv_test_print", AsyncCommand{hv_test_print}},
    {"hv_close_window", InlineCommand{hv_close_window}},
    {"hv_settings_get", InlineCommand{hv_settings_get}},
    {"hv_settings_set", InlineCommand{hv_settings_set}},
    {"hv_scan_network", AsyncCommand{hv_scan_network}},
    {"hv_open_external", InlineCommand{hv_open_external}},
    {"hv_open_settings", AsyncCommand{hv_open_settings}},
    {"hv_list_printers", KeyOrderedCommand{hv_list_printers}},
}};

// Linear search over the registry. Each shown name appears once, so the first match is the only
// one.
const Command* find_command(std::string_view name) {
  for (const auto& c : command_registry)
    if (c.name == name) return &c;
  return nullptr;
}

// The task of one asynchronous command: runs its handler and answers the call.
Task<> run_async_command(AppHandle app, Command command, shell::Invocation call) {
  try {
    // The key-ordered answer is dumped compactly (indent -1), with invalid UTF-8 replaced instead
    // of throwing. A failed result is answered as an error, the same as for the other kinds.
    if (const auto* written = std::get_if<KeyOrderedCommand>(&command.handler)) {
      auto answer = co_await written->run(app, call);
      if (answer)
        call.respond.written(answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      else
        call.respond(std::move(answer).take_error());
      co_return;
    }
    // Only non-inline commands are spawned by dispatch_command, so the handler here is always an
    // AsyncCommand.
    Result<Json> result = co_await std::get<AsyncCommand>(command.handler).run(app, call);
    call.respond(std::move(result));
  } catch (const std::exception& e) {
    call.respond(fail(e.what()));
  }
}

}  // namespace

// Built once, on first use, and sorted in byte order, so the permission list does not depend on
// registry order. The reference stays valid for the rest of the program.
const std::vector<std::string>& command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : command_registry) out.emplace_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

// An unknown name returns false before call is touched, leaving the call for another handler.
bool dispatch_command(App& app, shell::Invocation& call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  if (const auto* now = std::get_if<InlineCommand>(&command->handler)) {
    // This placeholder is always replaced, either by the handler's result or by the exception
    // text.
    Result<Json> result = fail("command failed");
    try {
      result = now->run(app, call);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    call.respond(std::move(result));
    return true;
  }
  // The invocation is moved into the task, so the caller's call is moved-from after this returns.
  // Copying Command is cheap: it holds a view of static text and a function pointer.
  app.runtime->spawn(run_async_command(app.shared_from_this(), *command, std::move(call)));
  return true;
}

}  // namespace halvi
