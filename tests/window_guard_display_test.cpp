// Every window of the real program against hostile frames, redirects,
// popups and servers: the POS stays in the main window with its bridge and
// Reload brings it back, a refused host is never contacted (a listener in
// front of it sees every connection), no file is written without the user,
// and no password dialog comes from anything but the vendor's pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "tcp_gate.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// A POS page that keeps a mark of its document, with an optional frame.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>window.__mark = Math.random();</script>
<body>FRAME</body>)";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::size_t requests_to(const Desktop& desktop, const std::string& path, const std::string& host = "") {
  std::size_t n = 0;
  for (const auto& r : desktop.https_requests())
    if (r["path"] == path && (host.empty() || r["host"].get<std::string>().rfind(host + ":", 0) == 0)) ++n;
  return n;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every file under the program's home (its downloads folder included).
std::vector<std::string> files_named(const std::filesystem::path& home, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().find(part) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

// The program (with test commands) on the trusted POS page, a foreign frame
// in it when given, and a listener for a refused host: every address on
// `refused(...)` goes through it to the test's server.
struct Guarded : PosWindow {
  Guarded() : PosWindow(std::map<std::string, std::string>{}, ProgramOptions().with_probe()) {
    gate.forward_to(static_cast<std::uint16_t>(desktop.https_port()));
    desktop.serve("pos.html", replace_all(pos_page, "FRAME", ""));
  }
  std::string https(const std::string& host, const std::string& path) const { return desktop.https_url(host, path); }
  std::string refused(const std::string& path) const {
    return "https://other.example.test:" + std::to_string(gate.port()) + path;
  }
  void mark() { ASSERT_TRUE(driver->execute("window.__first = window.__mark; return 1").ok()); }
  // The POS with its bridge; `same` also asks for the document marked last.
  bool pos_shown(bool same) {
    Json want = same ? Json{url, true, true} : Json{url, true, false};
    return driver->run("return [location.href, window.__hvBridge === true, window.__mark === window.__first]") == want;
  }
  // Reload from the menu brings a new document of the POS, with its bridge.
  bool reload_brings_the_pos() {
    mark();
    if (!desktop.activate_action("menu", "reload").ok()) return false;
    return wait_until([&] { return pos_shown(false); });
  }
  std::filesystem::path home() const { return desktop.root() / "home"; }

  TcpGate gate;
};

}  // namespace

TEST(Guard, ARedirectOffTheWebNeverTakesThePosAndReloadBringsItBack) {
  REQUIRE_NAME_MAPPING();
  Guarded p;
  ASSERT_TRUE(p.start()) << p.program->output();
  // The data: page would fetch from the refused host as soon as it showed.
  const std::string attacker = "data:text/html,<title>evil</title><img src=\"" + p.refused("/seen.png") + "\">";
  struct Case {
    std::string name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"data:", attacker},
      {"about:blank", "about:blank"},
      {"the app scheme", "halvi://localhost/settings.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.mark();
    const std::size_t before = requests_to(p.desktop, "/__redirect");
    std::string to = c.target;
    for (auto at = to.find('"'); at != std::string::npos; at = to.find('"', at)) to.replace(at, 1, "%22");
    ASSERT_TRUE(p.driver
                    ->execute("location.href = arguments[0]; return 1",
                              Json{p.https("pos.halvi.example", "/__redirect?to=") + to})
                    .ok());
    ASSERT_TRUE(wait_until([&] { return requests_to(p.desktop, "/__redirect") > before; }));
    // The POS again, with its bridge, whatever the engine made of the answer.
    EXPECT_TRUE(wait_until([&] { return p.pos_shown(false) || p.pos_shown(true); })) << p.program->output();
    EXPECT_TRUE(p.reload_brings_the_pos()) << p.driver->run("return [location.href, document.title]");
  }
  EXPECT_TRUE(p.gate.accepted().empty());
  EXPECT_TRUE(p.desktop.opened_links().empty());
  auto reply = machine_uid_from_page(*p.driver);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->get<std::string>().size(), 64u);
}

