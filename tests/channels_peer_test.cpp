/*
 * Drives the bridge's channel dispatch as a page's messages arrive, and checks what each channel
 * sends back to the page or does to the shell, printers and shared state. The Channels fixture
 * opens a main window on the POS origin and routes every send through bridge::dispatch_channel. It
 * reads back, per reply channel, the payloads emitted on that window. Network print tests use fake
 * TCP printers bound inside the test's own loopback network, and the fixture pins the local
 * address that printer scans start from to an address in that same network until the test ends.
 */
#include <gtest/gtest.h>

#include "bridge_channels.hpp"
#include "emitted.hpp"
#include "logging.hpp"
#include "ports.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// Each test has a window labelled main on the POS origin; sends default to it, so replies() reads
// the same window that made the call.
class Channels : public PrintFixture {
 protected:
  Channels() {
    pos = shell.add_window("main", "https://pos.halvi.example/orders");
    // A /24 of its own: no other test listens there while the scans run.
    print::set_local_address_source([own = asio::ip::make_address_v4(net + "23")] { return own; });
  }
  // Clears the pinned address source so it does not carry over into later tests in the process.
  ~Channels() override { print::set_local_address_source(nullptr); }

  // Runs the dispatch to completion and returns its status. A status error means the channel
  // refused the call itself; failures a channel reports to the page show up only in replies().
  Status send(const std::string& channel, Json arg, std::shared_ptr<FakeWebview> caller = nullptr) {
    if (!caller) caller = pos;
    return run_task(rt, bridge::dispatch_channel(app, caller, channel, std::move(arg)));
  }
  // Collects, in emission order, the payloads sent to the main window on one reply channel; other
  // windows passed as caller are never read here.
  std::vector<Json> replies(const std::string& channel) { return payloads_on(*pos, channel); }

  // Address prefix of the test's own loopback network; appending a last octet, as in net + "7",
  // gives a host inside it.
  const std::string net = own_loopback_network();
  std::shared_ptr<FakeWebview> pos;
};

// Builds a printContent argument for one network job aimed at the fake printer's address and port;
// the single text line carries the id, so the printed bytes show which job arrived.
Json job_for(const TcpPrinter& printer, const std::string& id) {
  return Json{{"printId", id},
              {"printerType", "network"},
              {"option", {{"host", printer.address()}, {"port", printer.port()}}},
              {"data", Json::array({{{"type", "text"}, {"value", "Order " + id}}})}};
}

}  // namespace

TEST_F(Channels, UntrustedCallersAreRefusedForEveryChannel) {
  auto start = shell.add_window("start", "halvi://localhost/index.html");
  auto other = shell.add_window("popup-1", "https://evilhalvi.example/");
  auto gone = shell.add_window("popup-2", "https://pos.halvi.example/");
  gone->fail_url(true);
  for (const char* channel : {"machineuid", "printContent", "no-such-channel"}) {
    EXPECT_EQ(send(channel, nullptr, start).error(), "not allowed") << channel;
    EXPECT_EQ(send(channel, nullptr, other).error(), "not allowed") << channel;
    EXPECT_EQ(send(channel, nullptr, gone).error(), "window is gone") << channel;
  }
  // A refused call evaluates nothing in the calling window, so no reply reaches it.
  EXPECT_TRUE(start->evals().empty());
  EXPECT_TRUE(other->evals().empty());
}

// Channel names are matched exactly: MachineUid differs only in case, yet it is ignored with a
// debug log line and an ok status.
TEST_F(Channels, MachineIdAndUnknownChannels) {
  ASSERT_TRUE(send("machineuid", nullptr).ok());
  EXPECT_EQ(replies("machineuid-reply"), std::vector<Json>{Json(std::string(64, 'a'))});
  // The level is raised only around the call so the debug line is written, then set back to info
  // for later tests.
  logging::set_level(spdlog::level::debug);
  ASSERT_TRUE(send("MachineUid", nullptr).ok());
  logging::set_level(spdlog::level::info);
  EXPECT_EQ(logs.count("halvi_desktop_lib::bridge", spdlog::level::debug, "bridge: ignored channel MachineUid"), 1u);
  // Only the machineuid reply was emitted; the ignored channel sent nothing to the page.
  EXPECT_EQ(emissions(*pos).size(), 1u);
}

TEST_F(Channels, PrintContentPrintsOnceAndReplies) {
  TcpPrinter printer;
  ASSERT_TRUE(send("printContent", job_for(printer, "42")).ok());
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_NE(printer.jobs()[0].find("Order 42"), std::string::npos);
  // The id is trimmed before the duplicate check, so " 42 " matches the earlier 42. It is answered
  // "Already printed" and opens no second connection to the printer.
  ASSERT_TRUE(send("printContent", job_for(printer, " 42 ")).ok());
  auto r = replies("printContentResponse");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Json{{"success", true}, {"data", "Print Success"}}));
  EXPECT_EQ(r[1], (Json{{"success", true}, {"data", "Already printed"}}));
  EXPECT_TRUE(printer.wait_for_connections(1));
  EXPECT_EQ(printer.connections(), 1u);

  // A null job still gives an ok status. The parse error is reported on printContentResponse with
  // success false and an error text that starts with the parse message.
  ASSERT_TRUE(send("printContent", nullptr).ok());
  auto bad = replies("printContentResponse").back();
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("bad print job: invalid type: null", 0), 0u) << bad;
}

