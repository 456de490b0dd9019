// The two roads through the real program, end to end, with every peer real
// and on loopback: a print request from the POS page to a printer (TCP and a
// CUPS raw queue), with its reply, its events, its print record and its error
// report; and an order message from the broker to the page, the tray, the
// notification server, a popup and a printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>

#include "cups_server.hpp"
#include "desktop.hpp"
#include "escpos.hpp"
#include "http_server.hpp"
#include "mqtt_broker.hpp"
#include "sandbox.hpp"
#include "tcp_printer.hpp"
#include "telemetry_support.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// A POS page that keeps every reply and event of the channels it listens to.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__events = [];
  var ipc = require('electron').ipcRenderer;
  ['printContentResponse', 'systemlogs', 'connect-mqtt-reply', 'mqtt-message', 'subscribe-mqtt-message']
    .forEach(function (channel) {
      ipc.on(channel, function (e, payload) { window.__events.push([channel, payload]); });
    });
</script>)";

const std::string report_key = "f00dfeed";
const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwb3MtMSJ9.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

// A receipt with text outside ASCII, a rule, a table row and a QR code.
Json receipt() {
  return Json::array({{{"type", "align"}, {"value", "ct"}},
                      {{"type", "style"}, {"value", "b"}},
                      {{"type", "text"}, {"value", "Caf\u00e9 Halvi"}},
                      {{"type", "style"}, {"value", "normal"}},
                      {{"type", "drawline"}},
                      {{"type", "table"}, {"value", {"2 x Pizza", "18.00"}}},
                      {{"type", "qrcode"}, {"value", "https://halvi.example/r/1001"}},
                      {{"type", "cut"}}});
}

std::string rendered(const Json& commands, std::optional<std::size_t> width = std::nullopt) {
  std::vector<Json> list(commands.begin(), commands.end());
  auto bytes = escpos::render(list, width);
  return std::string(bytes.begin(), bytes.end());
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Json printer_callback(const Json& data, const std::string& machine_id) {
  return {{"data", data}, {"machineUniqueId", machine_id}, {"type", "printer-callback"}};
}

// The program (the probe build: its print records and error reports go to
// the test's receivers) on a trusted POS page in its main window.
struct PosProgram {
  explicit PosProgram(DesktopOptions desktop_options = {}, ProgramOptions options = {})
      : desktop(desktop_options.with_https()) {
    desktop.serve("pos.html", pos_page);
    pos = desktop.https_url("pos.halvi.example", "/pos.html");
    // Without a scheduler of the test's own, lpstat finds no printers.
    if (!options.extra_env.contains("CUPS_SERVER"))
      options.env("CUPS_SERVER", (desktop.root() / "runtime" / "no-cups.sock").string());
    program.emplace(desktop, options.automate()
                                 .with_probe()
                                 .with_mapped_names()
                                 .env("HALVI_PROBE_LOGGER_URL", logger.url("/api/electron/logger"))
                                 .env("HALVI_PROBE_ERROR_REPORT_DSN",
                                      "http://" + report_key + "@127.0.0.1:" + std::to_string(reports.port()) + "/42"));
  }

  bool start() {
    if (!program->wait_ready()) return false;
    driver.emplace(*program);
    if (!driver->ok() || !driver->navigate(pos).ok() || driver->url().value_or("") != pos) return false;
    machine_id = Sandbox::read_file(desktop.data_dir() / "machine-id");
    return machine_id.size() == 64;
  }

  void send(const std::string& channel, const Json& arg) {
    auto r = driver->execute("window.ipcRenderer.send(arguments[0], arguments[1]); return 1", {channel, arg});
    ASSERT_TRUE(r) << r.error();
  }

  // Every [channel, payload] the page received, in order. (An array: the
  // driver would take an object with a member "error" for its own error.)
  Json received() {
    auto r = driver->execute("return window.__events");
    return r ? *r : Json::array();
  }
  Json payloads(const std::string& channel) {
    Json out = Json::array();
    for (const auto& e : received())
      if (e[0] == channel) out.push_back(e[1]);
    return out;
  }
  bool wait_payloads(const std::string& channel, std::size_t n, std::chrono::milliseconds timeout = 60s) {
    return wait_until([&] { return payloads(channel).size() >= n; }, timeout);
  }

  // The companion status document, as the page's getStatus() gives it.
  Json status() {
    auto r = driver->execute_async(
        "var done = arguments[0]; window.halviNative.getStatus().then(function (s) { done([s]); },"
        " function (e) { done(['rejected', String(e)]); });");
    return r && r->size() == 1 ? (*r)[0] : Json{{"driver", r ? r->dump() : r.error()}};
  }

  // Error-report events that reached the receiver.
  std::vector<Json> report_events() const {
    std::vector<Json> out;
    for (const auto& request : reports.requests()) out.push_back(parse_envelope(request.body).event);
    return out;
  }

  HttpServer logger;
  HttpServer reports;
  Desktop desktop;
  std::string pos;
  std::optional<Program> program;
  std::optional<WebDriver> driver;
  std::string machine_id;
};

}  // namespace

