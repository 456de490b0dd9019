// Pages in the real program: the app scheme, IPC from the pages, the
// sub-frame refusal, the navigation rules of the main window and of popups
// on https pages whose names resolve to the test's server.
#include <gtest/gtest.h>

#include "desktop.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// Linear search, used while waiting for one address to appear among all links handed to the
// system.
bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A page on the vendor's site that records the events delivered to it.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__events = [];
  if (window.ipcRenderer && window.ipcRenderer.on) {
    window.ipcRenderer.on('deviceOnline', function (e, id) { window.__events.push(['deviceOnline', id]); });
  } else {
    window.__hvEmit = function (channel, payload) { window.__events.push([channel, payload]); };
  }
  window.__frames = [];
  window.addEventListener('message', function (e) { window.__frames.push(e.data); });
</script>
<body>
<a id="other" href="OTHER/other.html">other site</a>
<a id="insecure" href="http://pos.halvi.example:PORT/insecure.html">insecure</a>
<a id="mail" href="mailto:help@halvi.example">mail</a>
<a id="file" href="file:///etc/hosts">file</a>
<a id="blank" href="OTHER/blank.html" target="_blank">new window</a>
</body>)";

std::string fill(std::string text, const Desktop& desktop) {
  auto replace = [&](const std::string& from, const std::string& to) {
    // Each search resumes after the inserted text, so text brought in by a replacement is never
    // matched again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // In pos_page, OTHER marks the other site's origin and PORT the port in the vendor host's http
  // link. Both use the desktop's single https port.
  replace("OTHER", "https://other.example.test:" + std::to_string(desktop.https_port()));
  replace("PORT", std::to_string(desktop.https_port()));
  return text;
}

}  // namespace

// Fetches a list of paths through the app scheme from the main page in one async script. It checks
// each answer's status, content type, CORS header and page title.
TEST(Pages, TheAppSchemeServesTypesAndFallbacks) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // All fetches run in parallel. If any fetch is rejected, done gets the error as a string instead
  // of an array, and the array check below fails and prints it.
  auto r = driver.execute_async(R"(
    var done = arguments[0];
    var paths = ['/', '', '/index.html', '/settings', '/settings/', '/settings.html?tab=a#b', '/no-such-page',
                 '/no-such-file.png', '/app.css', '/settings.js', '/mark.svg'];
    Promise.all(paths.map(function (p) {
      return fetch('halvi://localhost' + p).then(function (res) {
        return res.text().then(function (body) {
          return {path: p, status: res.status, type: res.headers.get('content-type'),
                  acao: res.headers.get('access-control-allow-origin'), title: (body.match(/<title>([^<]*)/) || [])[1]};
        });
      });
    })).then(done, function (e) { done(String(e)); });)");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array()) << *r;
  std::map<std::string, Json> by_path;
  // Results are keyed by path so that each expectation looks its own answer up by name.
  for (const auto& entry : *r) by_path[entry["path"].get<std::string>()] = entry;
  // Every path, including ones with no file behind them, must answer 200 with the app's own origin
  // in access-control-allow-origin. A title is compared only when one is expected, since the CSS,
  // script and SVG bodies have none.
  auto expect = [&](const std::string& path, const std::string& type, std::optional<std::string> title) {
    SCOPED_TRACE(path);
    const Json& e = by_path[path];
    EXPECT_EQ(e["status"], 200);
    EXPECT_EQ(e["type"], type);
    EXPECT_EQ(e["acao"], "halvi://localhost");
    if (title) {
      EXPECT_EQ(e["title"], *title);
    }
  };
  expect("/", "text/html", "Halvi");
  expect("", "text/html", "Halvi");
  expect("/index.html", "text/html", "Halvi");
  expect("/settings", "text/html", "Halvi settings");
  expect("/settings/", "text/html", "Halvi settings");
  // The query and fragment do not change which file is served.
  expect("/settings.html?tab=a#b", "text/html", "Halvi settings");
  // An unknown path is answered with the main page instead of an error.
  expect("/no-such-page", "text/html", "Halvi");
  expect("/no-such-file.png", "image/png", "Halvi");  // the type follows the path asked for
  expect("/app.css", "text/css", std::nullopt);
  expect("/settings.js", "text/javascript", std::nullopt);
  expect("/mark.svg", "image/svg+xml", std::nullopt);
}

