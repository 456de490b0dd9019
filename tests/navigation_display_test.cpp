// The main window against hostile pages, frames and servers in the real
// program: refused addresses are never contacted and the POS stays with its
// bridge, foreign frames navigate inside themselves, a page whose process
// keeps crashing comes back, deliveries reach only the document they were
// meant for, and frames can neither flood the page calls nor open links.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop.hpp"
#include "http_server.hpp"
#include "ports.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// A POS page that keeps a mark of its document and what reaches its listeners.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__mark = Math.random();
  window.__events = [];
  window.__frames = [];
  window.addEventListener('message', function (e) { window.__frames.push(e.data); });
  if (window.ipcRenderer) window.ipcRenderer.on('probe-event', function (e, p) {
    window.__events.push(p);
    localStorage.setItem('events', (localStorage.getItem('events') || '') + JSON.stringify(p));
  });
</script>
<body>FRAME</body>)";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool requested(const Desktop& desktop, const std::string& path) {
  for (const auto& r : desktop.https_requests())
    if (r["path"] == path) return true;
  return false;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The program on the trusted POS page, optionally with a frame of another
// site (a path on other.example.test).
struct Pos : PosWindow {
  explicit Pos(const std::string& frame = "", ProgramOptions options = {}) : PosWindow({}, std::move(options)) {
    std::string body =
        frame.empty() ? "" : R"(<iframe src=")" + desktop.https_url("other.example.test", frame) + R"("></iframe>)";
    desktop.serve("pos.html", replace_all(pos_page, "FRAME", body));
  }
  // Still the same document of the POS page, with its bridge.
  Json state() { return driver->run("return [location.href, window.__hvBridge, window.__mark === window.__first]"); }
  Json expected_state() const { return Json{url, true, true}; }
  std::string https(const std::string& host, const std::string& path) const { return desktop.https_url(host, path); }
};

}  // namespace

TEST(Navigation, RefusedAddressesAreNeverContactedAndThePosStaysWithItsBridge) {
  REQUIRE_NAME_MAPPING();
  HttpServer local;  // a web server of this computer, on "localhost"
  Pos p;
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  ASSERT_TRUE(driver.execute("window.__first = window.__mark; return 1").ok());
  const std::string localhost = "http://localhost:" + std::to_string(local.port());
  const std::string closed = "https://other.example.test:" + std::to_string(free_port()) + "/";

  struct Case {
    std::string name;
    std::string address;  // what the page's script goes to
    std::string opened;   // what the system opener gets
  };
  const std::vector<Case> cases = {
      {"a local web server", localhost + "/local.html", localhost + "/local.html"},
      {"a redirect from the vendor's site to it",
       p.https("pos.halvi.example", "/__redirect?to=" + localhost + "/redirected.html"),
       localhost + "/redirected.html"},
      {"a host asking for a password", p.https("other.example.test", "/__auth"),
       p.https("other.example.test", "/__auth")},
      {"a closed port", closed, closed},
      {"the vendor's domain with a trailing dot", p.https("halvi.example.", "/dot.html"),
       p.https("halvi.example.", "/dot.html")},
      {"the vendor's host as a user name", p.https("pos.halvi.example:1@other.example.test", "/creds.html"),
       p.https("pos.halvi.example:1@other.example.test", "/creds.html")},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(driver.execute("location.href = arguments[0]; return 1", Json{c.address}).ok());
    ASSERT_TRUE(wait_until([&] { return p.desktop.opened_links().size() > opened; })) << p.program->output();
    opened = p.desktop.opened_links().size();
    EXPECT_EQ(p.desktop.opened_links().back(), c.opened);
    // No error page and no other page: the same document, bridge and all.
    EXPECT_EQ(p.state(), p.expected_state());
  }
  // Only the vendor's redirect was asked for; nothing behind a refusal was.
  EXPECT_EQ(local.request_count(), 0u);
  EXPECT_TRUE(requested(p.desktop, "/__redirect"));
  EXPECT_FALSE(requested(p.desktop, "/__auth"));
  EXPECT_FALSE(requested(p.desktop, "/dot.html"));
  EXPECT_FALSE(requested(p.desktop, "/creds.html"));
  // The bridge still answers.
  auto reply = machine_uid_from_page(driver);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->get<std::string>().size(), 64u);
}