TEST(Roads, APrintRequestFromThePosPageToANetworkPrinter) {
  REQUIRE_NAME_MAPPING();
  TcpPrinter printer;
  RefusingPort unreachable;
  PosProgram p;
  ASSERT_TRUE(p.start()) << p.program->output();

  // The job prints: the printer gets exactly the rendering of its commands.
  const Json job = {{"printId", "order-1001"},
                    {"printerType", "network"},
                    {"option", {{"host", "127.0.0.1"}, {"port", printer.port()}, {"settings", {{"width", 32}}}}},
                    {"data", receipt()},
                    {"refdata", {{"orderId", 1001}, {"success", "from the POS"}}}};
  p.send("printContent", job);
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 1)) << p.received() << p.program->output();
  EXPECT_EQ(p.payloads("printContentResponse")[0], (Json{{"data", "Print Success"}, {"success", true}}));
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_EQ(printer.jobs()[0], rendered(receipt(), 32));
  // The outcome reached the page before the reply, with the reference data
  // (the outcome's own member wins).
  const Json printed = printer_callback({{"orderId", 1001}, {"success", "Print Success"}}, p.machine_id);
  EXPECT_EQ(p.received(), Json::array({Json::array({"systemlogs", printed}),
                                       Json::array({"printContentResponse", p.payloads("printContentResponse")[0]})}));
  // ...and the print record reached the logging endpoint.
  ASSERT_TRUE(p.logger.wait_for_requests(1)) << p.program->output();
  auto record = p.logger.requests()[0];
  EXPECT_EQ(record.method, "POST");
  EXPECT_EQ(record.target, "/api/electron/logger");
  EXPECT_EQ(record.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(record.header("user-agent").value_or(""), halvi::testing::app_user_agent);
  EXPECT_EQ(record.body, dump_compact(printed));

  // The same print id again (as a number would do too): "Already printed",
  // nothing sent, no event.
  p.send("printContent", job);
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 2)) << p.received();
  EXPECT_EQ(p.payloads("printContentResponse")[1], (Json{{"data", "Already printed"}, {"success", true}}));
  EXPECT_EQ(p.payloads("systemlogs").size(), 1u);

  // A printer that refuses the connection: one retry, the error reply, the
  // outcome with the error, the dialog the job asked for, and an error report.
  const std::string address = "127.0.0.1:" + std::to_string(unreachable.port());
  Json failing = {{"printId", 1002},
                  {"printerType", "Network"},
                  {"option", {{"host", " 127.0.0.1 "}, {"port", std::to_string(unreachable.port())}}},
                  {"data", receipt()},
                  {"refdata", {{"orderId", 1002}, {"showAlert", true}, {"message", "Kitchen printer"}}}};
  p.send("printContent", failing);
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 3)) << p.received();
  Json reply = p.payloads("printContentResponse")[2];
  ASSERT_EQ(reply["success"], false) << reply;
  const std::string error = reply["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Could not connect to " + address + ": ", 0), 0u) << error;
  EXPECT_EQ(count_of(p.program->output(), "print to net:" + address + " failed (" + error + "), retrying"), 1u)
      << p.program->output();
  EXPECT_EQ(count_of(p.program->output(), "print Some(1002) failed: " + error), 1u) << p.program->output();
  EXPECT_EQ(p.payloads("systemlogs")[1],
            printer_callback({{"error", error}, {"message", "Kitchen printer"}, {"orderId", 1002}, {"showAlert", true}},
                             p.machine_id));
  EXPECT_TRUE(wait_until([&] { return p.desktop.windows("Printing failed").size() == 1; })) << p.program->output();
  ASSERT_TRUE(p.reports.wait_for_requests(1, 30s)) << p.program->output();
  auto report = p.reports.requests()[0];
  EXPECT_EQ(report.target, "/api/42/envelope/");
  EXPECT_NE(report.header("x-sentry-auth").value_or("").find("sentry_key=" + report_key), std::string::npos);
  Json event = parse_envelope(report.body).event;
  EXPECT_EQ(event["message"]["formatted"], "Print failed (network): " + error);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["tags"], (Json{{"kind", "print-failed"}, {"pos", "beta"}, {"printer_type", "network"}}));
  EXPECT_EQ(event["user"], (Json{{"id", p.machine_id}}));
  EXPECT_EQ(event["release"], halvi::testing::app_release);
  EXPECT_EQ(event["environment"], "production");
  ASSERT_TRUE(p.logger.wait_for_requests(2));
  EXPECT_EQ(Json::parse(p.logger.requests()[1].body), p.payloads("systemlogs")[1]);

  // Resent, the failed id is "Already printed"; a second failure without
  // "showAlert" opens no dialog and is not reported again within 10 minutes.
  p.send("printContent", failing);
  failing["printId"] = "order-1003";
  failing["refdata"] = {{"orderId", 1003}};
  p.send("printContent", failing);
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 5)) << p.received();
  Json replies = p.payloads("printContentResponse");
  std::vector<Json> last = {replies[3], replies[4]};
  std::sort(last.begin(), last.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(last[0], (Json{{"data", "Already printed"}, {"success", true}}));
  EXPECT_EQ(last[1], (Json{{"error", error}, {"success", false}}));
  ASSERT_TRUE(p.logger.wait_for_requests(3));
  EXPECT_FALSE(wait_until([&] { return p.desktop.windows("Printing failed").size() > 1; }, 2s));

  // The companion status: today's counts and each printer's last result.
  Json status = p.status();
  EXPECT_EQ(status["today"], (Json{{"failed", 2}, {"orders", 0}, {"printed", 1}})) << status;
  EXPECT_EQ(status["connection"],
            (Json{{"detail", "Starts when you sign in to the POS"}, {"lastMessageAt", nullptr}, {"state", "stopped"}}));
  ASSERT_EQ(status["printers"].size(), 2u) << status;
  Json good, bad;
  for (const auto& entry : status["printers"]) (entry["name"] == address ? bad : good) = entry;
  EXPECT_EQ(status["printers"][0]["name"].get<std::string>() < status["printers"][1]["name"].get<std::string>(), true);
  EXPECT_EQ(good["name"], printer.address_text());
  EXPECT_EQ(good["kind"], "network");
  EXPECT_EQ(good["isDefault"], false);
  EXPECT_EQ(good["lastResult"], "ok");
  EXPECT_TRUE(good["lastAt"].is_string());
  EXPECT_EQ(good["detail"], nullptr);
  EXPECT_EQ(bad["lastResult"], "failed");
  EXPECT_EQ(bad["detail"], escpos::first_chars(error, 120));

  // Quitting sends what is queued: still the one report. Nothing more was
  // printed or posted.
  ASSERT_TRUE(p.desktop.activate_action("menu", "quit").ok());
  EXPECT_EQ(p.program->wait_exit(30s), 0) << p.program->output();
  EXPECT_EQ(p.reports.request_count(), 1u);
  EXPECT_EQ(p.logger.request_count(), 3u);
  EXPECT_EQ(printer.connections(), 1u);
}