// The probe is enabled because this test calls the probe_ commands.
TEST(Pages, IpcFromALocalPage) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate().with_probe());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // The arguments mix nesting, null, a float, a boolean and non-ASCII text, and must come back
  // unchanged. The echo also reports the calling window's label and the page address.
  Json args = {{"list", {1, "ü → ✓", {{"nested", nullptr}}}}, {"n", 1.5}, {"flag", true}};
  EXPECT_EQ(
      invoke(driver, "probe_echo", args),
      (Json{
          {"resolved",
           {{"command", "probe_echo"}, {"args", args}, {"window", "main"}, {"url", "halvi://localhost/index.html"}}}}));
  // Calls without arguments carry null.
  auto no_args = driver.execute_async(
      "var done = arguments[0]; window.__HALVI_IPC__.invoke('probe_echo').then(function (v) { done(v.args); });");
  ASSERT_TRUE(no_args) << no_args.error();
  EXPECT_EQ(*no_args, nullptr);
  // Commands outside the capability table are refused with their name.
  EXPECT_EQ(invoke(driver, "hv_nothing", Json::object()),
            (Json{{"rejected", "hv_nothing not allowed: this window or page has no permission for it"}}));
  // Many calls at once each get their own answer.
  auto many = driver.execute_async(R"(
    var done = arguments[0], calls = [];
    for (var i = 0; i < 40; i++) calls.push(window.__HALVI_IPC__.invoke('probe_echo', {i: i}));
    Promise.all(calls).then(function (all) { done(all.map(function (r) { return r.args.i; })); });)");
  ASSERT_TRUE(many) << many.error();
  // Promise.all keeps call order, so the list equals 0 to 39 only if every one of the forty calls
  // was answered with its own arguments.
  Json expected = Json::array();
  for (int i = 0; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(*many, expected);
  // The IPC object cannot be replaced by the page.
  auto frozen = driver.execute(
      "try { window.__HALVI_IPC__ = 1; } catch (e) {} try { window.__HALVI_IPC__.invoke = null; } catch (e) {}"
      "return typeof window.__HALVI_IPC__.invoke;");
  // Both writes are wrapped in try blocks so a throwing write does not stop the script; invoke
  // must still be a function afterwards.
  EXPECT_EQ(frozen.value_or(Json()), "function");
  // The message handler is not in the page's script world: a script of the
  // page reaches the program only through the IPC object.
  auto direct = driver.execute(R"(
    var handlers = window.webkit && window.webkit.messageHandlers;
    return typeof (handlers && handlers.halvi);)");
  EXPECT_EQ(direct.value_or(Json()), "undefined");
  EXPECT_EQ(invoke(driver, "probe_calls", Json::object()), (Json{{"resolved", 42}}));
}

// Loads a page on the vendor's host over https and drives each kind of navigation away from it.
// Every one must reach the system opener while the main window stays on the page with no second
// window.
TEST(Pages, MainWindowNavigationRules) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  desktop.serve("pos.html", fill(pos_page, desktop));
  desktop.serve("login.html", "<!doctype html><title>Sign in</title>");
  Program program(desktop, ProgramOptions().automate().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const std::string pos = desktop.https_url("pos.halvi.example", "/pos.html");
  const std::string other = desktop.https_url("other.example.test", "/other.html");
  ASSERT_TRUE(driver.navigate(pos).ok());
  ASSERT_EQ(driver.url().value_or(""), pos);
  // A finished load of a trusted page delivers "deviceOnline" with the machine id.
  ASSERT_TRUE(wait_until([&] {
    auto e = driver.execute("return window.__events");
    return e && e->size() == 1;
  }));
  auto events = *driver.execute("return window.__events");
  EXPECT_EQ(events[0][0], "deviceOnline");
  // Only the id's length of 64 characters is checked, not its value.
  EXPECT_EQ(events[0][1].get<std::string>().size(), 64u);

  struct Case {
    const char* how;  // a link to click, or a script
    std::string opened;
  };
  // The cases are a link to another site, an http link to the vendor's own host, a mailto link, a
  // target=_blank link, a script assignment to location, and window.open. The http case shows the
  // vendor's host stays in the window only over https.
  const std::vector<Case> cases = {
      {"#other", other},
      {"#insecure", "http://pos.halvi.example:" + std::to_string(desktop.https_port()) + "/insecure.html"},
      {"#mail", "mailto:help@halvi.example"},
      {"#blank", desktop.https_url("other.example.test", "/blank.html")},
      {"location.href = arguments[0] + '?by-script'", other + "?by-script"},
      {"window.open(arguments[0] + '?window-open')", other + "?window-open"},
  };
  // Number of links opened so far, so that each case waits for exactly one new one.
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A how starting with '#' is a selector to click; anything else runs as script with the other
    // site's address as arguments[0].
    if (c.how[0] == '#')
      ASSERT_TRUE(driver.click(c.how).ok());
    else
      ASSERT_TRUE(driver.execute(std::string(c.how) + "; return 1", Json{other}).ok());
    // On a timeout, the failure message lists every https request the desktop saw and the
    // program's output, to show where the navigation went.
    ASSERT_TRUE(wait_until([&] { return desktop.opened_links().size() > opened; })) << [&] {
      std::string seen;
      for (const auto& r : desktop.https_requests()) seen += dump_compact(r) + "\n";
      return seen + program.output();
    }();
    EXPECT_EQ(desktop.opened_links().back(), c.opened);
    opened = desktop.opened_links().size();
    // The window is still on the page with one handle after each case, so _blank links and
    // window.open also went to the system instead of opening a window.
    EXPECT_EQ(driver.url().value_or(""), pos);
    EXPECT_EQ(driver.window_handles().size(), 1u);
  }
  // A scheme the system may not open is refused and nothing opens.
  ASSERT_TRUE(driver.click("#file").ok());
  ASSERT_TRUE(desktop.activate_action("menu", "-").ok());
  EXPECT_EQ(desktop.opened_links().size(), opened);
  EXPECT_EQ(driver.url().value_or(""), pos);
  // The same page was never reloaded, so the event came once.
  EXPECT_EQ(driver.execute("return window.__events.length").value_or(Json()), 1);
  // The identity provider's pages stay in the window.
  const std::string login = desktop.https_url("accounts.halvi-id.example", "/login.html");
  ASSERT_TRUE(driver.execute("location.href = arguments[0]; return 1", Json{login}).ok());
  EXPECT_TRUE(wait_until([&] { return driver.url().value_or("") == login; }));
  EXPECT_EQ(desktop.opened_links().size(), opened);
}

