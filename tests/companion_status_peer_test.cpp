/*
 * Checks the status document companion::status builds for the POS page: the app block, connection
 * state, today's counters, the feature switches, and a printer list merged from listed queues and
 * recorded print results. The StatusDoc fixture opens a main window on the POS origin and points
 * CUPS_SERVER at a socket path that does not exist. No system printers are then listed, and
 * recorded results alone decide the printer entries. EnvGuard sets or unsets one environment
 * variable for a scope. The last test runs a CUPS scheduler with two raw queues and skips when
 * CUPS is absent.
 */
#include <gtest/gtest.h>

#include "companion.hpp"
#include "cups_server.hpp"
#include "print_fixture.hpp"
#include "tcp_printer.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono;

namespace {

// A value sets the variable and std::nullopt unsets it. The earlier value, or its absence, is
// restored when the guard is destroyed.
struct EnvGuard {
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> saved_;
};

class StatusDoc : public PrintFixture {
 protected:
  // PrintFixture's sandbox is built before this member, so its root can name the missing socket in
  // the initializer list.
  StatusDoc() : no_cups("CUPS_SERVER", (sandbox.root() / "no-cups.sock").string()) {
    pos = shell.add_window("main", "https://pos.halvi.example/companion");
  }
  Json status() {
    // A refused or failed status is reported as a test failure and gives a null Json, so the
    // checks that follow fail rather than read a document.
    auto r = run_task(rt, companion::status(app, pos));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : Json();
  }
  // Stores one result under its map key with a fixed timestamp; the PrinterResult fields go in as
  // name, error, kind, time and ok.
  void record(const std::string& key, std::string name, std::string kind, bool ok, std::string error = "") {
    (*app->state->companion.results.lock())[key] = PrinterResult{std::move(name), std::move(error), std::move(kind),
                                                                 clock::SystemTime(seconds(1'700'000'000)), ok};
  }
  EnvGuard no_cups;
  std::shared_ptr<FakeWebview> pos;
};

}  // namespace

TEST_F(StatusDoc, FreshStart) {
  // COMPUTERNAME is removed, so device comes out null.
  EnvGuard computer("COMPUTERNAME", std::nullopt);
  {
    auto s = app->state->settings.lock();
    s->autostart = false;
    s->keepInTray = false;
    s->orderPopups = false;
  }
  Json doc = status();
  EXPECT_EQ(doc["app"], (Json{{"platform", "desktop"}, {"version", halvi::testing::app_version}, {"device", nullptr}}));
  EXPECT_EQ(doc["connection"],
            (Json{{"state", "stopped"}, {"detail", "Starts when you sign in to the POS"}, {"lastMessageAt", nullptr}}));
  EXPECT_EQ(doc["today"], (Json{{"orders", 0}, {"printed", 0}, {"failed", 0}}));
  EXPECT_EQ(doc["printers"], Json::array());
  ASSERT_EQ(doc["features"].size(), 3u);
  const char* ids[] = {"autostart", "keep-in-tray", "order-popups"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc["features"][i]["id"], ids[i]);
    EXPECT_EQ(doc["features"][i]["state"], "off");
    EXPECT_EQ(doc["features"][i]["actionLabel"], "Turn on");
  }
  EXPECT_EQ(doc["features"][1]["label"], "Keep printing when the window is closed");
  // The compact text starts with the app object, and inside it device sorts before platform, so
  // the match is at offset 1, just after the opening brace.
  EXPECT_EQ(dump_compact(doc).find("\"app\":{\"device\":null,\"platform\":\"desktop\""), 1u);
}

TEST_F(StatusDoc, UntrustedCallersAreRefused) {
  for (const char* address :
       {"halvi://localhost/index.html", "https://evilhalvi.example/", "http://pos.halvi.example/"}) {
    pos->set_url(address);
    auto r = run_task(rt, companion::status(app, pos));
    EXPECT_EQ(r.error(), "not allowed") << address;
  }
}

TEST_F(StatusDoc, DeviceName) {
  struct {
    std::optional<std::string> value;
    Json expected;
  } cases[] = {{"   ", nullptr}, {"", nullptr}, {" Till 2 ", " Till 2 "}, {"KITCHEN", "KITCHEN"}, {"\xff", nullptr}};
  for (auto& c : cases) {
    EnvGuard computer("COMPUTERNAME", c.value);
    EXPECT_EQ(status()["app"]["device"], c.expected) << *c.value;
  }
}

TEST_F(StatusDoc, RecordedResultsAfterListedPrintersSortedByName) {
  record("net:10.0.0.9:9100", "10.0.0.9:9100", "network", false, "Connection refused");
  record("net:10.0.0.2:9100", "10.0.0.2:9100", "network", true);
  record("sys:old queue", "Old Queue", "system", true);
  Json doc = status();
  ASSERT_EQ(doc["printers"].size(), 3u);
  EXPECT_EQ(doc["printers"][0]["name"], "10.0.0.2:9100");
  // lastResult is ok or failed from the stored flag, and detail carries the error text only for
  // the failure.
  EXPECT_EQ(doc["printers"][0]["lastResult"], "ok");
  EXPECT_EQ(doc["printers"][0]["detail"], nullptr);
  EXPECT_EQ(doc["printers"][0]["isDefault"], false);
  EXPECT_EQ(doc["printers"][0]["kind"], "network");
  EXPECT_EQ(doc["printers"][1]["name"], "10.0.0.9:9100");
  EXPECT_EQ(doc["printers"][1]["lastResult"], "failed");
  EXPECT_EQ(doc["printers"][1]["detail"], "Connection refused");
  EXPECT_EQ(doc["printers"][2]["name"], "Old Queue");
  EXPECT_EQ(doc["printers"][2]["kind"], "system");
  EXPECT_EQ(status()["printers"], doc["printers"]);  // reading changes nothing
}

TEST_F(StatusDoc, CountsAndLastMessage) {
  {
    // The counters are set while the lock is held, and the document reports exactly these values.
    auto stats = companion::lock_today_stats(app->state->companion);
    stats->orders = 3;
    stats->printed = 2;
    stats->failed = 1;
  }
  *app->state->companion.last_message_at.lock() = clock::SystemTime(seconds(1'700'000'000));
  Json doc = status();
  EXPECT_EQ(doc["today"], (Json{{"orders", 3}, {"printed", 2}, {"failed", 1}}));
  // lastMessageAt is the stored time in local RFC 3339 form.
  EXPECT_EQ(doc["connection"]["lastMessageAt"], companion::rfc3339_local(clock::SystemTime(seconds(1'700'000'000))));
}

TEST(StatusEntry, PrinterEntry) {
  // A printer with no recorded result gets null lastResult, lastAt and detail.
  EXPECT_EQ(companion::printer_entry("Kitchen", "system", true, std::nullopt), (Json{{"name", "Kitchen"},
                                                                                     {"kind", "system"},
                                                                                     {"isDefault", true},
                                                                                     {"lastResult", nullptr},
                                                                                     {"lastAt", nullptr},
                                                                                     {"detail", nullptr}}));
}

TEST(StatusCups, ListedPrinterGetsItsResultWhateverTheCase) {
  if (!cups_available()) GTEST_SKIP() << "CUPS is not installed";
  Sandbox sandbox;
  CupsServer cups;
  RefusingPort kitchen_port, bar_port;
  // Kitchen and Bar are raw queues, with Bar as the default.
  cups.add_raw_queue("Kitchen", kitchen_port.port());
  cups.add_raw_queue("Bar", bar_port.port());
  cups.set_default("Bar");
  FakeShell shell;
  Runtime rt(2);
  auto app = make_app(shell, sandbox.folders());
  app->runtime = &rt;
  auto pos = shell.add_window("main", "https://pos.halvi.example/");
  (*app->state->companion.results.lock())["sys:kitchen"] =
      PrinterResult{"kitchen", "", "system", clock::system_now(), true};
  // The result was recorded under a lowercase key and name, yet it attaches to the listed Kitchen
  // queue instead of adding a third entry, so the match ignores case.
  auto doc = run_task(rt, companion::status(app, pos)).value();
  ASSERT_EQ(doc["printers"].size(), 2u) << doc;
  std::map<std::string, Json> by_name;
  for (auto& p : doc["printers"]) by_name[p["name"].get<std::string>()] = p;
  EXPECT_EQ(by_name["Kitchen"]["lastResult"], "ok");
  EXPECT_EQ(by_name["Kitchen"]["isDefault"], false);
  EXPECT_EQ(by_name["Bar"]["isDefault"], true);
  // Bar has no recorded result, so its lastResult stays null.
  EXPECT_EQ(by_name["Bar"]["lastResult"], nullptr);
}