TEST(Roads, APrintRequestThroughACupsRawQueue) {
  REQUIRE_NAME_MAPPING();
  if (!cups_available()) GTEST_SKIP() << "CUPS is not installed";
  TcpPrinter kitchen;
  CupsServer cups;
  cups.add_raw_queue("Kitchen", kitchen.port());
  cups.set_default("Kitchen");
  PosProgram p({}, ProgramOptions().env("CUPS_SERVER", cups.socket_path()));
  ASSERT_TRUE(p.start()) << p.program->output();

  // "usb" goes to the computer's printer of that name (letter case aside),
  // through lp, unchanged.
  p.send("printContent", {{"printId", "cups-1"},
                          {"printerType", "usb"},
                          {"option", {{"host", "kitchen"}}},
                          {"data", receipt()},
                          {"refdata", {{"orderId", 2001}}}});
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 1, 90s)) << p.received() << p.program->output();
  EXPECT_EQ(p.payloads("printContentResponse")[0], (Json{{"data", "Print Success"}, {"success", true}}));
  ASSERT_TRUE(kitchen.wait_for_jobs(1, 60s)) << p.program->output();
  EXPECT_EQ(kitchen.jobs()[0], rendered(receipt()));
  const Json printed = printer_callback({{"orderId", 2001}, {"success", "Print Success"}}, p.machine_id);
  EXPECT_EQ(p.payloads("systemlogs"), Json::array({printed}));
  ASSERT_TRUE(p.logger.wait_for_requests(1));
  EXPECT_EQ(p.logger.requests()[0].body, dump_compact(printed));

  // A printer that is not installed, named with a key and a token: the page
  // hears the whole text, the error report carries it scrubbed.
  const std::string name = "Bar halviAuthKey=s3cret " + token;
  p.send("printContent", {{"printerType", "USB"}, {"option", {{"host", name}}}, {"data", receipt()}});
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 2, 90s)) << p.received();
  const std::string error = "Printer \"" + name + "\" is not installed on this computer";
  EXPECT_EQ(p.payloads("printContentResponse")[1], (Json{{"error", error}, {"success", false}}));
  EXPECT_EQ(count_of(p.program->output(), "print to sys:" + name + " failed (" + error + "), retrying"), 1u)
      << p.program->output();
  ASSERT_TRUE(p.reports.wait_for_requests(1, 30s)) << p.program->output();
  const std::string body = p.reports.requests()[0].body;
  Json event = parse_envelope(body).event;
  EXPECT_EQ(event["message"]["formatted"],
            "Print failed (usb): Printer \"Bar halviAuthKey=[Filtered] [jwt]\" is not installed on this computer");
  EXPECT_EQ(event["tags"]["printer_type"], "usb");
  EXPECT_EQ(body.find("s3cret"), std::string::npos);
  EXPECT_EQ(body.find(token), std::string::npos);

  // The status lists the queue as the default printer with its last job.
  Json status = p.status();
  EXPECT_EQ(status["today"], (Json{{"failed", 1}, {"orders", 0}, {"printed", 1}})) << status;
  ASSERT_EQ(status["printers"].size(), 2u) << status;
  Json queue = status["printers"][0];
  EXPECT_EQ(queue["name"], "Kitchen");
  EXPECT_EQ(queue["kind"], "system");
  EXPECT_EQ(queue["isDefault"], true);
  EXPECT_EQ(queue["lastResult"], "ok");
  EXPECT_EQ(status["printers"][1]["name"], name);
  EXPECT_EQ(status["printers"][1]["lastResult"], "failed");
  EXPECT_EQ(kitchen.connections(), 1u);
}