// Embeds a frame from another site in a vendor page. The frame tries each way of reaching the
// program and posts what it found to the top page, where pos_page stores it in window.__frames.
TEST(Pages, FramesOfOtherSitesReachNoProgramCode) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  desktop.serve("top.html", fill(pos_page, desktop) + fill(R"(<iframe src="OTHER/frame.html"></iframe>)", desktop));
  // The frame tries the parent's IPC object, which cross-origin access makes throw, then its own
  // IPC object, then the message handler. It posts a direct call only if the handler exists.
  desktop.serve("frame.html", R"(<!doctype html><script>
    var results = {};
    try { parent.__HALVI_IPC__.invoke('probe_echo', {}); results.parent = 'reached'; }
    catch (e) { results.parent = 'blocked'; }
    results.ipc = typeof window.__HALVI_IPC__;
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers.halvi;
    results.handler = handler ? 'present' : 'absent';
    function finish() { parent.postMessage(JSON.stringify(results), '*'); }
    if (!handler) finish();
    else handler.postMessage(JSON.stringify({key: 'x', command: 'probe_echo', args: '{}', origin: location.origin}))
      .then(function () { results.direct = 'resolved'; finish(); },
            function (e) { results.direct = e.message; finish(); });
  </script>)");
  Program program(desktop, ProgramOptions().automate().with_probe().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const std::string top = desktop.https_url("pos.halvi.example", "/top.html");
  ASSERT_TRUE(driver.navigate(top).ok());
  ASSERT_TRUE(wait_until([&] {
    auto f = driver.execute("return window.__frames");
    return f && f->size() == 1;
  }));
  // The frame posts its results as a JSON string, so the string is parsed before the comparison.
  Json frame = parse_or_discarded((*driver.execute("return window.__frames[0]")).get<std::string>());
  // No "direct" key is expected: with the handler absent the frame never made the direct call.
  EXPECT_EQ(frame, (Json{{"parent", "blocked"}, {"ipc", "undefined"}, {"handler", "absent"}}));
  // The frame loaded where it was (frames are not the window's navigation)
  // and nothing was handed to the system.
  EXPECT_TRUE(desktop.opened_links().empty());
  // The top page itself is heard, with its own address.
  EXPECT_EQ(invoke(driver, "probe_calls", Json::object()), (Json{{"resolved", 0}}));
  // The echo's url is the top page's address, so calls are attributed to the top page and not to
  // the frame.
  EXPECT_EQ(invoke(driver, "probe_echo", Json::object())["resolved"]["url"], top);
  // The frame had nothing to post to: no call without the key ever reached
  // the program.
  EXPECT_EQ(program.output().find("ipc: refused a call in window main: not from the top-level page"), std::string::npos)
      << program.output();
}

