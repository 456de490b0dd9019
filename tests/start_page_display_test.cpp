// The start page in the real program: it opens the POS once its server
// answers (whatever the status), shows the offline state with its buttons
// and tries again every 5 s, and replaces itself in the window's history.
// The POS address is a custom one on the vendor's test host, whose name the
// program's private mount namespace maps to 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop.hpp"
#include "tcp_gate.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

const std::string start_page = "halvi://localhost/index.html";
const std::string offline_text = "No internet connection. Halvi will open as soon as you are back online.";
const std::string opening_text = "Opening your POS\u2026";

// What the start page shows: the status line and which parts are visible.
Json start_state(WebDriver& driver) {
  auto r = driver.execute(R"(
    function shown(id) {
      var el = document.getElementById(id);
      return !!el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0;
    }
    var s = document.getElementById('status');
    return {status: s ? s.textContent : null, spinner: shown('spinner'), actions: shown('actions'),
            retry: shown('retry') ? document.getElementById('retry').textContent : null,
            settings: shown('settings') ? document.getElementById('settings').textContent : null};)");
  return r ? *r : Json{{"driver", r.error()}};
}

Json offline_state() {
  return {{"status", offline_text},
          {"spinner", false},
          {"actions", true},
          {"retry", "Try again"},
          {"settings", "Settings"}};
}

// Skips the test when the program has no hv_start_url yet (asked from the
// start page, which is allowed to call it).
#define REQUIRE_START_URL(driver)                                                                    \
  do {                                                                                               \
    auto r = (driver).execute_async(                                                                 \
        "var done = arguments[0]; if (location.href !== 'halvi://localhost/index.html') done('ok');" \
        "else window.__HALVI_IPC__.invoke('hv_start_url', {}).then(function () { done('ok'); },"     \
        "  function (e) { done(String(e)); });");                                                    \
    if (r && r->is_string() && r->get<std::string>().rfind("unknown command", 0) == 0)               \
      GTEST_SKIP() << "the program has no hv_start_url command yet";                                 \
  } while (false)

// Starts of the connection bursts the gate saw: accepts closer than 1 s to
// the one before belong to the same attempt.
std::vector<std::chrono::steady_clock::time_point> attempts(TcpGate& gate) {
  std::vector<std::chrono::steady_clock::time_point> out;
  auto all = gate.accepted();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i == 0 || all[i] - all[i - 1] > 1s) out.push_back(all[i]);
  return out;
}

void keep_screenshot(Desktop& desktop, const std::string& name) {
  auto shot = desktop.screenshot(name);
  std::filesystem::copy_file(shot, std::filesystem::path(HALVI_BINARY_DIR) / (name + ".png"),
                             std::filesystem::copy_options::overwrite_existing);
}

bool served(const Desktop& desktop, const std::string& path, const std::string& query) {
  auto requests = desktop.https_requests();
  return std::any_of(requests.begin(), requests.end(), [&](const Json& r) {
    return r.value("method", "") == "GET" && r.value("path", "") == path && r.value("query", "") == query;
  });
}

}  // namespace

TEST(StartPage, OpensThePosWhenItsServerAnswersEvenWith404) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  // Nothing is served: every request is answered with 404.
  const std::string pos = desktop.https_url("pos.halvi.example", "/launch?table=4&seat=2");
  desktop.write_settings({{"pos", "custom"}, {"customUrl", pos}});
  Program program(desktop, ProgramOptions().automate().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  REQUIRE_START_URL(driver);
  ASSERT_TRUE(wait_until([&] { return driver.url().value_or("") == pos; }, 60s)) << driver.url().value_or("") << "\n"
                                                                                 << start_state(driver) << "\n"
                                                                                 << program.output();
  // The window opened the whole address; the probe before it went to the
  // root of the launch address, without the query. (The server logs a
  // request a moment after the window has its address.)
  ASSERT_TRUE(wait_until([&] { return served(desktop, "/launch", "table=4&seat=2"); }));
  auto requests = desktop.https_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].value("path", ""), "/");
  EXPECT_EQ(requests[0].value("query", ""), "");
  // The start page replaced itself: there is no way back to it.
  EXPECT_EQ(driver.execute("return history.length").value_or(Json()), 1);
  ASSERT_TRUE(driver.execute("history.back(); return 1").ok());
  ASSERT_TRUE(desktop.activate_action("menu", "-").ok());
  EXPECT_FALSE(wait_until([&] { return driver.url().value_or("") != pos; }, 3s)) << driver.url().value_or("");
}