TEST(Roads, AnOrderMessageFromTheBrokerToThePageTheDesktopAndAPrinter) {
  REQUIRE_NAME_MAPPING();
  MosquittoBroker broker(std::vector<std::pair<std::string, std::string>>{{"pos-shop-1", "order-pass"}});
  broker.start();
  TcpPrinter printer;
  PosProgram p(DesktopOptions().with_tray_watcher());
  ASSERT_TRUE(p.start()) << p.program->output();
  ASSERT_TRUE(wait_until([&] {
    auto menu = p.desktop.tray_menu();
    return menu.size() == 5 && menu[1].label == "Orders: connecting\u2026";
  }));
  EXPECT_EQ(p.status()["connection"]["state"], "stopped");

  // The page hands over the broker and its login.
  p.send("connect-mqtt",
         {{"host", "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/mqtt"},
          {"port", std::to_string(broker.port())},
          {"settings", {{"clientId", "halvi-shop-1"}, {"username", "pos-shop-1"}, {"password", "order-pass"}}},
          {"topic", " shop/1/customer-order-placed "},
          {"subscribe", {{{"topic", "shop/1/print"}}}}});
  ASSERT_TRUE(p.wait_payloads("connect-mqtt-reply", 1)) << p.received() << p.program->output();
  EXPECT_EQ(p.payloads("connect-mqtt-reply")[0], (Json{{"data", "connected"}, {"success", true}}));
  EXPECT_TRUE(wait_until([&] {
    auto menu = p.desktop.tray_menu();
    return menu.size() == 5 && menu[1].label == "Orders: connected";
  })) << p.program->output();
  ASSERT_TRUE(broker.wait_for_log("halvi-shop-1 1 shop/1/customer-order-placed")) << broker.log_text();
  ASSERT_TRUE(broker.wait_for_log("halvi-shop-1 1 shop/1/print")) << broker.log_text();

  // A new order: counted, announced, its popup opened on the order page,
  // and the message handed to the page.
  const Json order = {{"heading", "New order #7"},
                      {"subheading", "2 x Pizza, table 4"},
                      {"url", p.desktop.https_url("pos.halvi.example", "/api/order/notification?id=7")},
                      {"orderId", 7}};
  ASSERT_EQ(broker.publish("shop/1/customer-order-placed", dump_compact(order)), 0);
  const Json order_event = {{"data", {{"data", order}, {"success", true}, {"topic", "shop/1/customer-order-placed"}}},
                            {"success", true}};
  ASSERT_TRUE(p.wait_payloads("subscribe-mqtt-message", 1)) << p.received() << p.program->output();
  EXPECT_EQ(p.payloads("mqtt-message"), Json::array({order_event}));
  EXPECT_EQ(p.payloads("subscribe-mqtt-message"), Json::array({order_event}));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& n : p.desktop.notifications())
      if (n["summary"] == "New order #7" && n["body"] == "2 x Pizza, table 4") return true;
    return false;
  })) << p.program->output();
  ASSERT_TRUE(wait_until([&] { return p.desktop.windows("New order #7").size() == 1; })) << p.program->output();
  auto popup = p.desktop.windows("New order #7")[0];
  EXPECT_TRUE(popup.above);
  EXPECT_EQ(popup.width, 450);
  EXPECT_EQ(popup.height, 450);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : p.desktop.https_requests())
      if (r["path"] == "/api/order/notification" && r["query"] == "id=7&ui=2") return true;
    return false;
  }));

  // A print job from the order server prints at its printer.
  const Json job = {{"printId", "mqtt-3001"},
                    {"printerType", "network"},
                    {"option", {{"host", "127.0.0.1"}, {"port", printer.port()}}},
                    {"data", receipt()},
                    {"refdata", {{"orderId", 7}}}};
  ASSERT_EQ(broker.publish("shop/1/print", dump_compact(job)), 0);
  ASSERT_TRUE(printer.wait_for_jobs(1)) << p.program->output();
  EXPECT_EQ(printer.jobs()[0], rendered(receipt()));
  ASSERT_TRUE(p.wait_payloads("systemlogs", 1)) << p.received();
  EXPECT_EQ(p.payloads("systemlogs")[0],
            printer_callback({{"orderId", 7}, {"success", "Print Success"}}, p.machine_id));
  ASSERT_TRUE(p.wait_payloads("subscribe-mqtt-message", 2));
  EXPECT_EQ(p.payloads("subscribe-mqtt-message")[1],
            (Json{{"data", {{"data", job}, {"success", true}, {"topic", "shop/1/print"}}}, {"success", true}}));
  EXPECT_EQ(p.payloads("mqtt-message").size(), 1u);
  EXPECT_TRUE(p.payloads("printContentResponse").empty());

  // The status: the order, the printed job with its printer, the connection.
  Json status = p.status();
  EXPECT_EQ(status["today"], (Json{{"failed", 0}, {"orders", 1}, {"printed", 1}})) << status;
  EXPECT_EQ(status["connection"]["state"], "connected") << status;
  EXPECT_EQ(status["connection"]["detail"], "Receiving orders and print jobs");
  EXPECT_TRUE(status["connection"]["lastMessageAt"].is_string()) << status;
  ASSERT_EQ(status["printers"].size(), 1u) << status;
  Json entry = status["printers"][0];
  EXPECT_EQ(entry["name"], printer.address_text());
  EXPECT_EQ(entry["kind"], "network");
  EXPECT_EQ(entry["lastResult"], "ok");
  EXPECT_EQ(entry["detail"], nullptr);
  EXPECT_EQ(status["app"],
            (Json{{"device", nullptr}, {"platform", "desktop"}, {"version", halvi::testing::app_version}}));
  EXPECT_TRUE(p.reports.requests().empty());

  // A message with a "__proto__" member reaches the page with that member as
  // a key, and the page's objects keep their prototype.
  ASSERT_EQ(broker.publish("shop/1/customer-order-placed", R"({"__proto__": {"polluted": true}, "orderId": 9})"), 0);
  ASSERT_TRUE(p.wait_payloads("subscribe-mqtt-message", 3)) << p.program->output();
  auto seen = p.driver->execute(R"(
    var events = window.__events.filter(function (e) { return e[0] === 'subscribe-mqtt-message'; });
    var m = events[2][1].data.data;
    return [Object.keys(m), Object.getPrototypeOf(m) === Object.prototype, m.polluted === undefined,
            JSON.stringify(m)];)");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, (Json{{"__proto__", "orderId"}, true, true, R"({"__proto__":{"polluted":true},"orderId":9})"}));
}

