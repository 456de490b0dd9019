// The real program on a private desktop: start-up, single instance, closing
// to the tray, menus, zoom, windows, tray and the link opener.
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "halvi/build_config.hpp"
#include "sandbox.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

TEST(Desktop, StartsOnTheStartPageWithItsWindowShown) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  // Exactly one window titled "Halvi" must appear, so a start that opens two would also fail here.
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; })) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto url = driver.url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "halvi://localhost/index.html");
  // One script returns all four values as an array; `isSecureContext` being true means the page
  // treats the halvi scheme as a secure origin.
  auto page = driver.execute("return [document.title, location.origin, isSecureContext, document.readyState]");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, (Json{"Halvi", "halvi://localhost", true, "complete"}));
  // The page is drawn: its middle (the mark and the heading, below the menu
  // bar) is not one flat colour.
  std::filesystem::path shot;
  // The screenshot is taken again until the 400x300 region at offset 440,250 has more than 10
  // distinct colours; a blank or still-loading page shows fewer.
  ASSERT_TRUE(wait_until([&] {
    shot = desktop.screenshot("main-window");
    return Desktop::unique_colours(shot, "400x300+440+250") > 10;
  }));
  // The last screenshot taken is kept in the build directory, replacing one left by an earlier
  // run.
  std::filesystem::copy_file(shot, std::filesystem::path(HALVI_BINARY_DIR) / "main-window.png",
                             std::filesystem::copy_options::overwrite_existing);
  // Start-up writes the log and the login item.
  EXPECT_NE(program.output().find("Halvi desktop " + halvi::testing::app_version + " starting"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(desktop.log_file()));
  EXPECT_TRUE(std::filesystem::exists(desktop.autostart_dir() / "example.halvi.desktop.desktop"));
}

TEST(Desktop, LogLinesAreInTheFileWhileRunningAndAfterAKill) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().arg("--hidden"));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  const std::string line = "Halvi desktop 3.1.1 starting";
  // Each call reads the whole log file again, so the check after the kill sees what is on disk at
  // that point.
  auto in_file = [&] { return Sandbox::read_file(desktop.log_file()).find(line) != std::string::npos; };
  // The set-up that logged the line has returned: the line is in the file by now.
  EXPECT_TRUE(in_file());
  // After a hard kill nothing further can be flushed at exit, so the line must already have been
  // written for the check below to pass.
  program.kill_now();
  EXPECT_FALSE(program.running());
  EXPECT_TRUE(in_file());
}

TEST(Desktop, HiddenStartShowsNoWindowUntilAskedTo) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().arg("--hidden"));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  // This passes only if no window appears during the whole 2 seconds, which adds that wait to
  // every run.
  EXPECT_FALSE(wait_until([&] { return !desktop.windows("Halvi").empty(); }, 2s));
  ASSERT_TRUE(desktop.activate_action("menu", "show").ok());
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; }));
}

TEST(Desktop, ASecondLaunchHandsOverAndEnds) {
  Desktop desktop;
  Program first(desktop, ProgramOptions().arg("--hidden"));
  ASSERT_TRUE(first.wait_ready()) << first.output();
  Program second(desktop, ProgramOptions().arg("--hidden"));  // its arguments change nothing
  // The second launch must end with 0 and never print the start-up line, so it hands over without
  // starting a program of its own.
  EXPECT_EQ(second.wait_exit(30s), 0) << second.output();
  EXPECT_EQ(second.output().find("starting"), std::string::npos);
  // The first copy, though started hidden, shows its one window when the second launch hands over.
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; })) << first.output();
  EXPECT_TRUE(first.running());
  // For one second no second window may appear, so the hand-over shows the existing window instead
  // of making a new one.
  EXPECT_FALSE(wait_until([&] { return desktop.windows("Halvi").size() > 1; }, 1s));
}