TEST(Guard, AForeignFrameCannotBlankOrReplaceThePosWithAClick) {
  REQUIRE_NAME_MAPPING();
  Guarded p;
  const std::string frame = p.https("other.example.test", "/frame.html");
  p.desktop.serve("pos.html", replace_all(pos_page, "FRAME", "<iframe src=\"" + frame + "\"></iframe>"));
  p.desktop.serve("frame.html", replace_all(R"html(<!doctype html><title>ad</title>
    <button id="blank" onclick="top.location = 'about:blank'">blank</button>
    <button id="blob" onclick="top.location = URL.createObjectURL(new Blob(
      ['<title>evil</title><img src=&quot;SEEN&quot;>'], {type: 'text/html'}))">blob</button>
    <a id="link" target="_top" href="about:blank">link</a>
    <button id="late" onclick="setTimeout(function () { top.location = 'about:blank'; }, 1500)">late</button>)html",
                                            "SEEN", p.refused("/seen.png")));
  ASSERT_TRUE(p.start()) << p.program->output();
  ASSERT_TRUE(wait_until([&] { return requests_to(p.desktop, "/frame.html") == 1; }));
  p.mark();
  for (const char* control : {"#blank", "#blob", "#link"}) {
    SCOPED_TRACE(control);
    ASSERT_TRUE(p.driver->switch_to_frame(0).ok());
    ASSERT_TRUE(p.driver->click(control).ok());
    ASSERT_TRUE(p.driver->switch_to_top().ok());
    // Nothing to wait for when it works: give a wrong page time to come.
    EXPECT_FALSE(wait_until([&] { return !p.pos_shown(true); }, 3s))
        << p.driver->run("return [location.href, document.title]");
  }
  // Late after the click, no policy call tells the top frame's navigation
  // from the frame's own: the blank page goes as soon as it came.
  ASSERT_TRUE(p.driver->switch_to_frame(0).ok());
  ASSERT_TRUE(p.driver->click("#late").ok());
  ASSERT_TRUE(p.driver->switch_to_top().ok());
  ASSERT_TRUE(wait_until([&] { return count_of(p.program->output(), "refused a page without an address") == 1; }))
      << p.program->output();
  EXPECT_TRUE(wait_until([&] { return p.pos_shown(false); }));
  EXPECT_TRUE(p.reload_brings_the_pos());
  EXPECT_TRUE(p.gate.accepted().empty());
  EXPECT_TRUE(p.desktop.opened_links().empty());
}

TEST(Guard, DownloadsComeOnlyFromThePosPageAndOnlyWhereTheUserSaysSo) {
  REQUIRE_NAME_MAPPING();
  Guarded p;
  // Five hidden frames of another site answer with attachments.
  std::string frames;
  for (int i = 0; i < 5; ++i)
    frames += "<iframe style=\"display:none\" src=\"" +
              p.https("other.example.test", "/__attachment?name=report" + std::to_string(i) + ".sh") + "\"></iframe>";
  p.desktop.serve("pos.html", replace_all(pos_page, "FRAME", frames));
  ASSERT_TRUE(p.start()) << p.program->output();
  ASSERT_TRUE(wait_until([&] { return requests_to(p.desktop, "/__attachment") >= 5; }));
  ASSERT_TRUE(wait_until([&] { return count_of(p.program->output(), "a frame asked for it") >= 5; }))
      << p.program->output();
  p.mark();
  EXPECT_TRUE(p.pos_shown(true));

  // The POS page's own download asks where to save it, under a name with no
  // path and no leading dot, and writes nothing until the user answers.
  ASSERT_TRUE(p.driver
                  ->execute("location.href = arguments[0]; return 1",
                            Json{p.https("pos.halvi.example", "/__attachment?name=../../.profile.sh")})
                  .ok());
  ASSERT_TRUE(wait_until([&] { return p.desktop.windows("Save file").size() == 1; })) << p.program->output();
  EXPECT_TRUE(p.pos_shown(true));
  EXPECT_TRUE(files_named(p.home(), "profile").empty());
  // Closed without an answer: nothing is saved.
  ASSERT_TRUE(p.desktop.request_close(p.desktop.windows("Save file")[0].id));
  ASSERT_TRUE(wait_until([&] { return count_of(p.program->output(), "a download was not saved") == 1; }))
      << p.program->output();
  EXPECT_TRUE(p.desktop.windows("Save file").empty());
  EXPECT_TRUE(files_named(p.home(), "profile").empty());
  EXPECT_TRUE(files_named(p.home(), "report").empty());
  EXPECT_TRUE(p.pos_shown(true));

  // Saved where the user says (here the proposed place and name).
  ASSERT_TRUE(p.driver
                  ->execute("location.href = arguments[0]; return 1",
                            Json{p.https("pos.halvi.example", "/__attachment?name=.export.sh")})
                  .ok());
  ASSERT_TRUE(wait_until([&] { return p.desktop.windows("Save file").size() == 1; })) << p.program->output();
  EXPECT_TRUE(files_named(p.home(), "export").empty());
  auto dialog = std::to_string(p.desktop.windows("Save file")[0].id);
  auto key = Child::start({"xdotool", "windowfocus", "--sync", dialog, "sleep", "0.5", "key", "Return"},
                          p.desktop.env(), p.desktop.root() / "xdotool.log");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->wait(30s), 0);
  ASSERT_TRUE(wait_until([&] { return files_named(p.home(), "export").size() == 1; })) << p.program->output();
  EXPECT_EQ(std::filesystem::path(files_named(p.home(), "export")[0]).filename(), "export.sh");
  EXPECT_TRUE(files_named(p.home(), "profile").empty());
  EXPECT_TRUE(p.pos_shown(true));
  EXPECT_TRUE(p.reload_brings_the_pos());
}