TEST(Roads, APageTextCutInsideASurrogatePairPrintsWithAReplacementCharacter) {
  REQUIRE_NAME_MAPPING();
  TcpPrinter printer;
  PosProgram p;
  ASSERT_TRUE(p.start()) << p.program->output();

  // The page cuts its text inside the pizza's surrogate pair.
  auto cut = p.driver->execute(R"(
    var text = 'Extra cheese \u{1F355}'.slice(0, 14);
    window.ipcRenderer.send('printContent', {printId: 'cut-1', printerType: 'network',
      option: {host: '127.0.0.1', port: arguments[0]}, data: [{type: 'text', value: text}, {type: 'cut'}],
      refdata: {note: text}});
    return [text.length, text.charCodeAt(13)];)",
                               {printer.port()});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, (Json{14, 0xD83C}));
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 1)) << p.received() << p.program->output();
  EXPECT_EQ(p.payloads("printContentResponse")[0], (Json{{"data", "Print Success"}, {"success", true}}));
  // The lone half is U+FFFD, which the renderer writes as "?".
  const std::string replaced = "Extra cheese \xEF\xBF\xBD";
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_EQ(printer.jobs()[0], rendered(Json::array({{{"type", "text"}, {"value", replaced}}, {{"type", "cut"}}})));
  EXPECT_NE(printer.jobs()[0].find("Extra cheese ?\n"), std::string::npos);
  EXPECT_EQ(p.payloads("systemlogs"),
            Json::array({printer_callback({{"note", replaced}, {"success", "Print Success"}}, p.machine_id)}));
  ASSERT_TRUE(p.logger.wait_for_requests(1));

  // A job nested deeper than the program reads is refused with the reason,
  // to the page and in the log.
  auto refused = p.driver->execute(R"(
    window.__warned = [];
    console.warn = function (a, b) { window.__warned.push([a, String(b)]); };
    var deep = [];
    for (var i = 0; i < 200; i++) deep = [deep];
    window.ipcRenderer.send('printContent', {printId: 'deep-1', printerType: 'network', refdata: deep});
    return 1;)");
  ASSERT_TRUE(refused) << refused.error();
  const std::string why =
      "the arguments of hv_send could not be read: the text nests deeper than 128 arrays and objects";
  ASSERT_TRUE(wait_until([&] { return p.driver->run("return window.__warned.length") == 1; }));
  EXPECT_EQ(p.driver->run("return window.__warned[0]"), (Json{"[Halvi] printContent:", why}));
  EXPECT_TRUE(wait_until([&] {
    return count_of(p.program->output(), "[warning] [halvi_desktop_lib::shell] ipc: " + why) == 1;
  })) << p.program->output();
  EXPECT_EQ(printer.connections(), 1u);
}

