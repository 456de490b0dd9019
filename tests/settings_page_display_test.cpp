// The settings page in the real program's settings window: filled from
// hv_settings_get, saved through hv_settings_set, the computer's printers
// from a private CUPS scheduler, a scan of an injected loopback network and
// test prints that arrive at loopback printers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "cups_server.hpp"
#include "desktop.hpp"
#include "halvi/build_config.hpp"
#include "sandbox.hpp"
#include "tcp_printer.hpp"
#include "url.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

const std::string settings_page = "halvi://localhost/settings.html";
const std::string refusal = "Custom address must start with https:// and be on halvi.example";

// The form and the lines the page fills.
Json page_state(WebDriver& driver) {
  return driver.run(R"(
    function $(id) { return document.getElementById(id); }
    var pos = [].filter.call(document.querySelectorAll('input[name="pos"]'), function (r) { return r.checked; })
      .map(function (r) { return r.value; });
    return {about: $('about').textContent, conn: $('conn').textContent, connClass: $('conn').className,
            mid: $('mid').textContent, logs: $('logs').textContent, pos: pos, custom: $('custom').value,
            autostart: $('autostart').checked, tray: $('tray').checked, popups: $('popups').checked};)");
}

Json toast(WebDriver& driver) {
  return driver.run(R"(
    var t = document.getElementById('toast');
    return t.hidden ? null : {text: t.textContent, isError: t.classList.contains('error'),
                              background: getComputedStyle(t).backgroundColor};)");
}

// The toast's text; empty while it is hidden.
std::string toast_text(WebDriver& driver) {
  Json t = toast(driver);
  return t.is_object() ? t.value("text", "") : std::string();
}

// Rows of a printer panel: name line, sub line, button; or the empty-state line.
Json rows(WebDriver& driver, const std::string& panel) {
  return driver.run(R"(return [].map.call(document.getElementById(arguments[0]).children, function (el) {
      if (el.className === 'empty') return {empty: el.textContent};
      var sub = el.querySelector('.sub'), badge = el.querySelector('.badge');
      return {name: el.querySelector('.name').textContent, sub: sub ? sub.textContent : null,
              badge: badge ? badge.textContent : null, button: el.querySelector('button').textContent};
    });)",
                    Json{panel});
}

bool unknown(WebDriver& driver, const std::string& command) {
  auto r = driver.execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__HALVI_IPC__.invoke(arguments[0], {}).then(function () { done(''); },"
      "  function (e) { done(String(e)); });",
      Json{command});
  return r && r->is_string() && r->get<std::string>().rfind("unknown command", 0) == 0;
}

#define REQUIRE_COMMANDS(driver, ...)                                                       \
  do {                                                                                      \
    for (const char* c : {__VA_ARGS__})                                                     \
      if (unknown(driver, c)) GTEST_SKIP() << "the program has no " << c << " command yet"; \
  } while (false)

std::string read_text(const std::filesystem::path& p) { return Sandbox::read_file(p); }

// The program with its settings window open and the driver on it.
struct SettingsWindow {
  SettingsWindow(DesktopOptions desktop_options, ProgramOptions options, const Json& settings)
      : desktop(desktop_options) {
    if (!settings.is_null()) desktop.write_settings(settings);
    program.emplace(desktop, options.automate().with_mapped_names());
  }
  // Opens the window from the menu and switches the driver to it.
  bool open() {
    if (!program->wait_ready()) return false;
    driver.emplace(*program);
    if (!driver->ok()) return false;
    if (!desktop.activate_action("menu", "settings").ok()) return false;
    // The window may come a moment before its page.
    return wait_until([&] {
      for (const auto& h : driver->window_handles())
        if (driver->switch_to(h).ok() && driver->url().value_or("") == settings_page) return true;
      return false;
    });
  }
  // Waits until the page has been filled from hv_settings_get.
  bool filled() {
    return wait_until(
        [&] { return page_state(*driver).value("about", "") == "Halvi desktop " + halvi::testing::app_version; });
  }
  Desktop desktop;
  std::optional<Program> program;
  std::optional<WebDriver> driver;
};

}  // namespace

