/*
 * Routes the shell's command invocations by name through a fixed table that marks each command
 * inline or asynchronous. Inline commands run inside dispatch_command and are answered before it
 * returns; asynchronous ones are moved into a task on the runtime and answered when that task
 * ends. Both paths turn a thrown std::exception into an error result, so every recognised call
 * gets exactly one answer. The argument helpers build one uniform "invalid args" message. Commands
 * that change settings lock the shared settings, save them while the lock is held, and call
 * sync_autostart only after the lock is released.
 */
#include "commands.hpp"
#include "lib.hpp"

#include <array>
#include <string_view>

#include "bridge.hpp"
#include "bridge_channels.hpp"
#include "capability.hpp"
#include "companion.hpp"
#include "config.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "mqtt.hpp"
#include "print.hpp"
#include "record.hpp"
#include "runtime.hpp"
#include "ui.hpp"
#include "url.hpp"

namespace halvi {

// For example, command "hv_activate", argument "id" and problem "missing required key id" give
// "invalid args `id` for command `hv_activate`: missing required key id".
Error argument_error(std::string_view command, std::string_view argument, std::string_view problem) {
  return fail("invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
              "`: " + std::string(problem));
}

namespace {

// Chooses the path in dispatch_command: Inline runs on the calling thread, Async is spawned as a
// task.
enum class Mode { Inline, Async };

struct CommandInfo {
  std::string_view name;
  Mode mode;
};

// The count 12 must match the entries. A name listed here but matched by no branch of run_inline,
// run_async_body or run_async_command is answered "unknown command". hv_list_printers is handled
// only in run_async_command.
constexpr std::array<CommandInfo, 12> command_table = {{
    {"hv_send", Mode::Async},
    {"hv_status", Mode::Async},
    {"hv_activate", Mode::Inline},
    {"hv_start_url", Mode::Inline},
    {"hv_test_print", Mode::Async},
    {"hv_close_window", Mode::Inline},
    {"hv_settings_get", Mode::Inline},
    {"hv_settings_set", Mode::Inline},
    {"hv_scan_network", Mode::Async},
    {"hv_open_external", Mode::Inline},
    {"hv_open_settings", Mode::Async},
    {"hv_list_printers", Mode::Async},
}};

// A linear search by exact name; nullptr makes dispatch_command return false and leave the call
// unanswered.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : command_table)
    if (c.name == name) return &c;
  return nullptr;
}

// A named argument, present in the argument object.
Result<const Json*> argument(const shell::Invocation& call, std::string_view name) {
  // Arguments that are not an object get the same message as a missing key.
  if (!call.args.is_object()) return argument_error(call.command, name, "missing required key " + std::string(name));
  auto it = call.args.find(name);
  if (it == call.args.end()) return argument_error(call.command, name, "missing required key " + std::string(name));
  return &*it;
}

// The value must pass record::read_string; its error text is wrapped with the command and argument
// names.
Result<std::string> text_argument(const shell::Invocation& call, std::string_view name) {
  auto v = argument(call, name);
  if (!v) return std::move(v).take_error();
  auto text = record::read_string(**v);
  if (!text) return argument_error(call.command, name, text.error());
  return std::move(text).value();
}

const Json null_json = Json(nullptr);

// The id is read before the trust check, so a missing id is reported even to an untrusted page.
// Only three ids are known; any other returns null with nothing changed or saved. Activation only
// ever sets a switch to true. The save runs under the lock, and sync_autostart runs after the
// guard's scope ends.
Result<Json> hv_activate(App& app, const shell::Invocation& call) {
  auto id = text_argument(call, "id");
  if (!id) return std::move(id).take_error();
  if (auto st = require_trusted_caller(*call.webview); !st) return std::move(st).take_error();
  {
    auto settings = app.state->settings.lock();
    bool* field = nullptr;
    if (*id == "keep-in-tray") field = &settings->keepInTray;
    if (*id == "autostart") field = &settings->autostart;
    if (*id == "order-popups") field = &settings->orderPopups;
    if (field == nullptr) return null_json;
    *field = true;
    if (auto st = config::save_settings(app.folders, *settings); !st) return std::move(st).take_error();
  }
  sync_autostart(app);
  return null_json;
}

// Built under the settings lock from the current settings, the machine id and the version text.
std::string current_start_url(App& app) {
  auto settings = app.state->settings.lock();
  return config::start_url(*settings, app.state->machine_id, app.context.identity.version_text);
}

// The MQTT snapshot and the settings copy are taken one after the other, not as one view. "logDir"
// is an empty string when there is no logs folder.
Result<Json> hv_settings_get(App& app) {
  auto snap = mqtt::snapshot(app.state->mqtt);
  Settings settings = app.state->settings.copy();
  Json topics = Json::array();
  for (const auto& t : snap.topics) topics.push_back(t);
  return Json{{"connected", snap.connected},
              {"logDir", app.folders.logs ? app.folders.logs->string() : std::string()},
              {"machineId", app.state->machine_id},
              {"os", "linux"},
              {"settings", config::settings_json(settings)},
              {"topics", std::move(topics)},
              {"version", app.context.identity.version_text}};
}

// The new settings are read and checked before the lock is taken; a custom position also needs
// check_custom_url. The address counts as changed when the position differs, or when both old and
// new are custom and the URL differs. For example, custom to custom with a new URL navigates, but
// a URL edit while the position is not custom does not. Navigation happens after the lock is
// released, because current_start_url locks again. It needs the main window and a start URL that
// parses, and its result is ignored.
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
    address_changed = settings->pos != next->pos ||
                      (next->pos == "custom" && settings->pos == "custom" && settings->customUrl != next->customUrl);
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
    if (main && url::parse(address).ok()) (void)main->navigate(address);
  }
  return null_json;
}