TEST(Desktop, ASecondLaunchHandsOverWithoutASessionBus) {
  // The same hand-over is tested here with no session bus and no notification service on the
  // desktop.
  Desktop desktop(DesktopOptions().without_bus().without_notifications());
  Program first(desktop, ProgramOptions().arg("--hidden"));
  ASSERT_TRUE(first.wait_ready()) << first.output();
  Program second(desktop);
  EXPECT_EQ(second.wait_exit(30s), 0) << second.output();
  EXPECT_EQ(second.output().find("starting"), std::string::npos) << second.output();
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; })) << first.output();
  EXPECT_TRUE(first.running());
  // The first copy still answers after the hand-over.
  Program third(desktop);
  EXPECT_EQ(third.wait_exit(30s), 0) << third.output();
}

TEST(Desktop, ClosingKeepsTheProgramInTheTrayWithANoticeOnce) {
  Desktop desktop;
  Program program(desktop);
  ASSERT_TRUE(program.wait_ready()) << program.output();
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; }));
  ASSERT_TRUE(desktop.request_close(desktop.windows("Halvi")[0].id));
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").empty(); }));
  ASSERT_TRUE(wait_until([&] { return desktop.notifications().size() == 1; }));
  auto notice = desktop.notifications()[0];
  EXPECT_EQ(notice["summary"], "Halvi is still running");
  EXPECT_EQ(notice["body"], "Orders keep printing. Open Halvi from the tray icon, or quit it there.");
  // The settings file now records that the notice was shown; the second close below expects no new
  // notice.
  EXPECT_EQ(desktop.read_settings()["trayHintShown"], true);
  EXPECT_TRUE(program.running());
  // Shown again and closed again: hidden, no second notice.
  ASSERT_TRUE(desktop.activate_action("menu", "show").ok());
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; }));
  ASSERT_TRUE(desktop.request_close(desktop.windows("Halvi")[0].id));
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").empty(); }));
  // The "-" action serves as a round trip: once it is answered, the close before it has been
  // handled, so the count below is not read too early.
  ASSERT_TRUE(desktop.activate_action("menu", "-").ok());  // the close has been handled
  EXPECT_EQ(desktop.notifications().size(), 1u);
  EXPECT_TRUE(program.running());
}

TEST(Desktop, ClosingWithoutKeepInTrayEndsTheProgram) {
  Desktop desktop;
  // The setting is written before the program starts, so it is already in place when the program
  // reads its settings.
  desktop.write_settings({{"keepInTray", false}});
  Program program(desktop);
  ASSERT_TRUE(program.wait_ready()) << program.output();
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; }));
  ASSERT_TRUE(desktop.request_close(desktop.windows("Halvi")[0].id));
  // With `keepInTray` false, a close ends the process with exit code 0 and shows no tray notice.
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  EXPECT_TRUE(desktop.notifications().empty());
}

