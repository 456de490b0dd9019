// The bridge script in the real program: the page API on a trusted POS page
// (https on the vendor's test host, with an explicit port), replies and
// events from the native side, and no API on the local pages, in frames or
// on pages of other sites.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "desktop.hpp"
#include "sandbox.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// A POS page that notes what existed before its own first script ran and
// listens for "deviceOnline" the way the POS does.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__atStart = {
    bridge: window.__hvBridge, ipc: typeof window.ipcRenderer, require: typeof window.require,
    native: typeof window.halviNative, emit: typeof window.__hvEmit
  };
  window.__events = [];
  window.__warnings = [];
  window.__errors = [];
  var warn = console.warn, error = console.error;
  console.warn = function (a, b) { window.__warnings.push([a, String(b && b.message !== undefined ? b.message : b)]); };
  console.error = function (a, b) { window.__errors.push([a, String(b && b.message !== undefined ? b.message : b)]); };
  require('electron').ipcRenderer.on('deviceOnline', function (e, id) { window.__events.push(['deviceOnline', e, id]); });
</script>
<body><iframe id="same" src="frame.html"></iframe></body>)";

bool unknown(const Json& answer) {
  return answer.contains("rejected") && answer["rejected"].get<std::string>().rfind("unknown command", 0) == 0;
}

// The program on a trusted POS page in its main window.
struct PosPage : PosWindow {
  explicit PosPage(ProgramOptions options = {})
      : PosWindow(
            {{"pos.html", pos_page}, {"next.html", pos_page}, {"frame.html", "<!doctype html><title>frame</title>"}},
            std::move(options)) {}
};

}  // namespace

TEST(Bridge, TheTrustedPosPageGetsThePageApiBeforeItsOwnScripts) {
  REQUIRE_NAME_MAPPING();
  PosPage p;
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;

  EXPECT_EQ(
      driver.run("return window.__atStart"),
      (Json{{"bridge", true}, {"ipc", "object"}, {"require", "function"}, {"native", "object"}, {"emit", "function"}}));
  // The same ipcRenderer everywhere; "electron" is the one module object.
  EXPECT_EQ(driver.run(R"(
    var m = require('electron');
    return [m === require('electron'), m.ipcRenderer === window.ipcRenderer, Object.keys(m),
            Object.keys(m.shell), typeof m.shell.openExternal];)"),
            (Json{true, true, {"ipcRenderer", "shell"}, {"openExternal"}, "function"}));
  EXPECT_EQ(driver.run("try { require('fs'); return 'loaded'; } catch (e) { return e.message; }"),
            "Cannot find module 'fs'");

  // halviNative: frozen, its members in order.
  EXPECT_EQ(driver.run(R"(
    var n = window.halviNative;
    return [Object.isFrozen(n), Object.keys(n), n.platform, n.shell, n.version];)"),
            (Json{true,
                  {"platform", "shell", "version", "openSettings", "openPrinters", "openStatus", "openSetup",
                   "getStatus", "activate", "closeWindow"},
                  "desktop",
                  "webkitgtk",
                  halvi::testing::app_version}));
  // Neither halviNative's members nor __hvEmit can be changed by the page.
  EXPECT_EQ(driver.run(R"(
    'use strict';
    var out = [];
    function attempt(f) { try { f(); out.push('changed'); } catch (e) { out.push(e.name); } }
    var emit = window.__hvEmit;
    attempt(function () { window.halviNative.version = '0'; });
    attempt(function () { window.halviNative.extra = 1; });
    attempt(function () { delete window.halviNative.openSettings; });
    attempt(function () { window.__hvEmit = function () {}; });
    attempt(function () { delete window.__hvEmit; });
    attempt(function () { Object.defineProperty(window, '__hvEmit', {value: 1}); });
    var d = Object.getOwnPropertyDescriptor(window, '__hvEmit');
    out.push(window.__hvEmit === emit, d.writable, d.enumerable, d.configurable, Object.keys(window).indexOf('__hvEmit'),
             window.halviNative.version);
    return out;)"),
            (Json{"TypeError", "TypeError", "TypeError", "TypeError", "TypeError", "TypeError", true, false, false,
                  false, -1, halvi::testing::app_version}));
  // Sloppy page code is ignored silently.
  EXPECT_EQ(driver.run("window.__hvEmit = null; window.halviNative.version = '0'; "
                       "return [typeof window.__hvEmit, window.halviNative.version]"),
            (Json{"function", halvi::testing::app_version}));

  // A frame of the page, even of the same site, gets nothing.
  EXPECT_EQ(driver.run(R"(
    var w = document.getElementById('same').contentWindow;
    return [w.location.host === location.host, typeof w.ipcRenderer, typeof w.__hvBridge, typeof w.halviNative,
            typeof w.__hvEmit, typeof w.require];)"),
            (Json{true, "undefined", "undefined", "undefined", "undefined", "undefined"}));
}