// The label comes from the calling webview, so a popup can close only its own window. A window
// that is already gone counts as success.
Result<Json> hv_close_window(App& app, const shell::Invocation& call) {
  std::string label = call.webview->label();
  if (!label.starts_with(popup_label_prefix)) return fail("not a popup");
  auto window = app.shell->window(label);
  if (!window) return null_json;
  if (auto st = window->close(); !st) return std::move(st).take_error();
  return null_json;
}

// The argument is read first; then the calling page must be readable and trusted before anything
// is opened.
Result<Json> hv_open_external(App& app, const shell::Invocation& call) {
  auto address = text_argument(call, "url");
  if (!address) return std::move(address).take_error();
  auto page = call.webview->url();
  if (!page || !is_trusted_url_text(*page)) return fail("not allowed");
  if (auto st = open_external(app, *address); !st) return std::move(st).take_error();
  return null_json;
}

// Plain string comparisons that must cover every Inline entry of command_table.
Result<Json> run_inline(App& app, const shell::Invocation& call) {
  const std::string& c = call.command;
  if (c == "hv_activate") return hv_activate(app, call);
  if (c == "hv_start_url") return Json(current_start_url(app));
  if (c == "hv_settings_get") return hv_settings_get(app);
  if (c == "hv_settings_set") return hv_settings_set(app, call);
  if (c == "hv_close_window") return hv_close_window(app, call);
  if (c == "hv_open_external") return hv_open_external(app, call);
  return fail("unknown command " + c);
}

// For hv_send the channel must be text, while arg only has to be present and may be any JSON. It
// is copied into dispatch_channel, whose failure becomes the command's error; success answers
// null.
Task<Result<Json>> run_async_body(AppHandle app, shell::Invocation call) {
  const std::string& c = call.command;
  if (c == "hv_send") {
    auto channel = text_argument(call, "channel");
    if (!channel) co_return std::move(channel).take_error();
    auto arg = argument(call, "arg");
    if (!arg) co_return std::move(arg).take_error();
    Status st = co_await bridge::dispatch_channel(app, call.webview, std::move(channel).value(), **arg);
    if (!st) co_return std::move(st).take_error();
    co_return null_json;
  }
  if (c == "hv_status") co_return co_await companion::status(app, call.webview);
  if (c == "hv_test_print") {
    auto kind = text_argument(call, "kind");
    if (!kind) co_return std::move(kind).take_error();
    auto target = text_argument(call, "target");
    if (!target) co_return std::move(target).take_error();
    co_return co_await print::hv_test_print(app, std::move(kind).value(), std::move(target).value());
  }
  if (c == "hv_scan_network") co_return co_await print::hv_scan_network(app);
  if (c == "hv_open_settings") {
    open_settings_window(*app);
    co_return null_json;
  }
  co_return fail("unknown command " + c);
}

// The task of one asynchronous command: reads its arguments, runs the body
// and answers the call.
Task<> run_async_command(AppHandle app, shell::Invocation call) {
  try {
    if (call.command == "hv_list_printers") {
      // The printer objects keep their field order, so this answer is sent as text.
      auto list = co_await print::hv_list_printers(app);
      if (list)
        call.respond.written(list->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      else
        call.respond(std::move(list).take_error());
      co_return;
    }
    Result<Json> result = co_await run_async_body(app, call);
    call.respond(std::move(result));
  } catch (const std::exception& e) {
    call.respond(fail(e.what()));
  }
}

}  // namespace

// Inline calls start from a "command failed" result that is always overwritten by the command's
// result or by a caught exception's message. Async calls move the invocation into the task, which
// answers later; shared_from_this keeps a shared reference to the App for the task's lifetime.
bool dispatch_command(App& app, shell::Invocation& call) {
  const CommandInfo* info = find_command(call.command);
  if (info == nullptr) return false;
  if (info->mode == Mode::Inline) {
    Result<Json> result = fail("command failed");
    try {
      result = run_inline(app, call);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    call.respond(std::move(result));
    return true;
  }
  app.runtime->spawn(run_async_command(app.shared_from_this(), std::move(call)));
  return true;
}

}  // namespace halvi