TEST(StartPage, OfflineRetriesEveryFiveSecondsUntilThePosAnswers) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  desktop.serve("shop/index.html", "<!doctype html><title>Shop</title><p>POS</p>");
  TcpGate gate;  // the POS server: down at first
  const std::string pos = "https://pos.halvi.example:" + std::to_string(gate.port()) + "/shop/index.html?table=9";
  desktop.write_settings({{"pos", "custom"}, {"customUrl", pos}});
  Program program(desktop, ProgramOptions().automate().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  REQUIRE_START_URL(driver);

  // The offline state: the message and both buttons, no spinner.
  ASSERT_TRUE(wait_until([&] { return start_state(driver) == offline_state(); }, 60s)) << start_state(driver);
  EXPECT_EQ(driver.url().value_or(""), start_page);
  ASSERT_TRUE(wait_until(
      [&] { return Desktop::unique_colours(desktop.screenshot("start-offline-probe"), "400x200+440+420") > 10; }));
  keep_screenshot(desktop, "start-offline");

  // It tries again on its own, about 5 s after each failure.
  ASSERT_TRUE(wait_until([&] { return attempts(gate).size() >= 3; }, 60s)) << attempts(gate).size();
  auto seen = attempts(gate);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]);
    EXPECT_GE(gap.count(), 4000) << "attempt " << i;
    EXPECT_LE(gap.count(), 30000) << "attempt " << i;
  }
  EXPECT_TRUE(wait_until([&] { return start_state(driver) == offline_state(); })) << start_state(driver);

  // The server comes up: the next attempt opens the whole address.
  gate.forward_to(static_cast<std::uint16_t>(desktop.https_port()));
  ASSERT_TRUE(wait_until([&] { return driver.url().value_or("") == pos; }, 60s)) << start_state(driver);
  EXPECT_TRUE(wait_until([&] { return served(desktop, "/shop/index.html", ""); }));  // the probe
  EXPECT_TRUE(wait_until([&] { return served(desktop, "/shop/index.html", "table=9"); }));
  EXPECT_EQ(driver.execute("return document.title").value_or(Json()), "Shop");
  EXPECT_EQ(driver.execute("return history.length").value_or(Json()), 1);
  // Back does not return to the start page.
  ASSERT_TRUE(driver.execute("history.back(); return 1").ok());
  EXPECT_FALSE(wait_until([&] { return driver.url().value_or("") != pos; }, 3s)) << driver.url().value_or("");
}

TEST(StartPage, TryAgainOnlineAndSettingsWhileOffline) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  TcpGate gate;
  const std::string pos = "https://pos.halvi.example:" + std::to_string(gate.port()) + "/";
  desktop.write_settings({{"pos", "custom"}, {"customUrl", pos}});
  Program program(desktop, ProgramOptions().automate().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  REQUIRE_START_URL(driver);
  ASSERT_TRUE(wait_until([&] { return start_state(driver) == offline_state(); }, 60s)) << start_state(driver);

  // The server now hangs: "Try again" starts an attempt that shows the spinner.
  gate.hold_all();
  std::size_t before = gate.accepted().size();
  ASSERT_TRUE(driver.click("#retry").ok());
  ASSERT_TRUE(wait_until([&] { return gate.accepted().size() > before; }));
  Json opening = {
      {"status", opening_text}, {"spinner", true}, {"actions", false}, {"retry", nullptr}, {"settings", nullptr}};
  EXPECT_TRUE(wait_until([&] { return start_state(driver) == opening; })) << start_state(driver);
  ASSERT_TRUE(wait_until(
      [&] { return Desktop::unique_colours(desktop.screenshot("start-opening-probe"), "400x200+440+300") > 10; }));
  keep_screenshot(desktop, "start-opening");

  // Down again: the held attempt fails and the page is offline again.
  gate.close_all();
  ASSERT_TRUE(wait_until([&] { return start_state(driver) == offline_state(); }, 60s)) << start_state(driver);

  // The window's "online" event starts an attempt.
  gate.hold_all();
  before = gate.accepted().size();
  ASSERT_TRUE(driver.execute("window.dispatchEvent(new Event('online')); return 1").ok());
  ASSERT_TRUE(wait_until([&] { return gate.accepted().size() > before; }));
  EXPECT_TRUE(wait_until([&] { return start_state(driver) == opening; })) << start_state(driver);
  gate.close_all();
  ASSERT_TRUE(wait_until([&] { return start_state(driver) == offline_state(); }, 60s)) << start_state(driver);

  // "Settings" opens the settings window and leaves the page and its retries alone.
  ASSERT_TRUE(driver.click("#settings").ok());
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi settings").size() == 1; })) << "no settings window\n"
                                                                                         << program.output();
  EXPECT_EQ(driver.url().value_or(""), start_page);
  EXPECT_EQ(start_state(driver), offline_state());
  before = attempts(gate).size();
  EXPECT_TRUE(wait_until([&] { return attempts(gate).size() > before; }, 30s));
  EXPECT_EQ(driver.url().value_or(""), start_page);
}
