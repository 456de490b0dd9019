// The channels of the hosted POS behind the one command hv_send: the caller
// check, the channel table, and the operations that live nowhere else.
#include "bridge_channels.hpp"

#include <array>
#include <string_view>

#include "bridge.hpp"
#include "dispatch.hpp"
#include "escpos.hpp"
#include "job.hpp"
#include "logging.hpp"
#include "main_thread.hpp"
#include "menus.hpp"
#include "mqtt.hpp"
#include "notices.hpp"
#include "print_types.hpp"
#include "scan.hpp"
#include "system_printers.hpp"
#include "trust.hpp"
#include "unicode.hpp"

namespace halvi::bridge {
namespace {

auto log() { return logging::get(logging::bridge_target); }

using Caller = std::shared_ptr<shell::Webview>;

// Built once and passed by const reference to reply_to_page by the devtools, update and close
// channels.
const Json success_true = Json{{"success", true}, {"data", true}};

// The topic of a subscribe request: the trimmed text of `topic`, else empty.
std::string subscribe_topic(const Json& arg) {
  // A non-object argument, a missing key or a non-string value gives empty text, and so does a
  // topic of only whitespace once trimmed ("  " gives ""). subscribe_and_reply turns any of these
  // into "topic missing".
  if (!arg.is_object()) return {};
  auto it = arg.find("topic");
  if (it == arg.end() || !it->is_string()) return {};
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}

// The argument is ignored, and the machine id goes out as a bare JSON string rather than a success
// object.
Task<Status> reply_machine_id(AppHandle app, Caller caller, Json) {
  reply_to_page(*caller, "machineuid-reply", Json(app->state->machine_id));
  co_return ok();
}

// Only the details read happens here, so a bad read is the command's error. The connection runs in
// a task of its own (spawn_connect): hv_send finishes before the broker answers, and the page
// learns the outcome on connect-mqtt-reply.
Task<Status> start_connect(AppHandle app, Caller caller, Json arg) {
  auto details = details_or_error(mqtt::read_details(arg));
  if (!details) co_return std::move(details).take_error();
  spawn_connect(app, caller, std::move(details).value());
  co_return ok();
}

// A failed subscribe is reported on the reply channel, not as the command's error.
Task<> reply_subscribe(AppHandle app, Caller caller, std::string topic) {
  Status outcome = co_await mqtt::subscribe(app, std::move(topic));
  Json reply = outcome ? Json{{"success", true}, {"data", "subscribed"}}
                       : Json{{"success", false}, {"data", "failed to subscribe"}, {"error", outcome.error()}};
  reply_to_page(*caller, "mqtt-subscribe-reply", reply);
}

// Both "subscribeMqtt" and "mqtt-subscribe" land here. The reply is awaited inline, so unlike
// connect the command finishes only after the subscription outcome is queued.
Task<Status> subscribe_and_reply(AppHandle app, Caller caller, Json arg) {
  std::string topic = subscribe_topic(arg);
  if (topic.empty()) co_return fail("topic missing");
  co_await reply_subscribe(app, caller, std::move(topic));
  co_return ok();
}

// An empty printer list is answered with [] rather than an error.
Task<Status> reply_printer_list(AppHandle, Caller caller, Json) {
  const std::vector<print::SystemPrinter> printers = co_await print::list_system_printers();
  Json list = Json::array();
  for (const auto& p : printers) list.push_back(print::to_json(p));
  reply_to_page(*caller, "getPrinterListResponse", list);
  co_return ok();
}

Task<Status> reply_network_scan(AppHandle app, Caller caller, Json) {
  Json results = co_await print::scan_and_remember(app);
  reply_to_page(*caller, "getNetworkPrinterResponse", results);
  co_return ok();
}

// A job that fails to read is logged (escaped) and answered with "bad print job: " plus the
// reason. The command itself still succeeds, so the page sees the problem only on
// printContentResponse.
Task<Status> reply_print_content(AppHandle app, Caller caller, Json arg) {
  auto job = print::read_print_job(std::move(arg));
  Json reply;
  if (!job) {
    log()->warn("bridge: bad print job: {}", logging::escaped(job.error()));
    reply = {{"success", false}, {"error", "bad print job: " + job.error()}};
  } else {
    auto outcome = co_await print::print_job(app, std::move(job).value());
    reply =
        outcome ? Json{{"success", true}, {"data", *outcome}} : Json{{"success", false}, {"error", outcome.error()}};
  }
  reply_to_page(*caller, "printContentResponse", reply);
  co_return ok();
}

// Works on a copy of the network printer list taken before the first co_await. Each address gets
// one test page naming it and raw_printer_port, sent one at a time in list order.
Task<Status> reply_network_test_prints(AppHandle app, Caller caller, Json) {
  NetworkPrinterList addresses = app->state->print.network_printers.copy();
  std::vector<std::string> failures;
  for (const auto& address : addresses) {
    std::vector<std::string> lines = {"Printer IP : " + address, "Printer PORT : " + std::to_string(raw_printer_port)};
    auto bytes = escpos::test_page(lines);
    Status st = co_await print::dispatch_job(app, PrintTarget::network(address, raw_printer_port), std::move(bytes));
    if (!st) failures.push_back(st.error());
  }
  // There are three outcomes: an empty list asks for a scan, no failures gives "Success", and
  // otherwise the collected errors are reported.
  Json reply;
  if (addresses.empty()) {
    reply = {{"success", false}, {"error", "No network printers found yet. Scan first."}};
  } else if (failures.empty()) {
    reply = {{"success", true}, {"data", "Success"}};
  } else {
    std::string joined;
    // Joins the errors with "; ", so two failures "a" and "b" give "a; b".
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    reply = {{"success", false}, {"error", joined}};
  }
  // The same reply goes to both channels, so a page listening only on printContentResponse also
  // sees the test result.
  reply_to_page(*caller, "printPrinterInfoNetworkReply", reply);
  reply_to_page(*caller, "printContentResponse", reply);
  co_return ok();
}

Task<Status> toggle_caller_devtools(AppHandle app, Caller caller, Json) {
  // Captures the label rather than the caller and looks the window up again on the main thread, so
  // a window that is gone by then is skipped.
  auto toggle = [app, label = caller->label()] {
    if (auto window = app->shell->window(label)) toggle_devtools(*window);
  };
  co_await on_main(*app->shell, std::move(toggle));
  reply_to_page(*caller, "open-devtools-reply", success_true);
  co_return ok();
}

Task<Status> reply_update_info(AppHandle app, Caller caller, Json) {
  show_update_info(*app);
  reply_to_page(*caller, "update-system-reply", success_true);
  co_return ok();
}

// The reply is queued before the shell is told to exit with code 0.
Task<Status> close_program(AppHandle app, Caller caller, Json) {
  reply_to_page(*caller, "close-window-reply", success_true);
  app->shell->exit(0);
  co_return ok();
}

// A plain function pointer keeps the table constexpr.
struct Channel {
  std::string_view name;
  Task<Status> (*run)(AppHandle, Caller, Json);
};

// The channels of hv_send; a handler's error is the command's error, and it
// answers on its own reply channel otherwise.
constexpr std::array<Channel, 11> channel_table = {{
    {"machineuid", reply_machine_id},
    {"connect-mqtt", start_connect},
    {"subscribeMqtt", subscribe_and_reply},
    {"mqtt-subscribe", subscribe_and_reply},
    {"getPrinterList", reply_printer_list},
    {"getNetworkPrinter", reply_network_scan},
    {"printContent", reply_print_content},
    {"printPrinterInfoNetwork", reply_network_test_prints},
    {"open-devtools", toggle_caller_devtools},
    {"update-system", reply_update_info},
    {"close-window", close_program},
}};

}  // namespace

// A successful read passes through unchanged, while a failure gets a prefix: an error "x" becomes
// "bad MQTT details: x".
Result<Details> details_or_error(Result<Details> read) {
  if (!read) return fail("bad MQTT details: " + read.error());
  return read;
}

// Shows the installed version from the app's identity. The dialog is not awaited, so the
// update-system reply follows at once.
void show_update_info(App& app) {
  show_message_dialog(app, "info", "Updates", "Halvi " + app.context.identity.version_text + " is installed.",
                      "Automatic updates are not set up for this build yet. New versions are installed from the "
                      "Halvi installer.");
}

Task<Status> dispatch_channel(AppHandle app, std::shared_ptr<shell::Webview> caller, std::string channel, Json arg) {
  // The caller's address is read anew on every call and checked before any channel lookup. A page
  // that has left a trusted address is therefore refused even for unknown channels, and an
  // unreadable address passes its own error through.
  auto address = caller->url();
  if (!address) co_return std::move(address).take_error();
  if (!is_trusted_url_text(*address)) co_return fail("not allowed");

  // A linear scan where the first matching name wins, and the handler's Status becomes the
  // command's result. An unknown channel is only logged at debug level and succeeds, with no reply
  // to the page.
  for (const auto& c : channel_table)
    if (c.name == channel) co_return co_await c.run(std::move(app), std::move(caller), std::move(arg));
  log()->debug("bridge: ignored channel {}", logging::escaped(channel));
  co_return ok();
}

// ---------------------------------------------------------------------------
// The connect channel's task

namespace {

// Nothing awaits this task; its only output is the reply on connect-mqtt-reply, and a failure is
// also logged, escaped.
Task<> connect_and_answer(AppHandle app, std::shared_ptr<shell::Webview> caller, Details details) {
  auto result = co_await mqtt::connect(app, std::move(details));
  if (result.ok()) {
    reply_to_page(*caller, "connect-mqtt-reply", Json{{"data", result.value()}, {"success", true}});
  } else {
    log()->warn("connect-mqtt: {}", logging::escaped(result.error()));
    reply_to_page(*caller, "connect-mqtt-reply", Json{{"error", result.error()}, {"success", false}});
  }
}

}  // namespace

void spawn_connect(AppHandle app, std::shared_ptr<shell::Webview> caller, Details details) {
  // Each connect task on a strand of its own: its wait races a timer
  // against the first-result signal.
  auto strand = asio::make_strand(app->runtime->io());
  // log_task_exception receives any exception that escapes the detached coroutine.
  asio::co_spawn(strand, connect_and_answer(std::move(app), std::move(caller), std::move(details)), log_task_exception);
}

}  // namespace halvi::bridge