TEST(Roads, APrinterNameWithANewlineStaysOnItsLineInTheFileLog) {
  REQUIRE_NAME_MAPPING();
  PosProgram p;
  ASSERT_TRUE(p.start()) << p.program->output();
  // The name carries a whole line of its own after its newline.
  const std::string forged = "[2026-01-01 00:00:00.000] [warning] [halvi_desktop_lib::print] forged";
  p.send("printContent",
         {{"printId", "nl-1"}, {"printerType", "network"}, {"option", {{"host", "127.0.0.1\n" + forged}}}});
  ASSERT_TRUE(p.wait_payloads("printContentResponse", 1)) << p.received() << p.program->output();
  EXPECT_EQ(p.payloads("printContentResponse")[0]["success"], false);
  // The retry and the failure are logged, each on one line with the newline
  // written as \n.
  std::vector<std::string> naming;
  ASSERT_TRUE(wait_until([&] {
    naming.clear();
    std::istringstream log(Sandbox::read_file(p.desktop.log_file()));
    for (std::string line; std::getline(log, line);)
      if (line.find("forged") != std::string::npos) naming.push_back(line);
    return naming.size() >= 2;
  })) << Sandbox::read_file(p.desktop.log_file());
  for (const auto& line : naming) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_NE(line.find("127.0.0.1\\n" + forged), std::string::npos) << line;
  }
}