TEST(Navigation, ForeignFramesNavigateInsideThemselvesAndCannotBringUpLocalPages) {
  REQUIRE_NAME_MAPPING();
  const char* frame = R"(<!doctype html><title>payment</title>
    <a id="next" href="next.html">next step</a>
    <form id="pay" method="post" action="/pay"><input name="card" value="4242"><button id="send">Pay</button></form>
    <a id="settings" target="_top" href="halvi://localhost/settings.html">settings</a>
    <a id="away" target="_top" href="AWAY">away</a>)";
  Pos p("/frame.html");
  Desktop* desktop = &p.desktop;
  const std::string away = p.https("other.example.test", "/away.html");
  const std::string frame_page = replace_all(frame, "AWAY", away);
  desktop->serve("frame.html", frame_page);
  desktop->serve("next.html", frame_page);
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  ASSERT_TRUE(driver.execute("window.__first = window.__mark; return 1").ok());
  ASSERT_TRUE(wait_until([&] { return requested(*desktop, "/frame.html"); }));

  // A click on a target=_top link to a local page is refused; the next one,
  // to another site, is refused too and goes to the system opener, which
  // shows that the first was decided.
  ASSERT_TRUE(driver.switch_to_frame(0).ok());
  ASSERT_TRUE(driver.click("#settings").ok());
  ASSERT_TRUE(driver.click("#away").ok());
  ASSERT_TRUE(wait_until([&] { return !desktop->opened_links().empty(); })) << p.program->output();
  EXPECT_EQ(desktop->opened_links(), std::vector<std::string>{away});
  EXPECT_FALSE(requested(*desktop, "/away.html"));
  // A link and a form post inside the frame stay in the frame, posted in full.
  ASSERT_TRUE(driver.switch_to_top().ok());
  ASSERT_TRUE(driver.switch_to_frame(0).ok());
  auto clicked = driver.click("#next");
  ASSERT_TRUE(clicked.ok()) << clicked.error();
  ASSERT_TRUE(wait_until([&] { return requested(*desktop, "/next.html"); }));
  ASSERT_TRUE(wait_until([&] { return driver.click("#send").ok(); }));
  Json post;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : desktop->https_requests())
      if (r["method"] == "POST" && r["path"] == "/pay") post = r;
    return !post.is_null();
  }));
  EXPECT_EQ(post["body"], "card=4242");
  ASSERT_TRUE(driver.switch_to_top().ok());
  EXPECT_EQ(p.state(), p.expected_state());
  EXPECT_EQ(desktop->opened_links().size(), 1u);

  // Reload and the order items still bring the POS back.
  ASSERT_TRUE(p.desktop.activate_action("menu", "reload").ok());
  ASSERT_TRUE(wait_until([&] { return driver.run("return window.__first") == nullptr; }));
  EXPECT_EQ(driver.run("return [location.href, window.__hvBridge]"), (Json{p.url, true}));
  ASSERT_TRUE(p.desktop.activate_action("menu", "place_order").ok());
  const std::string order = p.https("pos.halvi.example", "/entity/place-order");
  EXPECT_TRUE(wait_until([&] { return driver.url().value_or("") == order; }));
}