TEST(Desktop, MenuItemsThroughTheirActions) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // A failed script gives a null `Json` instead of a number, so later comparisons fail rather than
  // throw.
  auto width = [&] { return driver.execute("return window.innerWidth").value_or(Json()); };
  Json base = width();
  ASSERT_TRUE(base.is_number()) << base;
  // Zoom: saved, applied, bounded.
  ASSERT_TRUE(desktop.activate_action("menu", "zoom_in").ok());
  // One zoom step from the default 1.0 is expected to store exactly 1.1.
  ASSERT_TRUE(wait_until([&] { return desktop.read_settings().value("zoom", 0.0) == 1.1; }));
  // Zooming in shrinks the page's CSS width: for example, a base of 1280 becomes 1280 / 1.1 =
  // 1163.6, truncated to 1163.
  EXPECT_TRUE(wait_until([&] { return width() == Json(static_cast<int>(base.get<int>() / 1.1)); })) << width();
  ASSERT_TRUE(desktop.activate_action("menu", "zoom_reset").ok());
  ASSERT_TRUE(wait_until([&] { return desktop.read_settings().value("zoom", 0.0) == 1.0; }));
  EXPECT_TRUE(wait_until([&] { return width() == base; }));
  // Seven steps down from 1.0 are expected to stop at 0.5, so the zoom has a lower bound.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(desktop.activate_action("menu", "zoom_out").ok());
  EXPECT_TRUE(wait_until([&] { return desktop.read_settings().value("zoom", 0.0) == 0.5; }));
  // Reload: the page starts afresh.
  ASSERT_TRUE(driver.execute("window.__marker = 1; return 1").ok());
  ASSERT_TRUE(desktop.activate_action("menu", "reload").ok());
  EXPECT_TRUE(wait_until([&] {
    auto r = driver.execute("return typeof window.__marker");
    return r && *r == "undefined";
  }));
  // Help and support go to the system's link opener, once per choice.
  ASSERT_TRUE(desktop.activate_action("menu", "helpline").ok());
  ASSERT_TRUE(desktop.activate_action("menu", "support").ok());
  // Both links must reach the opener, once each and in the order the actions were taken.
  EXPECT_TRUE(wait_until([&] { return desktop.opened_links().size() == 2; }));
  EXPECT_EQ(desktop.opened_links(),
            (std::vector<std::string>{std::string(build::help_url), std::string(build::support_url)}));
  // The order pages leave the local start page alone.
  ASSERT_TRUE(desktop.activate_action("menu", "place_order").ok());
  ASSERT_TRUE(desktop.activate_action("menu", "-").ok());
  EXPECT_EQ(driver.url().value_or(""), "halvi://localhost/index.html");
  // Developer tools open docked in the window (the page gets less room), and close again.
  auto height = [&] { return driver.execute("return window.innerHeight").value_or(Json()); };
  // The full height is taken before the developer tools open; the same action pressed twice
  // toggles them closed again.
  Json full = height();
  ASSERT_TRUE(desktop.activate_action("menu", "devtools").ok());
  // The lambda runs the script twice, once to check for a number and once to compare.
  EXPECT_TRUE(wait_until([&] { return height().is_number() && height().get<int>() < full.get<int>(); })) << height();
  ASSERT_TRUE(desktop.activate_action("menu", "devtools").ok());
  EXPECT_TRUE(wait_until([&] { return height() == full; })) << height();
  // "Close window" is the close button: hidden to the tray with the notice.
  ASSERT_TRUE(desktop.activate_action("menu", "hide").ok());
  // "hide" goes through the same close path as the window's button, so the tray notice follows.
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").empty(); }));
  EXPECT_TRUE(wait_until([&] { return desktop.notifications().size() == 1; }));
  // Quit ends the program with 0.
  ASSERT_TRUE(desktop.activate_action("menu", "quit").ok());
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

TEST(Desktop, ThePageGetsTheMainWindowsInnerSizeAndNoLess) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto size = [&] { return driver.execute("return [window.innerWidth, window.innerHeight]").value_or(Json()); };
  // The menu bar comes on top of the page's size, not out of it.
  EXPECT_TRUE(wait_until([&] { return size() == Json{1280, 800}; })) << size();
  ASSERT_TRUE(driver.set_window_size(400, 300).ok());
  // Asking for 400x300 still leaves the page 900x600, which shows a minimum size on the main
  // window.
  EXPECT_TRUE(wait_until([&] { return size() == Json{900, 600}; })) << size();
}

TEST(Desktop, TheStoredZoomIsAppliedAtStart) {
  Desktop desktop;
  // The stored zoom is written before start-up, so it must be applied from the first page.
  desktop.write_settings({{"zoom", 2.0}});
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto outer = driver.execute("return [window.innerWidth, window.outerWidth]");
  ASSERT_TRUE(outer) << outer.error();
  // At zoom 2 the CSS width is half the outer width: for example, an outer width of 1280 gives an
  // inner width of 640.
  EXPECT_EQ((*outer)[0].get<int>(), (*outer)[1].get<int>() / 2) << *outer;
}

TEST(Desktop, TheSettingsWindowOpensOnce) {
  Desktop desktop;
  Program program(desktop);
  ASSERT_TRUE(program.wait_ready()) << program.output();
  ASSERT_TRUE(desktop.activate_action("menu", "settings").ok());
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi settings").size() == 1; }));
  auto settings = desktop.windows("Halvi settings")[0];
  // The settings window opens at a fixed 760x780.
  EXPECT_EQ(settings.width, 760);
  EXPECT_EQ(settings.height, 780);
  ASSERT_TRUE(desktop.activate_action("menu", "settings").ok());
  ASSERT_TRUE(desktop.activate_action("menu", "-").ok());
  // A second "settings" action must not open a second settings window within 2 seconds.
  EXPECT_FALSE(wait_until([&] { return desktop.windows("Halvi settings").size() > 1; }, 2s));
  // Closing it is not the main window's rule; it is built anew next time.
  ASSERT_TRUE(desktop.request_close(settings.id));
  ASSERT_TRUE(wait_until([&] { return desktop.windows("Halvi settings").empty(); }));
  // Closing the settings window shows no tray notice, unlike closing the main window.
  EXPECT_TRUE(desktop.notifications().empty());
  ASSERT_TRUE(desktop.activate_action("menu", "settings").ok());
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi settings").size() == 1; }));
  EXPECT_TRUE(program.running());
}