TEST(Bridge, ListenersInTheRealEngine) {
  REQUIRE_NAME_MAPPING();
  PosPage p;
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  EXPECT_EQ(driver.run(R"(
    var r = window.ipcRenderer, seen = [];
    function later() { seen.push('later'); }
    function twice() { seen.push('twice'); }
    r.once('a', function (e, p) { seen.push('once:' + p + ':' + JSON.stringify(e)); });
    r.on('a', function () { seen.push('first'); r.removeListener('a', later); r.on('a', function () { seen.push('added'); }); });
    r.on('a', later).on('a', twice).addListener('a', twice);
    r.on('a', function () { throw new Error('boom'); });
    r.on('a', function () { seen.push('after'); });
    window.__hvEmit('a', 1);
    seen.push('|');
    r.removeListener('a', twice);
    window.__hvEmit('a', 2);
    seen.push('|');
    r.removeAllListeners('');
    window.__hvEmit('a', 3);
    window.__hvEmit('A', 3);
    return [seen, window.__errors];)"),
            (Json{{"once:1:{\"sender\":null}", "first", "later", "twice", "twice", "after", "|", "first", "after",
                   "added", "|"},
                  Json::array({Json::array({"[Halvi] listener for a", "boom"}),
                               Json::array({"[Halvi] listener for a", "boom"})})}));
}

TEST(Bridge, EventsFromTheProgramReachTheListenersOfEachNewDocument) {
  REQUIRE_NAME_MAPPING();
  PosPage p;
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  auto events = [&] { return driver.run("return window.__events"); };
  // The finished load delivers "deviceOnline" with the machine id to the page's listener.
  ASSERT_TRUE(wait_until([&] { return events().size() == 1; })) << events();
  Json e = events()[0];
  EXPECT_EQ(e[0], "deviceOnline");
  EXPECT_EQ(e[1], (Json{{"sender", nullptr}}));
  std::string id = Sandbox::read_file(p.desktop.data_dir() / "machine-id");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(e[2], id);

  // A reload is a new document: the script runs again with an empty table,
  // and the page's new listener gets the event once.
  ASSERT_TRUE(driver.run("window.ipcRenderer.on('x', function () {}); window.__marker = 1; return 1").is_number());
  ASSERT_TRUE(driver.execute("location.reload(); return 1").ok());
  ASSERT_TRUE(wait_until([&] { return driver.run("return typeof window.__marker") == "undefined"; }));
  ASSERT_TRUE(wait_until([&] { return events().size() == 1; })) << events();
  EXPECT_EQ(driver.run("return window.__atStart.bridge"), true);
  // Navigating to another trusted page: the same.
  std::string next = p.desktop.https_url("pos.halvi.example", "/next.html");
  ASSERT_TRUE(driver.navigate(next).ok());
  ASSERT_TRUE(wait_until([&] { return events().size() == 1; })) << events();
  EXPECT_EQ(driver.run("return [window.__atStart.bridge, location.href]"), (Json{true, next}));
}

TEST(Bridge, ABurstOfEventsArrivesInOrderPastAListenerThatThrows) {
  REQUIRE_NAME_MAPPING();
  PosPage p(ProgramOptions().with_probe());
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  ASSERT_TRUE(driver
                  .run(R"(
    window.__burst = [];
    window.ipcRenderer.on('burst', function (e, p) { if (p.i % 7 === 3) throw new Error('boom ' + p.i); });
    window.ipcRenderer.on('burst', function (e, p) { window.__burst.push(p.i); });
    return 1;)")
                  .is_number());
  const int n = 3000;
  EXPECT_EQ(invoke(driver, "probe_emit_burst", {{"channel", "burst"}, {"count", n}}), (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return driver.run("return window.__burst.length") == n; }))
      << driver.run("return window.__burst.length");
  Json seen = driver.run("return window.__burst");
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen, Json(expected));
  // Each throw was the listener's own, reported, and stopped nothing.
  EXPECT_EQ(driver.run("return window.__errors.length"), (n + 3) / 7);
  EXPECT_EQ(driver.run("return window.__errors[0]"), (Json{"[Halvi] listener for burst", "boom 3"}));
}