TEST(SettingsPage, FilledFromTheProgramThenSaved) {
  REQUIRE_NAME_MAPPING();
  SettingsWindow w(DesktopOptions().with_https(), ProgramOptions(),
                   {{"pos", "production"},
                    {"customUrl", ""},
                    {"keepInTray", true},
                    {"autostart", false},
                    {"orderPopups", true},
                    {"zoom", 1.0},
                    {"trayHintShown", true}});
  ASSERT_TRUE(w.open()) << w.program->output();
  WebDriver& driver = *w.driver;
  REQUIRE_COMMANDS(driver, "hv_settings_get", "hv_settings_set");
  ASSERT_TRUE(w.filled()) << page_state(driver);
  std::string machine_id = read_text(w.desktop.data_dir() / "machine-id");
  EXPECT_EQ(page_state(driver), (Json{{"about", "Halvi desktop " + halvi::testing::app_version},
                                      {"conn", "Not connected"},
                                      {"connClass", "name bad"},
                                      {"mid", machine_id},
                                      {"logs", w.desktop.log_file().parent_path().string()},
                                      {"pos", {"production"}},
                                      {"custom", ""},
                                      {"autostart", false},
                                      {"tray", true},
                                      {"popups", true}}));
  // The hosts of the build settings, and the way to a computer's printer here.
  auto host_of = [](std::string_view address) { return url::parse(address).value().hostname(); };
  EXPECT_EQ(driver.run(R"(return [
      [].map.call(document.querySelectorAll('input[name="pos"] + .text .sub'), function (s) { return s.textContent; }),
      document.getElementById('custom').placeholder,
      document.querySelector('#refresh + .muted').textContent];)"),
            (Json{Json{host_of(build::default_pos_url) + " (default)", host_of(build::launch_url)},
                  "https://\u2026" + std::string(build::vendor_domain),
                  "Add a printer in your system's printer settings first, then pick it in the POS under "
                  "Settings \u2192 Printers, Connection \u201cDirect\u201d."}));
  // "Not connected" in the colour of the class bad.
  EXPECT_EQ(driver.run("return getComputedStyle(document.getElementById('conn')).color"), "rgb(179, 38, 30)");
  ASSERT_TRUE(wait_until(
      [&] { return Desktop::unique_colours(w.desktop.screenshot("settings-probe"), "600x400+340+200") > 10; }));
  auto shot = w.desktop.screenshot("settings");
  std::filesystem::copy_file(shot, std::filesystem::path(HALVI_BINARY_DIR) / "settings.png",
                             std::filesystem::copy_options::overwrite_existing);

  // Editing: a click into the address field chooses "Custom address".
  ASSERT_TRUE(driver.click("#custom").ok());
  EXPECT_EQ(page_state(driver)["pos"], Json{"custom"});
  const std::string custom = "https://pos.halvi.example:" + std::to_string(w.desktop.https_port()) + "/custom";
  ASSERT_TRUE(
      driver.execute("document.getElementById('custom').value = arguments[0]; return 1", {"  " + custom + "  "}).ok());
  ASSERT_TRUE(driver.click("#popups").ok());
  Json edited = page_state(driver);
  EXPECT_EQ(edited["popups"], false);
  // The 5-second refresh leaves the form alone: once the next refresh has
  // rewritten the connection line, the form is as it was edited.
  ASSERT_TRUE(driver
                  .execute("window.__connWrites = 0; new MutationObserver(function () { window.__connWrites++; })"
                           ".observe(document.getElementById('conn'), {childList: true, attributes: true}); return 1")
                  .ok());
  ASSERT_TRUE(wait_until([&] {
    Json writes = driver.run("return window.__connWrites");
    return writes.is_number() && writes.get<int>() >= 1;
  }));
  EXPECT_EQ(page_state(driver), edited);

  // The form is filled again once the save is answered; the machine id's
  // line is rewritten each time.
  ASSERT_TRUE(driver
                  .execute("window.__fills = 0; new MutationObserver(function () { window.__fills++; })"
                           ".observe(document.getElementById('mid'), {childList: true}); return 1")
                  .ok());
  ASSERT_TRUE(driver.click("#save").ok());
  ASSERT_TRUE(wait_until([&] { return toast(driver).is_object(); }));
  EXPECT_EQ(toast(driver), (Json{{"text", "Saved"}, {"isError", false}, {"background", "rgb(22, 19, 15)"}}));
  ASSERT_TRUE(wait_until([&] { return w.desktop.read_settings().value("pos", "") == "custom"; }));
  Json stored = w.desktop.read_settings();
  EXPECT_EQ(stored["customUrl"], custom);
  EXPECT_EQ(stored["orderPopups"], false);
  EXPECT_EQ(stored["autostart"], false);
  EXPECT_EQ(stored["keepInTray"], true);
  EXPECT_EQ(stored["trayHintShown"], true);
  // Filled again from the program: the trimmed address.
  EXPECT_TRUE(wait_until([&] { return driver.run("return window.__fills") >= 1; }));
  EXPECT_EQ(page_state(driver)["custom"], custom);

  // A custom address on another site is refused; nothing is stored and the
  // form keeps what was typed.
  ASSERT_TRUE(driver.execute("document.getElementById('custom').value = 'https://other.example.test/'; return 1").ok());
  ASSERT_TRUE(driver.click("#save").ok());
  ASSERT_TRUE(wait_until([&] { return toast_text(driver) == refusal; })) << toast(driver);
  EXPECT_EQ(toast(driver), (Json{{"text", refusal}, {"isError", true}, {"background", "rgb(179, 38, 30)"}}));
  EXPECT_EQ(w.desktop.read_settings(), stored);
  EXPECT_EQ(page_state(driver)["custom"], "https://other.example.test/");

  // No choice made: "beta".
  ASSERT_TRUE(driver
                  .execute("[].forEach.call(document.querySelectorAll('input[name=\"pos\"]'),"
                           " function (r) { r.checked = false; }); return 1")
                  .ok());
  ASSERT_TRUE(driver.click("#save").ok());
  EXPECT_TRUE(wait_until([&] { return w.desktop.read_settings().value("pos", "") == "beta"; }))
      << w.desktop.read_settings();
  EXPECT_TRUE(wait_until([&] { return toast_text(driver) == "Saved"; })) << toast(driver);

  // Copy puts the computer ID on the clipboard.
  ASSERT_TRUE(driver.click("#copy").ok());
  EXPECT_TRUE(wait_until([&] { return toast_text(driver) == "Copied"; })) << toast(driver);
}