TEST(Desktop, TheTrayRegistersItsItemAndMenu) {
  // The tray watcher lets the desktop see the tray item the program registers.
  Desktop desktop(DesktopOptions().with_tray_watcher());
  Program program(desktop, ProgramOptions().arg("--hidden").with_probe().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  ASSERT_TRUE(wait_until([&] { return desktop.tray_item().has_value(); })) << program.output();
  auto item = *desktop.tray_item();
  EXPECT_EQ(item["Id"], "example.halvi.desktop-main");
  EXPECT_EQ(item["Title"], "Halvi");
  EXPECT_EQ(item["Status"], "Active");
  EXPECT_EQ(item["IconName"], "halvi-tray");
  EXPECT_TRUE(std::filesystem::exists(item["IconThemePath"].get<std::string>() + "/halvi-tray.png"));
  auto menu = desktop.tray_menu();
  // The menu must have exactly five entries; the third is a separator with no label.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].label, "Open Halvi");
  EXPECT_EQ(menu[1].label, "Orders: connecting…");
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_TRUE(menu[2].separator);
  EXPECT_EQ(menu[3].label, "Settings…");
  EXPECT_EQ(menu[4].label, "Quit Halvi");
  // The status line follows the order connection (here: none).
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto done = driver.execute_async(
      "var done = arguments[0]; window.__HALVI_IPC__.invoke('probe_set_tray_status', {}).then(done, done);");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(wait_until([&] {
    auto m = desktop.tray_menu();
    // The size is checked again before `m[1]` is read, because the menu may be rebuilt between
    // reads.
    return m.size() == 5 && m[1].label == "Orders: not connected";
  }));
  // "Open Halvi" shows the hidden main window.
  EXPECT_TRUE(desktop.windows("Halvi").empty());
  ASSERT_TRUE(desktop.click_tray_entry("Open Halvi").ok());
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi").size() == 1; }));
  ASSERT_TRUE(desktop.click_tray_entry("Settings…").ok());
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Halvi settings").size() == 1; }));
  // "Quit Halvi" in the tray ends the process with exit code 0.
  ASSERT_TRUE(desktop.click_tray_entry("Quit Halvi").ok());
  EXPECT_EQ(program.wait_exit(30s), 0);
}

TEST(Desktop, DialogsAreShownWithoutWaitingAndRestartRunsTheProgramAgain) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate().with_probe().arg("--hidden"));
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  auto call = [&](const std::string& command, const Json& args) {
    // The callback is the last argument, after the command and its arguments; a rejection is
    // turned into a string.
    return driver.execute_async(
        "var done = arguments[arguments.length - 1];"
        "window.__HALVI_IPC__.invoke(arguments[0], arguments[1]).then(done, function (e) { done(String(e)); });",
        Json{command, args});
  };
  // The dialog is not awaited: the call returns while it stays open.
  auto shown = call("probe_dialog", {{"title", "Printer"}, {"text", "Paper is out"}});
  ASSERT_TRUE(shown) << shown.error();
  // A null result means the promise resolved while the dialog was still open.
  EXPECT_EQ(*shown, nullptr);
  EXPECT_TRUE(wait_until([&] { return desktop.windows("Printer").size() == 1; }));
  // A restart ends this run in order and starts the program again with the
  // same arguments (still hidden), in the same process.
  (void)call("probe_restart", Json::object());  // the window may be gone before the answer arrives
  // `starts()` counts start-ups within the same process; two means the program started again
  // without a new launch.
  EXPECT_TRUE(wait_until([&] { return program.starts() == 2; })) << program.output();
  EXPECT_TRUE(program.running());
  // Actions are retried until the restarted program answers them.
  EXPECT_TRUE(wait_until([&] { return desktop.activate_action("menu", "-").ok(); }));
  // The restart kept `--hidden`, so no main window comes back, and the dialog from the first run
  // is gone.
  EXPECT_TRUE(desktop.windows("Halvi").empty());
  EXPECT_TRUE(desktop.windows("Printer").empty());
  ASSERT_TRUE(desktop.activate_action("menu", "quit").ok());
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
}

