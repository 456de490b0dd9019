#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "ui.hpp"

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
    shell.set_window_event_hook([this](shell::Webview& w, shell::WindowEvent& e) { on_window_event(*app, w, e); });
  }
};

}  // namespace

TEST(MainNavigation, RulesInOrder) {
  struct Case {
    std::string address;
    bool allowed;
    bool opened;  // handed to the system (and opened: its scheme is one of the five)
  };
  const std::vector<Case> cases = {
      {"halvi://localhost/index.html", true, false},
      {"halvi://localhost/settings.html?x#y", true, false},
      {"data:text/html,hi", true, false},
      {"blob:https://pos.halvi.example/1234", true, false},
      {"about:blank", true, false},
      {"http://localhost:8080/", true, false},  // the app host, whatever the scheme
      {"https://halvi.example/", true, false},
      {"https://pos.halvi.example/entity", true, false},
      {"https://POS.Halvi.Example:8443/x", true, false},
      {"https://a.b.halvi.example/", true, false},
      {"http://pos.halvi.example/", false, true},
      {"https://halvi.example.evil.example/", false, true},
      {"https://evilhalvi.example/", false, true},
      {"https://accounts.halvi.example/login", true, false},
      {"https://login.halvi.example/", true, false},
      {"http://accounts.halvi.example/login", false, true},
      {"https://tenant.auth.halvi.example/", true, false},
      {"https://auth.halvi.example.evil.example/", false, true},
      {"https://x.auth.halvi.example.other.example/", false, true},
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

TEST(MainNavigation, NewWindowsAreRefusedAndOpenedElsewhere) {
  Fixture f;
  for (std::string address : {"https://pos.halvi.example/receipt", "https://example.com/", "file:///x"}) {
    EXPECT_EQ(deny_new_window(*f.app, address), NavigationDecision::Refuse);
  }
  EXPECT_EQ(f.shell.opened_urls(),
            (std::vector<std::string>{"https://pos.halvi.example/receipt", "https://example.com/"}));
  EXPECT_EQ(f.shell.window_labels(), std::vector<std::string>{"main"});
  // A failing opener changes nothing.
  f.shell.fail_open_url("no browser");
  EXPECT_EQ(deny_new_window(*f.app, "https://example.com/"), NavigationDecision::Refuse);
}

TEST(MainPageLoad, DeviceOnlineAfterFinishedLoadsOfTrustedPagesOnly) {
  Fixture f;
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Finished);  // the local start page
  f.main->set_url("https://pos.halvi.example/entity");
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Started);
  EXPECT_TRUE(f.main->evals().empty());
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Finished);
  on_main_page_load(*f.app, *f.main, shell::PageLoad::Finished);  // a reload
  std::string expected = "window.__hvEmit&&window.__hvEmit(\"deviceOnline\",\"" + std::string(64, 'a') + "\")";
  EXPECT_EQ(f.main->evals(), (std::vector<std::string>{expected, expected}));
}

TEST(MainWindow, ShowUnminimisesShowsAndFocuses) {
  Fixture f;
  show_main_window(*f.app);
  EXPECT_EQ(f.main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  f.shell.remove_window("main");
  show_main_window(*f.app);  // no main window: nothing
}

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
  EXPECT_TRUE(f.shell.request_close("main"));
  EXPECT_EQ(f.shell.exits(), std::vector<int>{0});
  EXPECT_TRUE(f.shell.notifications().empty());
}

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

TEST(MainWindowClose, AFailingNotificationIsLoggedOnly) {
  Fixture f;
  LogCapture logs;
  f.shell.fail_notifications("no daemon");
  EXPECT_FALSE(f.shell.request_close("main"));
  EXPECT_FALSE(f.main->visible());
  EXPECT_EQ(logs.count("halvi_desktop_lib::ui", spdlog::level::warn, "notification: no daemon"), 1u);
  EXPECT_TRUE(f.stored().trayHintShown);
}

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
