/*
 * Tests the menu bar and tray menus, how each menu id sent to on_menu_event turns into window,
 * settings or shell actions, zoom saving and bounds, tray icon clicks, and the tray status line.
 * Each test builds its own Fixture, so recorded calls start empty. Assertions read the fake main
 * window's calls() and evals(), the fake shell's opened URLs, exits and tray history, and the
 * stored settings. describe flattens a menu tree into one string per item, so a whole menu can be
 * compared as a single vector.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app_fixture.hpp"
#include "halvi/build_config.hpp"
#include "main_window.hpp"
#include "menus.hpp"
#include "mqtt_slot.hpp"
#include "runtime.hpp"
#include "tray_status.hpp"
#include "wait.hpp"

using namespace halvi;
using halvi::shell::MenuItem;
using halvi::testing::FakeShell;
using halvi::testing::Sandbox;
using halvi::testing::wait_until;

namespace {

// Gives each test a fresh app with the runtime started and a main window on the local start page;
// `main` is the fake window whose recorded calls the tests inspect.
struct Fixture : halvi::testing::AppFixture {
  Fixture() {
    start_runtime(1, 1);
    main = shell.add_window("main", "halvi://localhost/index.html");
  }
};

// What a menu looks like, one line per item.
std::vector<std::string> describe(const std::vector<MenuItem>& items, const std::string& indent = "") {
  // Items come out in menu order. A submenu prints its label in brackets, then its children one
  // level deeper through recursion, two spaces per level. A standard item prints its enum value,
  // so the test does not depend on platform labels. Every other kind takes the default branch as
  // "id label", with " (disabled)" added when not enabled; a disabled item "status" with label
  // "Orders: connecting…" gives "status Orders: connecting… (disabled)".
  std::vector<std::string> out;
  for (const auto& m : items) {
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        out.push_back(indent + "---");
        break;
      case MenuItem::Kind::Standard:
        out.push_back(indent + "standard " + std::to_string(static_cast<int>(m.standard)));
        break;
      case MenuItem::Kind::Submenu: {
        out.push_back(indent + "[" + m.label + "]");
        auto sub = describe(m.children, indent + "  ");
        out.insert(out.end(), sub.begin(), sub.end());
        break;
      }
      default:
        out.push_back(indent + m.id + " " + m.label + (m.enabled ? "" : " (disabled)"));
    }
  }
  return out;
}

}  // namespace

TEST(Menus, MenuBarItemsAndLabels) {
  using S = shell::StandardItem;
  // Builds the same string describe makes for a standard item one level inside a submenu.
  auto standard = [](S s) { return "  standard " + std::to_string(static_cast<int>(s)); };
  const std::vector<std::string> expected = {
      "[Halvi]",
      "  settings Settings…",
      "  ---",
      "  helpline Help guide",
      "  support Online support",
      "  ---",
      "  hide Close window",
      "  quit Quit Halvi",
      "  ---",
      standard(S::About),
      "[Edit]",
      standard(S::Undo),
      standard(S::Redo),
      "  ---",
      standard(S::Cut),
      standard(S::Copy),
      standard(S::Paste),
      standard(S::SelectAll),
      "[View]",
      "  reload Reload",
      "  ---",
      "  zoom_reset Actual size",
      "  zoom_in Zoom in",
      "  zoom_out Zoom out",
      "  ---",
      "  fullscreen Full screen",
      "  devtools Developer tools",
      "[Order]",
      "  place_order Place order",
      "  current_order Current orders",
      "  order_history Order history",
  };
  // Compares the whole bar in order, so moving, adding or relabelling any item fails here.
  EXPECT_EQ(describe(build_menu_bar()), expected);
  // The tray menu is flat, so nothing is indented, and the status item starts disabled with the
  // connecting text.
  EXPECT_EQ(describe(build_tray_menu()),
            (std::vector<std::string>{"show Open Halvi", "status Orders: connecting… (disabled)", "---",
                                      "settings Settings…", "quit Quit Halvi"}));
  // "…" is the one character U+2026.
  EXPECT_EQ(build_tray_menu()[3].label, "Settings\xE2\x80\xA6");
}

// Each step goes through the settings, the settings.json file in the data folder and the main
// window's zoom. 2.0 is the upper bound and 0.5 the lower. Eight zoom_out steps from 1.0 are more
// than the five that would reach 0.5, so the bound is what holds the value there.
TEST(Zoom, StepsAreSavedAppliedAndBounded) {
  Fixture f;
  on_menu_event(*f.app, "zoom_in");
  EXPECT_EQ(f.stored().zoom, 1.1);
  EXPECT_EQ(f.main->zoom(), 1.1);
  // The file text must contain the key and value exactly as written, with one space after the
  // colon.
  EXPECT_NE(Sandbox::read_file(*f.app->folders.data / "settings.json").find("\"zoom\": 1.1"), std::string::npos);
  for (int i = 0; i < 9; ++i) on_menu_event(*f.app, "zoom_in");
  EXPECT_EQ(f.stored().zoom, 2.0);
  on_menu_event(*f.app, "zoom_in");
  EXPECT_EQ(f.stored().zoom, 2.0);
  on_menu_event(*f.app, "zoom_reset");
  EXPECT_EQ(f.stored().zoom, 1.0);
  EXPECT_EQ(f.main->zoom(), 1.0);
  for (int i = 0; i < 8; ++i) on_menu_event(*f.app, "zoom_out");
  EXPECT_EQ(f.stored().zoom, 0.5);
  EXPECT_EQ(f.main->zoom(), 0.5);
}

// Each step adds 0.1 to the stored double and does not snap to a grid of tenths, so two steps give
// exactly the floating-point sum, which differs from the literal 1.2.
TEST(Zoom, StepsAccumulateAsComputed) {
  Fixture f;
  on_menu_event(*f.app, "zoom_in");
  on_menu_event(*f.app, "zoom_in");
  EXPECT_EQ(f.stored().zoom, 1.0 + 0.1 + 0.1);  // 1.2000000000000002
  EXPECT_NE(f.stored().zoom, 1.2);
}

TEST(Zoom, AStoredZoomThatIsNotANumberLosesToTheBound) {
  for (auto [id, expected] : {std::pair{"zoom_in", 2.0}, std::pair{"zoom_out", 0.5}, std::pair{"zoom_reset", 1.0}}) {
    SCOPED_TRACE(id);
    Fixture f;
    // Writes NaN straight into the settings under their lock, bypassing the menu code, so only the
    // handler's treatment of the stored value is tested.
    f.app->state->settings.lock()->zoom = std::numeric_limits<double>::quiet_NaN();
    on_menu_event(*f.app, id);
    EXPECT_EQ(f.app->state->settings.copy().zoom, expected);
  }
}

TEST(Zoom, SavedWithoutAMainWindow) {
  Fixture f;
  f.shell.remove_window("main");
  on_menu_event(*f.app, "zoom_out");
  // With no window to apply it to, the new value is still stored.
  EXPECT_EQ(f.stored().zoom, 0.9);
}

// Each event flips the window's current state. calls() must list exactly one shell call per event,
// so a toggle that sets the state twice or reads it wrongly shows up here.
TEST(Menus, FullScreenAndDeveloperToolsToggleOnceEach) {
  Fixture f;
  on_menu_event(*f.app, "fullscreen");
  EXPECT_TRUE(*f.main->is_fullscreen());
  on_menu_event(*f.app, "fullscreen");
  EXPECT_FALSE(*f.main->is_fullscreen());
  on_menu_event(*f.app, "devtools");
  EXPECT_TRUE(*f.main->is_devtools_open());
  on_menu_event(*f.app, "devtools");
  EXPECT_FALSE(*f.main->is_devtools_open());
  EXPECT_EQ(f.main->calls(),
            (std::vector<std::string>{"fullscreen on", "fullscreen off", "devtools open", "devtools close"}));
}

// Order items act only when the main window's URL is on the host these tests treat as trusted. The
// local start page, a URL that cannot be read and a foreign host all leave the window untouched.
// On the trusted host the window navigates to that origin plus the item's path.
TEST(Menus, OrderPagesOnlyOnTrustedPages) {
  struct Case {
    const char* id;
    const char* path;
  };
  for (Case c : {Case{"place_order", "/entity/place-order"}, Case{"current_order", "/entity/current-order"},
                 Case{"order_history", "/entity/order-history"}}) {
    SCOPED_TRACE(c.id);
    Fixture f;
    on_menu_event(*f.app, c.id);  // the local start page
    EXPECT_TRUE(f.main->evals().empty());
    EXPECT_TRUE(f.main->calls().empty());
    f.main->set_url("https://pos.halvi.example/entity/dashboard");
    // fail_url makes reading the URL fail, and that must count the same as an untrusted page.
    f.main->fail_url(true);
    on_menu_event(*f.app, c.id);
    EXPECT_TRUE(f.main->evals().empty());
    f.main->fail_url(false);
    f.main->set_url("https://example.com/");
    on_menu_event(*f.app, c.id);
    EXPECT_TRUE(f.main->evals().empty());
    f.main->set_url("https://pos.halvi.example/entity/dashboard");
    on_menu_event(*f.app, c.id);
    // Loaded by the program, not by a script in the page: it works also
    // when the page's process is gone.
    EXPECT_TRUE(f.main->evals().empty());
    // calls() accumulates over the whole case and is still empty before the last event, so these
    // four entries come only from the trusted page: navigation first, then bringing the window
    // forward.
    EXPECT_EQ(f.main->calls(), (std::vector<std::string>{"navigate https://pos.halvi.example" + std::string(c.path),
                                                         "unminimize", "show", "focus"}));
  }
}

// Reload uses the shell's reload and not a script. Help and support open build-time URLs through
// the shell, one entry per click, with repeats kept.
TEST(Menus, OtherItems) {
  Fixture f;
  on_menu_event(*f.app, "reload");
  EXPECT_EQ(f.main->calls(), std::vector<std::string>{"reload"});
  EXPECT_TRUE(f.main->evals().empty());
  on_menu_event(*f.app, "helpline");
  on_menu_event(*f.app, "support");
  on_menu_event(*f.app, "support");
  EXPECT_EQ(f.shell.opened_urls(),
            (std::vector<std::string>{std::string(build::help_url), std::string(build::support_url),
                                      std::string(build::support_url)}));
  (void)f.main->hide();
  on_menu_event(*f.app, "show");
  EXPECT_TRUE(f.main->visible());
  // Ids match exactly and case-sensitively; the status item and unknown or empty ids do nothing
  // and never exit the app.
  for (std::string id : {"status", "Quit", "QUIT", "zoom-in", "", "unknown"}) on_menu_event(*f.app, id);
  EXPECT_TRUE(f.shell.exits().empty());
  on_menu_event(*f.app, "quit");
  // Quit exits once, with code 0.
  EXPECT_EQ(f.shell.exits(), std::vector<int>{0});
}

// With no main window, window items must neither exit nor create a window in its place;
// window_labels() stays empty.
TEST(Menus, WithoutAMainWindowTheWindowItemsDoNothing) {
  Fixture f;
  f.shell.remove_window("main");
  for (std::string id : {"show", "hide", "reload", "devtools", "fullscreen", "place_order"}) on_menu_event(*f.app, id);
  EXPECT_TRUE(f.shell.exits().empty());
  EXPECT_TRUE(f.shell.window_labels().empty());
}

TEST(Menus, SettingsOpensTheSettingsWindowInATask) {
  Fixture f;
  on_menu_event(*f.app, "settings");
  // The settings window opens from a task and not during the call, so the test polls for it.
  ASSERT_TRUE(wait_until([&] { return f.shell.fake_window("settings") != nullptr; }));
}

TEST(Tray, OnlyAReleasedLeftClickShowsTheMainWindow) {
  using E = shell::TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    on_tray_icon_event(*f.app, c.event);
    EXPECT_EQ(f.main->calls().size(), c.shows ? 3u : 0u);
  }
}

// The tray uses the app's default window icon. A value-initialised event produces the same three
// calls as a released left click, so it is handled as one.
TEST(Tray, TheSpecHandsIconEventsToTheHandler) {
  Fixture f;
  auto spec = build_tray(*f.app);
  EXPECT_EQ(spec.icon_rgba, f.app->context.default_window_icon);
  ASSERT_TRUE(spec.on_icon_event);
  spec.on_icon_event({});
  EXPECT_EQ(f.main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// set_tray_status reads the order connection slot without blocking. While another holder keeps the
// slot, it writes no line. Once the slot is free, it writes the true state exactly once. Every
// written line is appended to the fake tray's history.
TEST(Tray, StatusLineFollowsTheOrderConnection) {
  Fixture f;
  // Nothing is registered in tray_status yet, so no history exists to check.
  set_tray_status(*f.app);  // no item yet: nothing
  auto tray = f.shell.create_tray(build_tray(*f.app));
  *f.app->state->tray_status.lock() = tray.value();
  // An empty slot writes "Orders: not connected".
  set_tray_status(*f.app);  // no connection
  auto status = std::make_shared<ConnStatus>();
  {
    // try_lock must succeed because nothing else holds the slot at this point.
    auto slot = f.app->state->orders.slot.try_lock();
    ASSERT_TRUE(slot);
    MqttConnection c;
    c.topics = std::make_shared<TopicSet>();
    c.status = status;
    **slot = std::move(c);
  }
  status->set(true);
  set_tray_status(*f.app);
  status->set(false);
  set_tray_status(*f.app);
  // The state becomes connected while the slot is held, so the deferred line must say connected.
  status->set(true);
  const std::vector<std::string> before = {"Orders: not connected", "Orders: connected", "Orders: not connected"};
  {
    // Someone holds the slot: never waited for, and no guess is shown...
    auto held = f.app->state->orders.slot.try_lock();
    ASSERT_TRUE(held);
    set_tray_status(*f.app);
    set_tray_status(*f.app);
    // Both calls made while the slot was held added nothing.
    EXPECT_EQ(f.shell.tray_status()->history(), before);
  }
  // ...until the slot is free again: then the line shows the true state, once.
  std::vector<std::string> after = before;
  // Only one line is added after release, although two calls were made while the slot was held.
  after.push_back("Orders: connected");
  EXPECT_TRUE(wait_until([&] { return f.shell.tray_status()->history() == after; }))
      << f.shell.tray_status()->history().size();
  // The look at the state lets go of the slot.
  EXPECT_TRUE(wait_until([&] { return f.app->state->orders.slot.try_lock().has_value(); }));
}

TEST(Tray, ReloadMainPage) {
  Fixture f;
  reload_main_page(*f.app);
  // The shell's reload, which also brings back a page whose process is gone.
  EXPECT_EQ(f.main->calls(), std::vector<std::string>{"reload"});
  EXPECT_TRUE(f.main->evals().empty());
  f.shell.remove_window("main");
  // With no main window this call only has to return without acting.
  reload_main_page(*f.app);
}