TEST(SettingsPage, UnknownStoredChoiceAndTestPrintsToAnAddress) {
  REQUIRE_NAME_MAPPING();
  TcpPrinter printer;  // on 127.0.0.1, a port of its own
  SettingsWindow w(DesktopOptions().with_https(), ProgramOptions(), {{"pos", "nightly"}});
  ASSERT_TRUE(w.open()) << w.program->output();
  WebDriver& driver = *w.driver;
  REQUIRE_COMMANDS(driver, "hv_settings_get", "hv_test_print");
  ASSERT_TRUE(w.filled()) << page_state(driver);
  EXPECT_EQ(page_state(driver)["pos"], Json::array());

  // An empty or blank address: the error toast, and nothing is printed.
  for (std::string blank : {"", "   "}) {
    ASSERT_TRUE(driver.execute("document.getElementById('ip').value = arguments[0]; return 1", {blank}).ok());
    ASSERT_TRUE(driver.click("#testip").ok());
    ASSERT_TRUE(wait_until([&] { return toast(driver).is_object(); }));
    EXPECT_EQ(toast(driver),
              (Json{{"text", "Enter the printer IP address"}, {"isError", true}, {"background", "rgb(179, 38, 30)"}}));
  }
  EXPECT_EQ(printer.connections(), 0u);

  // An address with its port: the test page arrives.
  ASSERT_TRUE(
      driver
          .execute("document.getElementById('ip').value = arguments[0]; return 1", {" " + printer.address_text() + " "})
          .ok());
  ASSERT_TRUE(driver.click("#testip").ok());
  ASSERT_TRUE(printer.wait_for_jobs(1)) << w.program->output();
  EXPECT_NE(printer.jobs()[0].find("Printer : " + printer.address_text()), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return toast_text(driver) == "Test page sent"; })) << toast(driver);
  EXPECT_EQ(toast(driver)["isError"], false);

  // A port that is not a number: the command's refusal in the error toast.
  ASSERT_TRUE(driver.execute("document.getElementById('ip').value = '127.0.0.1:abc'; return 1").ok());
  ASSERT_TRUE(driver.click("#testip").ok());
  EXPECT_TRUE(wait_until([&] { return toast_text(driver) == "Port must be a number"; })) << toast(driver);
  EXPECT_EQ(toast(driver)["isError"], true);
}