TEST(Bridge, EventsQueuedForAPageThatIsLeftBeforeDeliveryAreDropped) {
  REQUIRE_NAME_MAPPING();
  PosPage p(ProgramOptions().with_probe());
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  // The page keeps what it receives where the next document can read it.
  const char* keep = R"(
    localStorage.clear();
    window.ipcRenderer.on('burst', function (e, p) { localStorage.setItem('burst', String(p.i)); });
    return 1;)";
  ASSERT_TRUE(driver.run(keep).is_number());
  // Queued, then the window goes to the local start page in the same turn:
  // at delivery the view shows an untrusted address, and nothing goes out.
  const std::string away = "halvi://localhost/index.html";
  EXPECT_EQ(invoke(driver, "probe_emit_burst", {{"channel", "burst"}, {"count", 50}, {"navigate", away}}),
            (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return driver.url().value_or("") == away; }));
  ASSERT_TRUE(driver.navigate(p.url).ok());
  EXPECT_EQ(driver.run("return localStorage.getItem('burst')"), nullptr);
  // The same burst with no navigation reaches the page.
  ASSERT_TRUE(driver.run(keep).is_number());
  EXPECT_EQ(invoke(driver, "probe_emit_burst", {{"channel", "burst"}, {"count", 50}}), (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return driver.run("return localStorage.getItem('burst')") == "49"; }));
}

TEST(Bridge, CommandsThroughThePageApi) {
  REQUIRE_NAME_MAPPING();
  PosPage p;
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  if (unknown(invoke(driver, "hv_send", {{"channel", "none"}, {"arg", nullptr}})))
    GTEST_SKIP() << "the program has no hv_send command yet";

  // send: a channel with a reply; the reply arrives as an event.
  auto reply = machine_uid_from_page(driver);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->get<std::string>().size(), 64u);
  // A refused send is logged with console.warn and the page gets nothing else.
  ASSERT_TRUE(driver.execute("window.ipcRenderer.send('subscribeMqtt', {topic: '   '}); return 1").ok());
  EXPECT_TRUE(wait_until([&] { return driver.run("return window.__warnings").size() == 1; }));
  EXPECT_EQ(driver.run("return window.__warnings"),
            Json::array({Json::array({"[Halvi] subscribeMqtt:", "topic missing"})}));

  // halviNative methods hand over the command's promise.
  auto status = driver.execute_async(
      "var done = arguments[0]; window.halviNative.getStatus().then(function (s) { done(typeof s); },"
      " function (e) { done('rejected: ' + e); });");
  EXPECT_EQ(status.value_or(Json()), "object");
  auto close = driver.execute_async(
      "var done = arguments[0]; window.halviNative.closeWindow().then(function () { done('closed'); },"
      " function (e) { done(String(e)); });");
  EXPECT_EQ(close.value_or(Json()), "not a popup");
  p.desktop.write_settings({{"keepInTray", false}});
  auto activate = driver.execute_async(
      "var done = arguments[0]; window.halviNative.activate('keep-in-tray').then(function (v) { done(v); },"
      " function (e) { done(String(e)); });");
  EXPECT_EQ(activate.value_or(Json("?")), nullptr);
  EXPECT_EQ(p.desktop.read_settings()["keepInTray"], true);
  // shell.openExternal goes to the system's link opener.
  auto opened = driver.execute_async(
      "var done = arguments[0]; require('electron').shell.openExternal('https://help.halvi.example/x')"
      ".then(function (v) { done(v); }, function (e) { done(String(e)); });");
  EXPECT_EQ(opened.value_or(Json("?")), nullptr);
  EXPECT_TRUE(wait_until([&] { return !p.desktop.opened_links().empty(); }));
  EXPECT_EQ(p.desktop.opened_links(), std::vector<std::string>{"https://help.halvi.example/x"});
  // openSettings and its three aliases open (or focus) the one settings window.
  ASSERT_TRUE(driver.execute("window.halviNative.openPrinters(); return 1").ok());
  EXPECT_TRUE(wait_until([&] { return p.desktop.windows("Halvi settings").size() == 1; }));
}

TEST(Bridge, NoApiOnTheStartPageOrOnOtherSites) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  desktop.serve("order.html", "<!doctype html><title>Order</title>");
  Program program(desktop, ProgramOptions().automate().with_probe().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const char* probe = R"(return [typeof window.__hvBridge, typeof window.ipcRenderer, typeof window.halviNative,
                                 typeof window.__hvEmit, typeof window.require, location.protocol])";
  // The local start page.
  ASSERT_EQ(driver.url().value_or(""), "halvi://localhost/index.html");
  EXPECT_EQ(driver.run(probe), (Json{"undefined", "undefined", "undefined", "undefined", "undefined", "halvi:"}));
  // A popup on another site: popups install the script too, it defines nothing there.
  std::string order = desktop.https_url("orders.example.test", "/order.html");
  ASSERT_EQ(invoke(driver, "probe_open_popup",
                   {{"title", "Order 1"}, {"url", order}, {"onTop", false}, {"width", 400}, {"height", 300}}),
            (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return driver.window_handles().size() == 2; }));
  bool found = false;
  for (const auto& h : driver.window_handles()) {
    ASSERT_TRUE(driver.switch_to(h).ok());
    if (wait_until([&] { return driver.url().value_or("") == order; }, 10s)) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(driver.run(probe), (Json{"undefined", "undefined", "undefined", "undefined", "undefined", "https:"}));
}