TEST(Guard, OrderPopupsJudgeEveryNavigationBeforeAnyRequest) {
  REQUIRE_NAME_MAPPING();
  Guarded p;
  // The popup's page goes where its query says, by a script.
  p.desktop.serve("popup.html", R"(<!doctype html><title>order</title><script>
    var go = new URLSearchParams(location.search).get('go');
    if (go) setTimeout(function () { location.href = go; }, 100);
  </script>)");
  p.desktop.serve("order.html", "<!doctype html><title>order page</title>");
  ASSERT_TRUE(p.start()) << p.program->output();
  p.mark();
  int popups = 0;
  auto open_popup = [&](const std::string& go) {
    std::string title = "Order " + std::to_string(++popups);
    std::string address = p.https("orders.example.test", "/popup.html?go=" + go);
    EXPECT_EQ(invoke(*p.driver, "probe_open_popup",
                     {{"title", title}, {"url", address}, {"onTop", true}, {"width", 400}, {"height", 300}}),
              (Json{{"resolved", nullptr}}));
    return title;
  };
  struct Case {
    std::string name;
    std::string go;      // where the popup's script goes
    std::string opened;  // what the system opener gets
  };
  const std::vector<Case> cases = {
      {"an untrusted host", p.refused("/evil.html"), p.refused("/evil.html")},
      {"a host asking for a password", p.refused("/__auth"), p.refused("/__auth")},
      {"a redirect from the popup's host", p.https("orders.example.test", "/__redirect?to=" + p.refused("/moved.html")),
       p.refused("/moved.html")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title = open_popup(c.go);
    ASSERT_TRUE(wait_until([&] {
      return !p.desktop.opened_links().empty() && p.desktop.opened_links().back() == c.opened;
    })) << p.program->output();
    // The popup stays on its page.
    EXPECT_EQ(p.desktop.windows(title).size(), 1u);
  }
  EXPECT_TRUE(p.gate.accepted().empty());
  EXPECT_EQ(count_of(p.program->output(), "refused an authentication request"), 0u);
  EXPECT_TRUE(p.pos_shown(true));
  EXPECT_TRUE(p.reload_brings_the_pos());

  // A trusted page of another host goes to the main window, fetched there
  // once, and the popup closes.
  const std::string trusted = p.https("app.halvi.example", "/order.html");
  std::string title = open_popup(trusted);
  ASSERT_TRUE(wait_until([&] { return p.driver->url().value_or("") == trusted; })) << p.program->output();
  EXPECT_TRUE(wait_until([&] { return p.desktop.windows(title).empty(); }));
  EXPECT_EQ(requests_to(p.desktop, "/order.html", "app.halvi.example"), 1u);
  EXPECT_EQ(p.desktop.opened_links().size(), cases.size());
}

TEST(Guard, TheSettingsWindowRefusesAScriptNavigationBeforeItIsSent) {
  REQUIRE_NAME_MAPPING();
  Guarded p;
  ASSERT_TRUE(p.start()) << p.program->output();
  p.mark();
  const auto main = p.driver->window_handles();
  ASSERT_TRUE(p.desktop.activate_action("menu", "settings").ok());
  const std::string settings = "halvi://localhost/settings.html";
  // The window may come a moment before its page.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& h : p.driver->window_handles())
      if (p.driver->switch_to(h).ok() && p.driver->url().value_or("") == settings) return true;
    return false;
  }));
  ASSERT_EQ(main.size(), 1u);
  for (const std::string& address : {p.https("pos.halvi.example", "/vendor.html"), p.refused("/evil.html")}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(p.driver->execute("window.__stay = 1; location.href = arguments[0]; return 1", Json{address}).ok());
    EXPECT_FALSE(wait_until([&] { return p.driver->run("return window.__stay") != 1; }, 3s));
    EXPECT_EQ(p.driver->url().value_or(""), settings);
  }
  EXPECT_EQ(requests_to(p.desktop, "/vendor.html"), 0u);
  EXPECT_TRUE(p.gate.accepted().empty());
  EXPECT_TRUE(p.desktop.opened_links().empty());
  ASSERT_TRUE(p.driver->switch_to(main[0]).ok());
  EXPECT_TRUE(p.pos_shown(true));
  EXPECT_TRUE(p.reload_brings_the_pos());
}

TEST(Guard, OnlyTheVendorsPagesMayAskForAPassword) {
  REQUIRE_NAME_MAPPING();
  Guarded p;
  const std::string frame = p.https("other.example.test", "/__auth");
  p.desktop.serve("pos.html", replace_all(pos_page, "FRAME", "<iframe src=\"" + frame + "\"></iframe>"));
  ASSERT_TRUE(p.start()) << p.program->output();
  const std::string refusal =
      "refused an authentication request from https://other.example.test:" + std::to_string(p.desktop.https_port());
  ASSERT_TRUE(wait_until([&] { return count_of(p.program->output(), refusal) >= 1; })) << p.program->output();
  p.mark();
  EXPECT_TRUE(p.pos_shown(true));
  EXPECT_TRUE(p.reload_brings_the_pos());
  // The POS's own host may ask: no refusal for it.
  ASSERT_TRUE(
      p.driver->execute("location.href = arguments[0]; return 1", Json{p.https("pos.halvi.example", "/__auth")}).ok());
  ASSERT_TRUE(wait_until([&] { return requests_to(p.desktop, "/__auth", "pos.halvi.example") >= 1; }));
  EXPECT_FALSE(wait_until([&] { return count_of(p.program->output(), "from https://pos.halvi.example") > 0; }, 2s));
}
