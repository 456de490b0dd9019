// The channels of the hosted POS behind the one command hv_send: the caller
// check, the channel table, and the operations that live nowhere else.
#include "bridge_channels.hpp"

#include "bridge.hpp"
#include "escpos.hpp"
#include "logging.hpp"
#include "mqtt.hpp"
#include "print.hpp"
#include "ui.hpp"
#include "unicode.hpp"

namespace halvi::bridge {
namespace {

auto log() { return logging::get(logging::bridge_target); }

// Always answers on "mqtt-subscribe-reply", whether or not the subscribe worked: success carries
// "subscribed", failure carries the error text under "error". The caller's shared_ptr keeps the
// webview alive across the await.
Task<> reply_subscribe(AppHandle app, std::shared_ptr<shell::Webview> caller, std::string topic) {
  Status outcome = co_await mqtt::subscribe(app, std::move(topic));
  Json reply = outcome ? Json{{"success", true}, {"data", "subscribed"}}
                       : Json{{"success", false}, {"data", "failed to subscribe"}, {"error", outcome.error()}};
  reply_to_page(*caller, "mqtt-subscribe-reply", reply);
}

Task<> reply_printer_list(AppHandle app, std::shared_ptr<shell::Webview> caller) {
  std::vector<print::SystemPrinter> printers;
  try {
    // The listing runs on the blocking pool. An exception of any type ends as an empty list, so
    // the page cannot tell "no printers" from "listing failed".
    printers = co_await run_blocking(app->runtime->blocking(), &print::list_system_printers);
  } catch (...) {
    printers.clear();  // a failed listing is an empty list
  }
  Json list = Json::array();
  for (const auto& p : printers) list.push_back(print::to_json(p));
  reply_to_page(*caller, "getPrinterListResponse", list);
}

// The scan results go to the page unchanged. Only entries that yield an IP through json_ip_field
// are kept, and they replace the whole shared list that reply_network_test_prints reads, so a scan
// must come before test prints.
Task<> reply_network_scan(AppHandle app, std::shared_ptr<shell::Webview> caller) {
  Json results = co_await print::scan_network();
  NetworkPrinterList found;
  for (const auto& r : results)
    if (auto ip = print::json_ip_field(r)) found.push_back(*ip);
  *app->state->network_printers.lock() = std::move(found);
  reply_to_page(*caller, "getNetworkPrinterResponse", results);
}

// A malformed job is answered with "bad print job: " and the reader's error, and nothing is
// printed; otherwise the outcome text becomes "data".
Task<> reply_print_content(AppHandle app, std::shared_ptr<shell::Webview> caller, Json arg) {
  auto job = print::read_print_job(arg);
  Json reply;
  if (!job) {
    reply = {{"success", false}, {"error", "bad print job: " + job.error()}};
  } else {
    auto outcome = co_await print::print_job(app, std::move(job).value());
    reply =
        outcome ? Json{{"success", true}, {"data", *outcome}} : Json{{"success", false}, {"error", outcome.error()}};
  }
  reply_to_page(*caller, "printContentResponse", reply);
}

Task<> reply_network_test_prints(AppHandle app, std::shared_ptr<shell::Webview> caller) {
  // Works on a copy, so the lock is not held across the awaits. Each address gets its own test
  // page, sent in turn, and one failure does not stop the rest.
  NetworkPrinterList addresses = app->state->network_printers.copy();
  std::vector<std::string> failures;
  for (const auto& address : addresses) {
    std::vector<std::string> lines = {"Printer IP : " + address, "Printer PORT : " + std::to_string(raw_printer_port)};
    auto bytes = escpos::test_page(lines);
    Status st = co_await print::dispatch_job(app, PrintTarget::network(address, raw_printer_port), std::move(bytes));
    if (!st) failures.push_back(st.error());
  }
  Json reply;
  // An empty list gives the "Scan first" error. Failures are joined, so errors "A" and "B" read
  // "A; B".
  if (addresses.empty()) {
    reply = {{"success", false}, {"error", "No network printers found yet. Scan first."}};
  } else if (failures.empty()) {
    reply = {{"success", true}, {"data", "Success"}};
  } else {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    reply = {{"success", false}, {"error", joined}};
  }
  // The same reply goes out on two channels, the test-print channel and the general print
  // response.
  reply_to_page(*caller, "printPrinterInfoNetworkReply", reply);
  reply_to_page(*caller, "printContentResponse", reply);
}

const Json success_true = Json{{"success", true}, {"data", true}};

// The topic of a subscribe request: the trimmed text of `topic`, else empty.
std::string subscribe_topic(const Json& arg) {
  // A non-object arg, a missing topic or a non-string topic all give empty, which dispatch_channel
  // rejects as "topic missing".
  if (!arg.is_object()) return {};
  auto it = arg.find("topic");
  if (it == arg.end() || !it->is_string()) return {};
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}

}  // namespace

// A failure from the reader gets the "bad MQTT details: " prefix; a success passes through
// unchanged.
Result<Details> details_or_error(Result<Details> read) {
  if (!read) return fail("bad MQTT details: " + read.error());
  return read;
}

void show_update_info(App& app) {
  show_message_dialog(app, "info", "Updates", "Halvi " + app.context.identity.version_text + " is installed.",
                      "Automatic updates are not set up for this build yet. New versions are installed from the "
                      "Halvi installer.");
}

// The trust check runs here before any channel does work. An unreadable page address fails with
// its own error, and an untrusted one fails with "not allowed". These failures are the hv_send
// result, while channel answers travel through reply_to_page. Unknown channels are logged and
// still succeed.
Task<Status> dispatch_channel(AppHandle app, std::shared_ptr<shell::Webview> caller, std::string channel, Json arg) {
  auto address = caller->url();
  if (!address) co_return std::move(address).take_error();
  if (!is_trusted_url_text(*address)) co_return fail("not allowed");

  if (channel == "machineuid") {
    reply_to_page(*caller, "machineuid-reply", Json(app->state->machine_id));
  } else if (channel == "connect-mqtt") {
    auto details = details_or_error(read_details(arg));
    if (!details) co_return std::move(details).take_error();
    // Started and not awaited, so hv_send returns before the connection is made.
    spawn_connect(app, caller, std::move(details).value());
  } else if (channel == "subscribeMqtt" || channel == "mqtt-subscribe") {
    std::string topic = subscribe_topic(arg);
    if (topic.empty()) co_return fail("topic missing");
    co_await reply_subscribe(app, caller, std::move(topic));
  } else if (channel == "getPrinterList") {
    co_await reply_printer_list(app, caller);
  } else if (channel == "getNetworkPrinter") {
    co_await reply_network_scan(app, caller);
  } else if (channel == "printContent") {
    co_await reply_print_content(app, caller, std::move(arg));
  } else if (channel == "printPrinterInfoNetwork") {
    co_await reply_network_test_prints(app, caller);
  } else if (channel == "open-devtools") {
    if (auto window = app->shell->window(caller->label())) {
      // Closes only when the state is known and open; an unknown or closed state opens. The result
      // is discarded and the reply is success either way.
      auto open = window->is_devtools_open();
      (void)(open && *open ? window->close_devtools() : window->open_devtools());
    }
    reply_to_page(*caller, "open-devtools-reply", success_true);
  } else if (channel == "update-system") {
    show_update_info(*app);
    reply_to_page(*caller, "update-system-reply", success_true);
  } else if (channel == "close-window") {
    // The reply is sent first; the exit request with code 0 follows it.
    reply_to_page(*caller, "close-window-reply", success_true);
    app->shell->exit(0);
  } else {
    log()->debug("bridge: ignored channel {}", channel);
  }
  co_return ok();
}

}  // namespace halvi::bridge