// A blank topic, a number, a bare string, null and an empty object all fail the call itself with
// "topic missing".
TEST_F(Channels, SubscribeRules) {
  for (Json arg : {Json{{"topic", "   "}}, Json{{"topic", 5}}, Json("shop/1"), Json(nullptr), Json::object()})
    EXPECT_EQ(send("subscribeMqtt", arg).error(), "topic missing") << arg;
  // The mqtt-subscribe name is accepted too, and the padded topic passes the check; with no broker
  // connection the reply reports not connected.
  ASSERT_TRUE(send("mqtt-subscribe", Json{{"topic", " shop/1 "}}).ok());
  EXPECT_EQ(replies("mqtt-subscribe-reply"),
            std::vector<Json>{(Json{{"success", false}, {"data", "failed to subscribe"}, {"error", "not connected"}})});
}

// Bad connection details fail the call itself, with the parse message behind the "bad MQTT
// details" prefix, and emit nothing to the page.
TEST_F(Channels, ConnectWithBadDetailsRejects) {
  auto st = send("connect-mqtt", Json{{"host", "127.0.0.1"}});
  EXPECT_EQ(st.error(), "bad MQTT details: missing field `settings`");
  EXPECT_EQ(send("connect-mqtt", nullptr).error(), "bad MQTT details: invalid type: null, expected struct Details");
  EXPECT_TRUE(emissions(*pos).empty());
}

TEST_F(Channels, NetworkTestPrints) {
  // With an empty printer list the test print fails at once, and the same failure goes to both
  // printPrinterInfoNetworkReply and printContentResponse.
  ASSERT_TRUE(send("printPrinterInfoNetwork", nullptr).ok());
  Json none = {{"success", false}, {"error", "No network printers found yet. Scan first."}};
  EXPECT_EQ(replies("printPrinterInfoNetworkReply"), std::vector<Json>{none});
  EXPECT_EQ(replies("printContentResponse"), std::vector<Json>{none});

  // Two addresses of the test's own loopback network: the first answers,
  // the second refuses port 9100.
  TcpPrinter printer(TcpPrinter::Mode::Record, net + "7", 9100);
  *app->state->print.network_printers.lock() = {net + "7", net + "8"};
  // The .7 printer receives a test page naming its own address. The reply still reports failure
  // because .8 refuses, and its error text leaves out the address that succeeded.
  ASSERT_TRUE(send("printPrinterInfoNetwork", nullptr).ok());
  ASSERT_TRUE(printer.wait_for_jobs(1));
  EXPECT_NE(printer.jobs()[0].find("Printer IP : " + net + "7"), std::string::npos);
  auto reply = replies("printPrinterInfoNetworkReply").back();
  EXPECT_EQ(reply["success"], false);
  std::string error = reply["error"].get<std::string>();
  EXPECT_EQ(error.find(net + "7"), std::string::npos) << error;
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(replies("printContentResponse").back(), reply);
}

TEST_F(Channels, ScanReplacesTheNetworkPrinterList) {
  *app->state->print.network_printers.lock() = {"10.0.0.1"};
  ASSERT_TRUE(send("getNetworkPrinter", nullptr).ok());
  EXPECT_TRUE(app->state->print.network_printers.copy().empty());
  EXPECT_EQ(replies("getNetworkPrinterResponse"), std::vector<Json>{Json::array()});
}

// open-devtools toggles: the first call opens the tools, the second closes them, and each call
// answers success with data true.
TEST_F(Channels, DevtoolsUpdateAndClose) {
  ASSERT_TRUE(send("open-devtools", nullptr).ok());
  EXPECT_EQ(pos->calls().back(), "devtools open");
  ASSERT_TRUE(send("open-devtools", nullptr).ok());
  EXPECT_EQ(pos->calls().back(), "devtools close");
  Json yes = {{"success", true}, {"data", true}};
  EXPECT_EQ(replies("open-devtools-reply"), (std::vector<Json>{yes, yes}));

  // update-system shows one info dialog that names the installed version, then answers success.
  ASSERT_TRUE(send("update-system", nullptr).ok());
  ASSERT_EQ(shell.dialogs().size(), 1u);
  EXPECT_EQ(shell.dialogs()[0].level, shell::DialogLevel::Info);
  EXPECT_EQ(shell.dialogs()[0].title, "Updates");
  EXPECT_EQ(shell.dialogs()[0].text,
            "Halvi " + halvi::testing::app_version +
                " is installed.\n\nAutomatic updates are not set up for this build yet. New versions are "
                "installed from the Halvi installer.");
  EXPECT_EQ(replies("update-system-reply"), std::vector<Json>{yes});

  // close-window exits the app with code 0 after answering success; no exit is recorded before the
  // call.
  EXPECT_TRUE(shell.exits().empty());
  ASSERT_TRUE(send("close-window", nullptr).ok());
  EXPECT_EQ(replies("close-window-reply"), std::vector<Json>{yes});
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

// Pointing CUPS_SERVER at a socket file that does not exist in the sandbox makes the printer query
// fail. The reply is then an empty list rather than an error.
TEST_F(Channels, PrinterListWithoutAScheduler) {
  ::setenv("CUPS_SERVER", (sandbox.root() / "no-cups.sock").c_str(), 1);
  ASSERT_TRUE(send("getPrinterList", nullptr).ok());
  ::unsetenv("CUPS_SERVER");
  EXPECT_EQ(replies("getPrinterListResponse"), std::vector<Json>{Json::array()});
}