TEST(Navigation, APageWhoseProcessKeepsCrashingComesBackThenTheStartPageAndReloadWorksOnADeadView) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  // A frame that redirects to a file crashes the engine's page process.
  desktop.serve("crash.html", R"(<!doctype html><title>crash</title><iframe src=")" +
                                  desktop.https_url("other.example.test", "/__redirect?to=file:///etc/hosts") +
                                  R"("></iframe>)");
  desktop.serve("pos.html", replace_all(pos_page, "FRAME", ""));
  const std::string pos = desktop.https_url("pos.halvi.example", "/pos.html");
  // The start page goes on to this POS address.
  desktop.write_settings({{"pos", "custom"}, {"customUrl", pos}});
  Program program(desktop, ProgramOptions().automate().with_probe().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  const std::string finished_pos = "probe: page finished main " + pos;
  ASSERT_TRUE(wait_until([&] { return count_of(program.output(), finished_pos) == 1; })) << program.output();
  {
    WebDriver driver(program);
    ASSERT_TRUE(driver.ok()) << driver.error();
    (void)driver.navigate(desktop.https_url("pos.halvi.example", "/crash.html"));  // its page process ends
  }
  // Each crash is followed by a load of the page again, after 1, 2 and 4 s;
  // after the third the start page is shown, which goes on to the POS.
  const std::string ended = "the page's process ended";
  EXPECT_TRUE(wait_until([&] { return count_of(program.output(), ended) >= 3; }, 120s)) << program.output();
  EXPECT_TRUE(wait_until([&] { return count_of(program.output(), finished_pos) == 2; }, 60s)) << program.output();
  std::string out = program.output();
  EXPECT_NE(out.find("loading it again in 1 s"), std::string::npos);
  EXPECT_NE(out.find("loading it again in 2 s"), std::string::npos);
  EXPECT_NE(out.find("loading it again in 4 s"), std::string::npos);
  EXPECT_GT(out.find("probe: page finished main halvi://localhost/index.html", out.find("loading it again in 4 s")),
            out.find("loading it again in 4 s"));

  // The page's process is killed and Reload is chosen at once: the POS comes
  // back (its process is gone, so no script could have reloaded it).
  pid_t web = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    if (stat >> pid >> comm >> state >> parent && parent == program.pid() && comm == "(WebKitWebProces)")
      web = static_cast<pid_t>(std::stol(pid));
  }
  ASSERT_GT(web, 0);
  const std::string finished_start = "probe: page finished main halvi://localhost/index.html";
  const std::size_t start_pages = count_of(program.output(), finished_start);
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return count_of(program.output(), ended) >= 4; })) << program.output();
  ASSERT_TRUE(desktop.activate_action("menu", "reload").ok());
  EXPECT_TRUE(wait_until([&] { return count_of(program.output(), finished_pos) == 3; })) << program.output();
  // Straight back to the POS, not by way of the start page.
  EXPECT_EQ(count_of(program.output(), finished_start), start_pages);
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  EXPECT_EQ(driver.run("return [location.href, window.__hvBridge]"), (Json{pos, true}));
}

TEST(Delivery, OnlyTheDocumentItWasMeantForGetsItAndEveryKeyArrives) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  // A sign-in page (off the vendor's domain: it may call nothing) with a
  // receiver of its own, shaped as the bridge's is, so only the origin the
  // delivery was meant for tells it apart.
  desktop.serve("login.html", R"(<!doctype html><title>Sign in</title><script>
    window.__hvBridge = true;
    Object.defineProperty(window, '__hvEmit', {
      value: function (c, p) { localStorage.setItem('got', c); },
      writable: false, enumerable: false, configurable: false
    });
  </script>)");
  desktop.serve("held.html", replace_all(pos_page, "FRAME", ""));
  desktop.serve("held2.html", replace_all(pos_page, "FRAME", ""));
  desktop.serve("pos.html", replace_all(pos_page, "FRAME", ""));
  Program program(desktop, ProgramOptions().automate().with_probe().with_mapped_names());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const std::string login = desktop.https_url("accounts.halvi-id.example", "/login.html");
  ASSERT_TRUE(driver.navigate(login).ok());
  ASSERT_EQ(driver.url().value_or(""), login);
  EXPECT_EQ(driver.run("return [typeof window.ipcRenderer, typeof window.halviNative]"),
            (Json{"undefined", "undefined"}));

  // The program sends the window to a POS page that is slow to answer and
  // emits at once: the view already reports the POS address while the old
  // page is still the document.
  auto send_and_emit = [&](const std::string& page, const Json& payload) {
    const std::string held = desktop.https_url("pos.halvi.example", "/__hold?name=" + page);
    Json args = {{"navigate", held}, {"channel", "probe-event"}, {"payload", payload}};
    ASSERT_TRUE(
        driver.execute("window.__HALVI_IPC__.invoke('probe_emit_main', arguments[0]); return 1", Json{args}).ok());
    ASSERT_TRUE(wait_until([&] {
      for (const auto& r : desktop.https_requests())
        if (r["path"] == "/__hold" && r["query"] == "name=" + page) return true;
      return false;
    }));
    std::ofstream release(desktop.root() / "www" / (page + ".release"));
    release.close();
    ASSERT_TRUE(wait_until([&] { return driver.url().value_or("") == held; }));
    ASSERT_TRUE(wait_until([&] {
      return driver.run("return [location.href, window.__hvBridge]") == Json{held, true};
    }));
  };
  // From the sign-in page, whose own receiver gets nothing...
  send_and_emit("held.html", {{"n", 1}});
  // ... and from a POS page, whose bridge gets it: the old document of the
  // same origin is reached, so the sign-in page would have been.
  send_and_emit("held2.html", {{"n", 2}});
  EXPECT_EQ(driver.run("return localStorage.getItem('events')"), R"({"n":2})");
  EXPECT_EQ(driver.run("return window.__events.length"), 0);
  ASSERT_TRUE(driver.navigate(login).ok());
  EXPECT_EQ(driver.run("return localStorage.getItem('got')"), nullptr);
  const std::string pos = desktop.https_url("pos.halvi.example", "/pos.html");
  ASSERT_TRUE(driver.navigate(pos).ok());

  // On the POS page a payload with a "__proto__" key arrives as that key.
  EXPECT_EQ(
      invoke(driver, "probe_emit_main",
             {{"channel", "probe-event"}, {"payload", Json::parse(R"({"__proto__": {"admin": true}, "id": 7})")}}),
      (Json{{"resolved", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return driver.run("return window.__events.length") == 1; }))
      << driver.run("return JSON.stringify(window.__events)");
  EXPECT_EQ(driver.run(R"(
    var p = window.__events[0];
    return [Object.keys(p), Object.getPrototypeOf(p) === Object.prototype, p.admin === undefined,
            JSON.stringify(Object.getOwnPropertyDescriptor(p, '__proto__').value), p.id];)"),
            (Json{{"__proto__", "id"}, true, true, R"({"admin":true})", 7}));
}