TEST(Desktop, TheEditMenuWorksOnThePage) {
  Desktop desktop;
  Program program(desktop, ProgramOptions().automate());
  ASSERT_TRUE(program.wait_ready()) << program.output();
  WebDriver driver(program);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // The focused textarea is what the edit actions below act on.
  ASSERT_TRUE(driver
                  .execute("var t = document.createElement('textarea'); t.id = 'note'; t.value = 'table 7';"
                           "document.body.appendChild(t); t.focus(); return 1")
                  .ok());
  auto value = [&] { return driver.execute("return document.getElementById('note').value").value_or(Json()); };
  ASSERT_TRUE(desktop.activate_action("std-select-all").ok());
  ASSERT_TRUE(desktop.activate_action("std-cut").ok());
  EXPECT_TRUE(wait_until([&] { return value() == ""; })) << value();
  ASSERT_TRUE(desktop.activate_action("std-paste").ok());
  ASSERT_TRUE(desktop.activate_action("std-paste").ok());
  // Cut empties the field; pasting twice gives the cut text twice.
  EXPECT_TRUE(wait_until([&] { return value() == "table 7table 7"; })) << value();
  // Undo removes only the last paste.
  ASSERT_TRUE(desktop.activate_action("std-undo").ok());
  EXPECT_TRUE(wait_until([&] { return value() == "table 7"; })) << value();
}

// Only the test programs let WebDriver drive them: the shipped program
// started with --automation makes its pages as it always does. A page tells
// (navigator.webdriver) whether automation controls it.
TEST(Desktop, TheShippedProgramIgnoresAutomation) {
  REQUIRE_NAME_MAPPING();
  Desktop desktop(DesktopOptions().with_https());
  // The served page reports `navigator.webdriver` in the query of a fetch to "/seen", which the
  // HTTPS server records.
  desktop.serve("shop/index.html",
                "<!doctype html><title>Shop</title>"
                "<script>fetch('/seen?webdriver=' + navigator.webdriver)</script>");
  // The custom POS address points the program at the served page.
  desktop.write_settings(
      {{"pos", "custom"}, {"customUrl", desktop.https_url("pos.halvi.example", "/shop/index.html")}});
  // Counts the recorded requests whose path is "/seen" and whose query matches exactly.
  auto seen = [&](const std::string& query) {
    int n = 0;
    for (const auto& r : desktop.https_requests())
      if (r.value("path", "") == "/seen" && r.value("query", "") == query) ++n;
    return n;
  };
  // The test program runs first, then the shipped program, against the same desktop and its
  // request log.
  for (bool shipped : {false, true}) {
    SCOPED_TRACE(shipped ? "the shipped program" : "the test program");
    // The count before each run is the baseline for checking that the shipped run adds no driven
    // visits.
    const int driven_before = seen("webdriver=true");
    ProgramOptions options = ProgramOptions().automate().with_mapped_names();
    // Only the executable changes; the shipped program gets the same automation options.
    if (shipped) options.file(Program::program_path());
    Program program(desktop, options);
    ASSERT_TRUE(program.wait_ready()) << program.output();
    const std::string expected = shipped ? "webdriver=false" : "webdriver=true";
    EXPECT_TRUE(wait_until([&] { return seen(expected) > 0; }, 60s)) << program.output();
    ASSERT_TRUE(desktop.activate_action("menu", "quit").ok());
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
    if (shipped) {
      // The shipped program's page must have added no "webdriver=true" requests.
      EXPECT_EQ(seen("webdriver=true"), driven_before);
    }
  }
}
