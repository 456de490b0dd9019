/*
 * Tests for the settings window and for popup windows, run against a fake shell that records
 * windows, the calls made on them, addresses handed to the system and posted main-thread jobs. The
 * settings tests cover its fixed attributes, reuse of one window, logging of build failures,
 * building through the main thread and its navigation filter. The popup tests cover size clamping,
 * the https-only address check, label numbering and its wrap, building as a posted job, and the
 * navigation rule that keeps a page, hands it to the system or sends it to the main window and
 * closes the popup. Each test calls a function on `f.app`, then reads the fake shell, captured
 * logs or app state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app_fixture.hpp"
#include "popups.hpp"
#include "runtime.hpp"
#include "settings_window.hpp"
#include "wait.hpp"

using namespace halvi;
using halvi::shell::NavigationDecision;
using halvi::testing::FakeShell;
using halvi::testing::LogCapture;
using halvi::testing::Sandbox;
using halvi::testing::wait_until;

namespace {

// Tests that build windows use this, so a running runtime and a main window at the trusted entity
// address exist before the call under test.
struct Fixture : halvi::testing::AppFixture {
  Fixture() {
    start_runtime(2, 1);
    // Kept so navigation tests can read the main window's recorded calls, such as the navigate,
    // unminimize, show, focus sequence.
    main = shell.add_window("main", "https://pos.halvi.example/entity");
  }
};

}  // namespace

// The spec is plain data, checked without a runtime; it has no init script, where a popup's spec
// has a non-empty one.
TEST(SettingsWindow, Attributes) {
  auto spec = settings_window_spec();
  EXPECT_EQ(spec.label, "settings");
  EXPECT_EQ(spec.url, "halvi://localhost/settings.html");
  EXPECT_EQ(spec.title, "Halvi settings");
  EXPECT_EQ(spec.width, 760);
  EXPECT_EQ(spec.height, 780);
  EXPECT_EQ(spec.min_width, 560);
  EXPECT_EQ(spec.min_height, 500);
  EXPECT_FALSE(spec.init_script);
  EXPECT_TRUE(spec.visible);
}

// The hide before the second open makes the reused window's recorded calls show what reopening
// does to an existing window.
TEST(SettingsWindow, OpenedTwiceIsOneWindowShownAndFocused) {
  Fixture f;
  open_settings_window(*f.app);
  auto settings = f.shell.fake_window("settings");
  ASSERT_TRUE(settings);
  (void)settings->hide();
  open_settings_window(*f.app);
  EXPECT_EQ(f.shell.window_labels(), (std::vector<std::string>{"main", "settings"}));
  // No second window is built: the same fake object only gets shown and focused after the earlier
  // hide.
  EXPECT_EQ(settings->calls(), (std::vector<std::string>{"hide", "show", "focus"}));
  EXPECT_TRUE(settings->visible());
  // Closed, it is built anew the next time.
  EXPECT_TRUE(f.shell.request_close("settings"));
  open_settings_window(*f.app);
  EXPECT_NE(f.shell.fake_window("settings"), settings);
}

// A failing build is logged once at error level, with the shell's failure text after the `settings
// window: ` prefix.
TEST(SettingsWindow, ABuildFailureIsLogged) {
  Fixture f;
  LogCapture logs;
  f.shell.fail_create_window("no display");
  open_settings_window(*f.app);
  EXPECT_EQ(logs.count("halvi_desktop_lib::ui", spdlog::level::err, "settings window: no display"), 1u);
}

// Both spawns return without waiting; stopping the runtime after the window appears lets any
// second task finish, and the count of two labels shows it added no duplicate.
TEST(SettingsWindow, TheTaskReturnsAtOnce) {
  Fixture f;
  spawn_open_settings_task(*f.app);
  spawn_open_settings_task(*f.app);
  ASSERT_TRUE(wait_until([&] { return f.shell.fake_window("settings") != nullptr; }));
  f.runtime->stop();
  EXPECT_EQ(f.shell.window_labels().size(), 2u);
}

// Windows are made on the main thread: a task asks for one there and waits
// for it without holding its thread (a busy main loop holds only the window).
TEST(SettingsWindow, TheTaskAsksTheMainThreadAndAwaitsIt) {
  Fixture f;
  // Posted main-thread jobs are queued instead of run, so the window cannot exist until
  // `run_posts` runs the one job.
  f.shell.hold_posts(true);
  spawn_open_settings_task(*f.app);
  ASSERT_TRUE(wait_until([&] { return f.shell.held_posts() == 1; }));
  EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(f.shell.run_posts(), 1u);
  EXPECT_EQ(f.shell.window_labels(), (std::vector<std::string>{"main", "settings"}));
}

// Loopback hosts, the app's own scheme and about:blank are allowed; a remote https host, data:,
// mailto: and an address that does not parse are refused.
TEST(SettingsWindow, NavigationRule) {
  struct Case {
    const char* address;
    bool allowed;
  };
  for (Case c :
       {Case{"halvi://localhost/settings.html", true}, Case{"halvi://localhost/", true}, Case{"about:blank", true},
        Case{"http://localhost/", true}, Case{"https://localhost:9/x", true}, Case{"https://pos.halvi.example/", false},
        Case{"data:text/html,x", false}, Case{"mailto:a@b.example", false}, Case{"not an address", false}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(settings_navigation_filter(c.address),
              c.allowed ? NavigationDecision::Allow : NavigationDecision::Refuse);
  }
  // Nothing opens elsewhere.
  Fixture f;
  open_settings_window(*f.app);
  // Refusing here does not forward the address to the system opener, unlike a popup's new-window
  // rule.
  f.shell.fake_window("settings")->spec().navigation_rule("https://pos.halvi.example/");
  EXPECT_TRUE(f.shell.opened_urls().empty());
}

// Width is held to 240..1600 and height to 200..1200; below range, zero, negative and NaN all give
// the minimum. For example 100x3000 becomes 240x1200, and 5000x50 becomes 1600x200.
TEST(Popup, SizesAreClamped) {
  struct Case {
    double width, height, expected_width, expected_height;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Case c :
       {Case{100, 3000, 240, 1200}, Case{5000, 50, 1600, 200}, Case{400, 300, 400, 300}, Case{240, 200, 240, 200},
        Case{1600, 1200, 1600, 1200}, Case{-5, 0, 240, 200}, Case{nan, nan, 240, 200}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // A fresh fixture for each case keeps the popup counter at its start, so the window is always
    // `popup-1`.
    Fixture f;
    open_popup(*f.app, "New order", "https://pos.halvi.example/n/1", true, c.width, c.height);
    auto popup = f.shell.fake_window("popup-1");
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->spec().width, c.expected_width);
    EXPECT_EQ(popup->spec().height, c.expected_height);
  }
}

// Only https addresses build a popup; the counter moves only when one is built, so the fourth call
// gets `popup-2`, not `popup-4`.
TEST(Popup, AttributesAndNumbers) {
  Fixture f;
  LogCapture logs;
  open_popup(*f.app, "Order 7", "https://pos.halvi.example/n/7", true, 400, 300);
  open_popup(*f.app, "ignored", "http://pos.halvi.example/n/8", false, 400, 300);
  open_popup(*f.app, "ignored", "::not a url::", false, 400, 300);
  open_popup(*f.app, "Order 9", "https://orders.example.com/9", false, 400, 300);
  EXPECT_EQ(f.shell.window_labels(), (std::vector<std::string>{"main", "popup-1", "popup-2"}));
  EXPECT_EQ(logs.count("halvi_desktop_lib::ui", spdlog::level::warn, "popup: ignored non-https url"), 1u);
  // The http address gives the one warning; the unparsable one fails silently, so the total is
  // exactly one line.
  EXPECT_EQ(logs.lines().size(), 1u);  // the address that does not parse leaves no line
  const auto& spec = f.shell.fake_window("popup-1")->spec();
  EXPECT_EQ(spec.title, "Order 7");
  EXPECT_EQ(spec.url, "https://pos.halvi.example/n/7");
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.init_script && !spec.init_script->empty());
  EXPECT_TRUE(spec.navigation_rule && spec.new_window_rule);
  EXPECT_FALSE(f.shell.fake_window("popup-2")->spec().always_on_top);
  // Its new windows are refused and go to the system.
  EXPECT_EQ(spec.new_window_rule("https://example.com/x"), NavigationDecision::Refuse);
  EXPECT_EQ(f.shell.opened_urls(), std::vector<std::string>{"https://example.com/x"});
}

// Starting the counter at the largest 32-bit value, two popups get the labels 4294967295 and 0: it
// wraps without failing or skipping.
TEST(Popup, TheCounterWraps) {
  Fixture f;
  f.app->state->popup_seq = std::numeric_limits<std::uint32_t>::max();
  open_popup(*f.app, "a", "https://pos.halvi.example/a", false, 300, 300);
  open_popup(*f.app, "b", "https://pos.halvi.example/b", false, 300, 300);
  EXPECT_TRUE(f.shell.fake_window("popup-4294967295"));
  EXPECT_TRUE(f.shell.fake_window("popup-0"));
}

// `open_popup` only posts the build and returns; the label is checked by prefix only, since its
// number comes from the counter.
TEST(Popup, IsBuiltByAJobForTheMainThreadAndTheCallerGoesOn) {
  Fixture f;
  f.shell.hold_posts(true);
  open_popup(*f.app, "New order", "https://pos.halvi.example/o/1", true, 450, 450);
  EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(f.shell.run_posts(), 1u);
  ASSERT_EQ(f.shell.window_labels().size(), 2u);
  EXPECT_EQ(f.shell.window_labels()[1].rfind(std::string(popup_label_prefix), 0), 0u);
}

// Unlike the settings window, a popup build failure is a warning, with the shell's text after
// `popup: `.
TEST(Popup, ABuildFailureIsAWarning) {
  Fixture f;
  LogCapture logs;
  f.shell.fail_create_window("label taken");
  open_popup(*f.app, "a", "https://pos.halvi.example/a", false, 300, 300);
  EXPECT_EQ(logs.count("halvi_desktop_lib::ui", spdlog::level::warn, "popup: label taken"), 1u);
}

// From a popup opened at orders.example.com, any address on that host stays whatever its scheme,
// as do data:, about: and blob: pages; other hosts, other schemes and plain http to the trusted
// host go to the system; https on the trusted host or its parent domain goes to the main window,
// and the popup is closed.
TEST(PopupNavigation, RulesInOrder) {
  enum Outcome { Stay, System, Main };
  struct Case {
    std::string address;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"https://orders.example.com/other-page", Stay},
      {"http://orders.example.com/any-scheme", Stay},
      {"data:text/html,x", Stay},
      {"about:blank", Stay},
      {"blob:https://orders.example.com/1", Stay},
      {"https://elsewhere.example.com/", System},
      {"mailto:x@example.com", System},
      {"http://pos.halvi.example/", System},
      {"https://pos.halvi.example/entity/current-order", Main},
      {"https://halvi.example/", Main},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Fixture f;
    open_popup(*f.app, "t", "https://orders.example.com/start", false, 300, 300);
    auto popup = f.shell.fake_window("popup-1");
    ASSERT_TRUE(popup);
    auto decision = popup->spec().navigation_rule(c.address);
    EXPECT_EQ(decision, c.outcome == Stay ? NavigationDecision::Allow : NavigationDecision::Refuse);
    EXPECT_EQ(f.shell.opened_urls(),
              c.outcome == System ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    if (c.outcome == Main) {
      EXPECT_EQ(f.main->calls(), (std::vector<std::string>{"navigate " + c.address, "unminimize", "show", "focus"}));
      // The popup is closed asynchronously after the rule returns, so the test waits for its label
      // to vanish.
      EXPECT_TRUE(wait_until([&] { return f.shell.fake_window("popup-1") == nullptr; }));
    } else {
      EXPECT_TRUE(f.main->calls().empty());
      // Stopping the runtime lets any queued task finish, so finding the popup afterwards shows
      // nothing was queued to close it.
      f.runtime->stop();
      EXPECT_TRUE(f.shell.fake_window("popup-1"));
    }
  }
}

// With no main window to navigate, the trusted address is still refused and the popup still
// closed.
TEST(PopupNavigation, TrustedAddressWithoutAMainWindowStillClosesThePopup) {
  Fixture f;
  f.shell.remove_window("main");
  open_popup(*f.app, "t", "https://orders.example.com/start", false, 300, 300);
  auto rule = f.shell.fake_window("popup-1")->spec().navigation_rule;
  EXPECT_EQ(rule("https://pos.halvi.example/x"), NavigationDecision::Refuse);
  EXPECT_TRUE(wait_until([&] { return f.shell.fake_window("popup-1") == nullptr; }));
}

// A popup that starts on a trusted host keeps pages on its own host; only a different trusted host
// goes to the main window.
TEST(PopupNavigation, APopupOnATrustedHostKeepsItsOwnPages) {
  Fixture f;
  open_popup(*f.app, "t", "https://pos.halvi.example/notice", false, 300, 300);
  auto rule = f.shell.fake_window("popup-1")->spec().navigation_rule;
  EXPECT_EQ(rule("https://pos.halvi.example/notice/2"), NavigationDecision::Allow);
  EXPECT_EQ(rule("https://app.halvi.example/"), NavigationDecision::Refuse);
  EXPECT_EQ(f.main->calls().front(), "navigate https://app.halvi.example/");
}

// A close for a label with no window is a no-op; the other windows stay.
TEST(CloseWindowTask, ClosesByLabelAndIgnoresMissingWindows) {
  Fixture f;
  f.shell.add_window("popup-3", "https://pos.halvi.example/");
  spawn_close_window_task(*f.app, "popup-3");
  spawn_close_window_task(*f.app, "popup-404");
  EXPECT_TRUE(wait_until([&] { return f.shell.fake_window("popup-3") == nullptr; }));
  EXPECT_TRUE(f.shell.fake_window("main"));
}