TEST(PageCalls, FramesCannotFloodThePageCallsNorOpenLinks) {
  REQUIRE_NAME_MAPPING();
  Pos p("/frame.html", ProgramOptions().with_probe());
  p.desktop.serve("frame.html", R"(<!doctype html><script>
    var results = {};
    for (var i = 0; i < 10; i++) {
      window.open('mailto:frame' + i + '@example.test');
      window.open('https://other.example.test/opened-by-frame-' + i);
      // A target link clicked by the script, with no user behind it.
      var a = document.createElement('a');
      a.href = 'https://other.example.test/clicked-by-frame-' + i;
      a.target = '_blank';
      document.documentElement.appendChild(a);
      a.click();
    }
    results.opened = 'tried';
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.halvi) { results.big = 'no handler'; finish(); }
    else handlers.halvi.postMessage('x'.repeat(20 * 1024 * 1024)).then(
      function () { results.big = 'resolved'; finish(); }, function (e) { results.big = e.message; finish(); });
    function finish() { parent.postMessage(JSON.stringify(results), '*'); }
  </script>)");
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  ASSERT_TRUE(wait_until([&] { return driver.run("return window.__frames.length") == 1; }));
  EXPECT_EQ(parse_or_discarded(driver.run("return window.__frames[0]").get<std::string>()),
            (Json{{"opened", "tried"}, {"big", "no handler"}}));
  // The top page's own calls: a body over the limit is refused unread, a
  // small one goes through.
  auto big = driver.execute_async(R"(
    var done = arguments[0];
    window.__HALVI_IPC__.invoke('probe_echo', {text: 'x'.repeat(17 * 1024 * 1024)}).then(
      function () { done('resolved'); }, function (e) { done(String(e)); });)");
  EXPECT_EQ(big.value_or(Json()), "not allowed");
  EXPECT_EQ(invoke(driver, "probe_echo", {{"n", 1}})["resolved"]["args"], (Json{{"n", 1}}));
  // The top page's window.open reaches the system opener; it comes after the
  // frame's attempts (window.open and target links clicked by its script),
  // of which none did.
  const std::string own = p.https("other.example.test", "/opened-by-the-pos");
  ASSERT_TRUE(driver.execute("window.open(arguments[0]); return 1", Json{own}).ok());
  ASSERT_TRUE(wait_until([&] { return !p.desktop.opened_links().empty(); }));
  EXPECT_EQ(p.desktop.opened_links(), std::vector<std::string>{own});
  EXPECT_EQ(driver.window_handles().size(), 1u);
}
