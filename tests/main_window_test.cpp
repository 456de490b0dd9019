/*
 * Tests the main window's rules against a fake shell: which addresses it may load, which it
 * refuses and hands to the system opener, and how new-window requests are always refused. It also
 * covers when a finished page load emits deviceOnline, and how closing the main window hides it to
 * the tray or ends the program depending on keepInTray. Each Fixture creates the window from
 * main_window_spec and installs on_window_event as the shell's window event hook, so close
 * requests and menu events run through the program's own handling.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "bridge.hpp"
#include "main_window.hpp"
#include "menus.hpp"
#include "sandbox.hpp"
#include "window_rules.hpp"

using namespace halvi;
using halvi::shell::NavigationDecision;
using halvi::testing::FakeShell;
using halvi::testing::LogCapture;
using halvi::testing::Sandbox;

namespace {

struct Fixture : halvi::testing::AppFixture {
  Fixture() {
    auto r = shell.create_window(main_window_spec(*app));
    main = std::static_pointer_cast<halvi::testing::FakeWebview>(r.value());
    // Routing window events to on_window_event makes request_close exercise the real close
    // handling.
    shell.set_window_event_hook([this](shell::Webview& w, shell::WindowEvent& e) { on_window_event(*app, w, e); });
  }
};

}  // namespace

// Each address gets a fresh Fixture, so opened_urls counts only that case's hand-off. An allowed
// address loads in the window; a refused one is either passed to the system opener or dropped.
TEST(MainNavigation, RulesInOrder) {
  struct Case {
    std::string address;
    bool allowed;
    bool opened;  // handed to the system (and opened: its scheme is one of the five)
  };
  // Allowed are the app scheme on localhost, and https on the listed hosts or their subdomains
  // whatever the host's case or port. Plain http, lookalike hosts, other web addresses and the
  // mail, phone and custom schemes are refused and opened. The file, javascript, ftp, data, blob
  // and about schemes go nowhere.
  const std::vector<Case> cases = {
      {"halvi://localhost/index.html", true, false},
      {"halvi://localhost/settings.html?x#y", true, false},
      // Never the POS's place, and nothing to open.
      {"data:text/html,hi", false, false},
      {"blob:https://pos.halvi.example/1234", false, false},
      {"about:blank", false, false},
      // Only the app scheme with its host is a local page; a local web server
      // is an ordinary network address.
      {"http://localhost:8080/", false, true},
      {"https://localhost/", false, true},
      {"halvi://other.example/", false, false},
      {"https://halvi.example/", true, false},
      {"https://pos.halvi.example/entity", true, false},
      {"https://POS.Halvi.Example:8443/x", true, false},
      {"https://a.b.halvi.example/", true, false},
      {"http://pos.halvi.example/", false, true},
      {"https://halvi.example.evil.example/", false, true},
      {"https://evilhalvi.example/", false, true},
      {"https://accounts.halvi-id.example/login", true, false},
      {"https://login.halvi-id.example/", true, false},
      {"http://accounts.halvi-id.example/login", false, true},
      {"https://tenant.auth.halvi-id.example/", true, false},
      {"https://auth.halvi-id.example.evil.example/", false, true},
      {"https://x.auth.halvi-id.example.other.example/", false, true},
      // The old defaults inside the vendor's domain are its own pages now.
      {"https://accounts.halvi.example/login", true, false},
      {"mailto:help@halvi.example", false, true},
      {"tel:+3312345678", false, true},
      {"whatsapp://send?phone=1", false, true},
      {"https://maps.example.com/place", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://files.example.com/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Fixture f;
    auto decision = main_navigation_filter(*f.app, c.address);
    EXPECT_EQ(decision, c.allowed ? NavigationDecision::Allow : NavigationDecision::Refuse);
    auto opened = f.shell.opened_urls();
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
  }
}

// A local page may lead only to another local page: the program loads the
// start page itself, and no network page brings one (the settings page) up.
TEST(MainNavigation, LocalPagesOnlyFromLocalPages) {
  struct Case {
    const char* address;
    const char* from;
    bool allowed;
  };
  // An empty from stands for the window's first page. A network page may follow a local one but
  // never the reverse, and an unparsable from counts as not local.
  const Case cases[] = {
      {"halvi://localhost/index.html", "", true},  // the window's first page
      {"halvi://localhost/settings.html", "halvi://localhost/index.html", true},
      // The app scheme's host is opaque: not lower-cased, so another host.
      {"HALVI://LOCALHOST/settings", "halvi://localhost/index.html", false},
      {"halvi://localhost/settings.html", "https://pos.halvi.example/entity", false},
      {"halvi://localhost/index.html", "https://accounts.halvi-id.example/login", false},
      {"halvi://localhost/index.html", "http://localhost:8080/", false},
      {"halvi://localhost/index.html", "not an address", false},
      {"http://localhost:8080/", "halvi://localhost/index.html", false},
      {"https://pos.halvi.example/", "halvi://localhost/index.html", true},
      {"about:blank", "https://pos.halvi.example/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(main_navigation_allowed(c.address, c.from), c.allowed) << c.address << " from " << c.from;

  // The filter takes the main window's current address.
  Fixture f;
  // main_navigation_filter takes the from address from the main window itself, so changing its URL
  // turns the same settings request from refused to allowed. A refused local page is not handed to
  // the opener.
  f.main->set_url("https://pos.halvi.example/entity");
  EXPECT_EQ(main_navigation_filter(*f.app, "halvi://localhost/settings.html"), NavigationDecision::Refuse);
  EXPECT_TRUE(f.shell.opened_urls().empty());
  f.main->set_url("halvi://localhost/index.html");
  EXPECT_EQ(main_navigation_filter(*f.app, "halvi://localhost/settings.html"), NavigationDecision::Allow);
}

TEST(MainNavigation, TheTopFrameHostsMirrorTheRule) {
  // The leading dot in each suffix keeps hosts that merely end in the same letters from matching,
  // as the lookalike cases above require.
  auto hosts = main_window_hosts();
  EXPECT_EQ(hosts.exact,
            (std::vector<std::string>{"halvi.example", "accounts.halvi-id.example", "login.halvi-id.example"}));
  EXPECT_EQ(hosts.suffixes, (std::vector<std::string>{".halvi.example", ".auth.halvi-id.example"}));
}

// deny_new_window always returns Refuse and never adds a window. It hands the address to the
// system opener only when the opener page is a trusted https page or a local page and the scheme
// may be opened. A sign-in host does not qualify, although the main window may navigate to it.
TEST(MainNavigation, NewWindowsAreRefusedAndOpenedElsewhereForTrustedAndLocalPagesOnly) {
  struct Case {
    const char* address;
    const char* opener;
    bool opened;
  };
  const Case cases[] = {
      {"https://pos.halvi.example/receipt", "https://pos.halvi.example/entity", true},
      {"https://example.com/", "halvi://localhost/index.html", true},
      {"mailto:help@halvi.example", "https://halvi.example/", true},
      {"file:///x", "https://pos.halvi.example/", false},  // not a scheme the system may open
      {"mailto:a@b.example", "https://other.example.test/", false},
      {"https://example.com/", "https://accounts.halvi-id.example/login", false},
      {"https://example.com/", "http://pos.halvi.example/", false},
      {"https://example.com/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + std::string(" by ") + c.opener);
    Fixture f;
    EXPECT_EQ(deny_new_window(*f.app, c.address, c.opener), NavigationDecision::Refuse);
    EXPECT_EQ(f.shell.opened_urls().size(), c.opened ? 1u : 0u);
    EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
  }
  // The window's rule takes the asking window's own page.
  Fixture f;
  // The rule kept in the window spec reads the window's current address at call time. It allows
  // opening from the local start page but not from an untrusted page, so only /a reaches the
  // opener.
  auto rule = f.main->spec().new_window_rule;
  EXPECT_EQ(rule("https://example.com/a"), NavigationDecision::Refuse);  // the local start page
  f.main->set_url("https://other.example.test/");
  EXPECT_EQ(rule("https://example.com/b"), NavigationDecision::Refuse);
  EXPECT_EQ(f.shell.opened_urls(), std::vector<std::string>{"https://example.com/a"});
  // A failing opener changes nothing.
  f.shell.fail_open_url("no browser");
  EXPECT_EQ(deny_new_window(*f.app, "https://example.com/", "https://halvi.example/"), NavigationDecision::Refuse);
}

// Only Finished loads of a trusted page emit deviceOnline, and every reload emits again. The local
// start page and a Started load emit nothing.
TEST(MainPageLoad, DeviceOnlineAfterFinishedLoadsOfTrustedPagesOnly) {
  Fixture f;
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Finished);  // the local start page
  f.main->set_url("https://pos.halvi.example/entity");
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Started);
  EXPECT_TRUE(f.main->evals().empty());
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Finished);
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Finished);  // a reload
  std::string expected =
      bridge::emission_script("https://pos.halvi.example", "deviceOnline", Json(std::string(64, 'a')));
  EXPECT_EQ(f.main->evals(), (std::vector<std::string>{expected, expected}));
}

TEST(MainWindow, ShowUnminimisesShowsAndFocuses) {
  Fixture f;
  show_main_window(*f.app);
  EXPECT_EQ(f.main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  f.shell.remove_window("main");
  // With the main window gone the call must do nothing and return quietly.
  show_main_window(*f.app);  // no main window: nothing
}

// Closing with keepInTray, which this fixture starts with, returns false so the window survives
// and is only hidden. The first close shows a notice and sets trayHintShown, saving it to
// settings.json.
TEST(MainWindowClose, KeepInTrayHidesWithANoticeOnce) {
  Fixture f;
  (void)f.main->show();
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_FALSE(f.main->visible());
  ASSERT_EQ(f.shell.notifications().size(), 1u);
  EXPECT_EQ(f.shell.notifications()[0].title, "Halvi is still running");
  EXPECT_EQ(f.shell.notifications()[0].body, "Orders keep printing. Open Halvi from the tray icon, or quit it there.");
  EXPECT_TRUE(f.stored().trayHintShown);
  EXPECT_NE(Sandbox::read_file(*f.app->folders.data / "settings.json").find("\"trayHintShown\": true"),
            std::string::npos);
  // The second close hides without a notice; the window never goes.
  (void)f.main->show();
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_FALSE(f.main->visible());
  EXPECT_EQ(f.shell.notifications().size(), 1u);
  EXPECT_TRUE(f.shell.exits().empty());
  EXPECT_TRUE(f.shell.fake_window("main"));
}

TEST(MainWindowClose, NoticeWasShownBeforeMeansNoNotice) {
  Fixture f;
  f.app->state->settings.lock()->trayHintShown = true;
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_TRUE(f.shell.notifications().empty());
  EXPECT_FALSE(std::filesystem::exists(*f.app->folders.data / "settings.json"));  // nothing changed, nothing saved
}

TEST(MainWindowClose, WithoutKeepInTrayTheProgramEnds) {
  Fixture f;
  f.app->state->settings.lock()->keepInTray = false;
  // Returning true lets the window close, and the program exits with code 0.
  EXPECT_TRUE(f.shell.request_close("main"));
  EXPECT_EQ(f.shell.exits(), std::vector<int>{0});
  EXPECT_TRUE(f.shell.notifications().empty());
}

// A plain file in place of the data folder makes every settings save fail. The flag is still set
// in memory, so the second close shows no notice.
TEST(MainWindowClose, AFailedSaveStillShowsTheNoticeOnceThisRun) {
  Fixture f;
  // The data folder is a file: every save fails.
  Sandbox::write_file(f.sandbox.root() / "blocker", "x");
  f.app->folders.data = f.sandbox.root() / "blocker";
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_EQ(f.shell.notifications().size(), 1u);
  EXPECT_TRUE(f.app->state->settings.copy().trayHintShown);
}

// A failing notification is only logged as a warning; the window is still hidden and the hint
// still recorded.
TEST(MainWindowClose, AFailingNotificationIsLoggedOnly) {
  Fixture f;
  LogCapture logs;
  f.shell.fail_notifications("no daemon");
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_FALSE(f.main->visible());
  EXPECT_EQ(logs.count("halvi_desktop_lib::ui", spdlog::level::warn, "notification: no daemon"), 1u);
  EXPECT_TRUE(f.stored().trayHintShown);
}

// Only the window labelled main has the tray behaviour. The settings window and a popup close
// normally and leave trayHintShown unset.
TEST(MainWindowClose, OtherWindowsCloseNormally) {
  Fixture f;
  f.shell.add_window("settings", "halvi://localhost/settings.html");
  f.shell.add_window("popup-1", "https://pos.halvi.example/n");
  EXPECT_TRUE(f.shell.request_close("settings"));
  EXPECT_TRUE(f.shell.request_close("popup-1"));
  EXPECT_TRUE(f.shell.notifications().empty());
  EXPECT_FALSE(f.stored().trayHintShown);
  EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
}

TEST(MainWindowClose, CloseWindowMenuItemIsTheCloseButton) {
  // The "hide" menu item takes the same close path: with keepInTray the window stays and the
  // notice shows, without it the program exits with 0.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    Fixture f;
    f.app->state->settings.lock()->keepInTray = keep;
    on_menu_event(*f.app, "hide");
    EXPECT_EQ(f.shell.fake_window("main") != nullptr, keep);
    EXPECT_EQ(f.shell.notifications().size(), keep ? 1u : 0u);
    EXPECT_EQ(f.shell.exits(), keep ? std::vector<int>{} : std::vector<int>{0});
  }
}