TEST(SettingsPage, ComputerPrintersFromCupsWithTheDefaultBadge) {
  REQUIRE_NAME_MAPPING();
  if (!cups_available()) GTEST_SKIP() << "CUPS is not installed";
  TcpPrinter kitchen, bar;
  CupsServer cups;
  cups.add_raw_queue("Kitchen", kitchen.port());
  cups.add_raw_queue("Bar", bar.port());
  cups.set_default("Bar");
  SettingsWindow w(DesktopOptions().with_https(), ProgramOptions().env("CUPS_SERVER", cups.socket_path()), Json());
  ASSERT_TRUE(w.open()) << w.program->output();
  WebDriver& driver = *w.driver;
  REQUIRE_COMMANDS(driver, "hv_list_printers", "hv_test_print");
  Json expected =
      Json::array({Json{{"name", "Bar Default"}, {"sub", nullptr}, {"badge", "Default"}, {"button", "Test print"}},
                   Json{{"name", "Kitchen"}, {"sub", nullptr}, {"badge", nullptr}, {"button", "Test print"}}});
  // lpstat lists the destinations in its own order; compare as a set.
  auto sorted = [](Json list) {
    std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    return list;
  };
  ASSERT_TRUE(wait_until([&] { return sorted(rows(driver, "printers")) == expected; })) << rows(driver, "printers");
  // Each printer reaches the page with its fields in their declared order.
  auto keys = driver.execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__HALVI_IPC__.invoke('hv_list_printers', {}).then(function (list) {"
      "  done(list.map(function (p) { return Object.keys(p); })); }, function (e) { done(String(e)); });");
  ASSERT_TRUE(keys) << keys.error();
  const Json order = {"name", "displayName", "description", "status", "isDefault", "kind"};
  EXPECT_EQ(*keys, Json::array({order, order}));

  // The default printer's "Test print" goes through lp to its queue.
  Json list = rows(driver, "printers");
  int bar_row = list[0]["badge"] == "Default" ? 0 : 1;
  ASSERT_TRUE(driver.click("#printers .row:nth-child(" + std::to_string(bar_row + 1) + ") button").ok());
  ASSERT_TRUE(bar.wait_for_jobs(1, 60s)) << w.program->output();
  EXPECT_NE(bar.jobs()[0].find("Printer : Bar"), std::string::npos);
  EXPECT_EQ(kitchen.connections(), 0u);
  EXPECT_TRUE(wait_until([&] { return toast_text(driver) == "Test page sent"; })) << toast(driver);

  // Refresh lists again: a removed queue leaves, and an empty list says so.
  cups.remove_queue("Kitchen");
  cups.remove_queue("Bar");
  ASSERT_TRUE(driver.click("#refresh").ok());
  EXPECT_TRUE(wait_until([&] {
    return rows(driver, "printers") == Json::array({Json{{"empty", "No printers are installed on this computer."}}});
  })) << rows(driver, "printers");
}

TEST(SettingsPage, ScanFindsAPrinterOnTheInjectedLoopbackNetwork) {
  REQUIRE_NAME_MAPPING();
  // A loopback network of the test's own, so that it never meets another
  // test's printers on port 9100.
  const std::string net = own_loopback_network();
  const std::string address = net + "77";
  TcpPrinter printer(TcpPrinter::Mode::Record, address, 9100);
  // The probe program scans the /24 of host 1 of that network instead of
  // learning the computer's own.
  SettingsWindow w(DesktopOptions().with_https(),
                   ProgramOptions().with_probe().env("HALVI_PROBE_LOCAL_IPV4", net + "1"), Json());
  ASSERT_TRUE(w.open()) << w.program->output();
  WebDriver& driver = *w.driver;
  // Never scan unless the program has taken the injected address.
  ASSERT_EQ(invoke(driver, "probe_scan_address", Json::object()), (Json{{"resolved", net + "1"}}));
  REQUIRE_COMMANDS(driver, "hv_scan_network", "hv_test_print");
  EXPECT_EQ(rows(driver, "network"), Json::array({Json{{"empty", "Scan your network for printers on port 9100."}}}));
  // The button is disabled while the scan runs. A loopback scan can end
  // before a later look at the button, so a listener added after the page's
  // own records the state in the same click, right after the page's handler.
  const char* record_on_click = R"(var b = document.getElementById('scan');
      b.addEventListener('click', function () { window.__scanDisabledOnClick = b.disabled; });
      return true;)";
  ASSERT_EQ(driver.run(record_on_click), true);
  ASSERT_TRUE(driver.click("#scan").ok());
  EXPECT_EQ(driver.run("return window.__scanDisabledOnClick"), true);
  const Json ours = {{"name", address},
                     {"sub", "Port 9100 \u00b7 use this IP in the POS with Connection \u201cNetwork\u201d"},
                     {"badge", nullptr},
                     {"button", "Test print"}};
  int index = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        Json list = rows(driver, "network");
        for (std::size_t i = 0; i < list.size(); ++i)
          if (list[i] == ours) index = static_cast<int>(i);
        return index >= 0;
      },
      90s))
      << rows(driver, "network");
  EXPECT_EQ(driver.run("return document.getElementById('scan').disabled"), false);
  // Its "Test print" prints on that address, port 9100.
  std::size_t before = printer.jobs().size();
  ASSERT_TRUE(driver.click("#network .row:nth-child(" + std::to_string(index + 1) + ") button").ok());
  ASSERT_TRUE(printer.wait_for_jobs(before + 1)) << w.program->output();
  EXPECT_NE(printer.jobs().back().find("Printer : " + address + ":9100"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return toast_text(driver) == "Test page sent"; })) << toast(driver);
}