// Opens popups through the probe command. It checks size limits, the above flag, the https-only
// rule, how popup labels are numbered, and where each popup's later navigation goes.
TEST(Pages, PopupsTakeNumbersSizesAndTheirRule) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  // Each popup reports its window label, then goes where its address says.
  desktop.serve("popup.html", R"(<!doctype html><title>popup</title><script>
    var q = new URLSearchParams(location.search);
    window.__HALVI_IPC__.invoke('probe_echo', {}).then(function (r) {
      return fetch('/__report?n=' + q.get('n') + '&label=' + r.window);
    }).then(function () { if (q.get('go')) location.href = q.get('go'); });
  </script>)");
  desktop.serve("same.html", "<!doctype html><title>same host</title>");
  desktop.serve("pos.html", fill(pos_page, desktop));
  Program program(desktop, ProgramOptions().automate().with_probe().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // Builds a popup address on the orders host. For another scheme, the first five characters,
  // "https", are replaced, so host, port and path stay the same.
  auto popup = [&](const std::string& title, const std::string& query, bool on_top, double w, double h,
                   const std::string& scheme = "https") {
    std::string url = desktop.https_url("orders.example.test", "/popup.html?" + query);
    if (scheme != "https") url.replace(0, 5, scheme);
    return invoke(driver, "probe_open_popup",
                  {{"title", title}, {"url", url}, {"onTop", on_top}, {"width", w}, {"height", h}});
  };
  // Collects the /__report requests that popups send once their IPC call answers, mapping each n
  // to its window label. It relies on the query starting with "n=" and ending with the label, as
  // popup.html builds it.
  auto reports = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : desktop.https_requests())
      if (r["path"] == "/__report") {
        std::string q = r["query"].get<std::string>();
        auto n = q.substr(2, q.find('&') - 2);
        out[n] = q.substr(q.find("label=") + 6);
      }
    return out;
  };
  // invoke resolves null whether the popup opened or was refused; only the window list and the
  // program's log tell the two apart.
  EXPECT_EQ(popup("Order A", "n=A", true, 100, 3000), (Json{{"resolved", nullptr}}));
  EXPECT_EQ(popup("Order X", "n=X", false, 400, 300, "http"), (Json{{"resolved", nullptr}}));  // refused, no number
  EXPECT_EQ(popup("Order B", "n=B", false, 5000, 50), (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(
      wait_until([&] { return desktop.windows("Order A").size() == 1 && desktop.windows("Order B").size() == 1; }));
  auto a = desktop.windows("Order A")[0], b = desktop.windows("Order B")[0];
  // The sizes are clamped: 100x3000 opens as 240x1200, and 5000x50 opens as 1600x200.
  EXPECT_EQ(a.width, 240);
  EXPECT_EQ(a.height, 1200);
  EXPECT_TRUE(a.above);
  EXPECT_EQ(b.width, 1600);
  EXPECT_EQ(b.height, 200);
  EXPECT_FALSE(b.above);
  EXPECT_TRUE(desktop.windows("Order X").empty());
  EXPECT_NE(program.output().find("popup: ignored non-https url"), std::string::npos);
  // Labels count only popups that actually opened: X was refused before taking a number, so A and
  // B are popup-1 and popup-2.
  ASSERT_TRUE(wait_until([&] { return reports().size() == 2; }));
  EXPECT_EQ(reports()["A"], "popup-1");
  EXPECT_EQ(reports()["B"], "popup-2");

  // Its rule: the same host stays, another site goes to the system, the
  // vendor's site goes to the main window and the popup closes.
  std::string same = desktop.https_url("orders.example.test", "/same.html");
  std::string elsewhere = desktop.https_url("other.example.test", "/elsewhere.html");
  std::string pos = desktop.https_url("pos.halvi.example", "/pos.html");
  EXPECT_EQ(popup("Order C", "n=C&go=" + same, false, 300, 300), (Json{{"resolved", nullptr}}));
  EXPECT_EQ(popup("Order D", "n=D&go=" + elsewhere, false, 300, 300), (Json{{"resolved", nullptr}}));
  EXPECT_EQ(popup("Order E", "n=E&go=" + pos, false, 300, 300), (Json{{"resolved", nullptr}}));
  // Each destination is checked by its own effect. The other site appears among the opened links,
  // the main window reaches the pos page, Order E's window closes, and the same-host page is
  // requested.
  EXPECT_TRUE(wait_until([&] { return has(desktop.opened_links(), elsewhere); }));
  EXPECT_TRUE(wait_until([&] { return driver.url().value_or("") == pos; }));
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Order E").empty(); }));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : desktop.https_requests())
      if (r["path"] == "/same.html") return true;
    return false;
  }));
  // C stayed on its own host and D handed its link to the system, so both windows are still open.
  EXPECT_EQ(desktop.windows("Order C").size(), 1u);
  EXPECT_EQ(desktop.windows("Order D").size(), 1u);
  // Numbering goes on from the earlier popups, so C, D and E take 3, 4 and 5. E's label is read
  // from the report it sent before it left for the pos page.
  EXPECT_EQ(reports()["C"], "popup-3");
  EXPECT_EQ(reports()["E"], "popup-5");
}
