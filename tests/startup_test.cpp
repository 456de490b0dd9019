/*
 * Tests the program's start-up path on fakes that record what happens. run drives a FakeHost
 * through its services, hooks, build, event loop and exit. setup builds the state, menu bar, tray,
 * main window and login item on a FakeShell. handle_invocation checks page calls against the
 * capability table. The tests compare each fake's recorded steps, window calls and relaunches with
 * the expected order. setup expects app->state to be empty, which Fixture arranges, and the
 * telemetry test resets its global report times before and after use.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "app_fixture.hpp"
#include "report_setup.hpp"
#include "runtime.hpp"
#include "startup.hpp"
#include "telemetry.hpp"
#include "telemetry_support.hpp"
#include "version.hpp"

using namespace halvi;
using halvi::testing::FakeHost;
using halvi::testing::FakeShell;
using halvi::testing::LogCapture;
using halvi::testing::Sandbox;

namespace {

// Drops any state the base fixture holds, so tests can check that setup creates it.
struct Fixture : halvi::testing::AppFixture {
  Fixture() { app->state.reset(); }  // setup makes the state
};

}  // namespace

// run must register the three services before the hooks, then build the shell and enter the loop,
// with the exit event last. The file log is capped at 2,000,000 bytes per file across 5 files, in
// a logs folder under the sandbox's state folder for the bundle id.
TEST(Run, ServicesAndHooksInTheirOrder) {
  Sandbox sandbox;
  FakeHost host;
  int code = run(host, {"/usr/bin/halvi-desktop"});
  EXPECT_EQ(code, 0);
  const std::vector<std::string> expected = {"service single-instance",
                                             "service file-log",
                                             "service notifications",
                                             "hook invoke",
                                             "hook setup",
                                             "hook window-event",
                                             "build",
                                             "run",
                                             "event exit"};
  EXPECT_EQ(host.steps, expected);
  ASSERT_TRUE(host.file_log);
  EXPECT_EQ(host.file_log->max_file_bytes, 2'000'000u);
  EXPECT_EQ(host.file_log->files, 5u);
  ASSERT_TRUE(host.file_log->dir);
  EXPECT_EQ(*host.file_log->dir, sandbox.root() / "state" / "example.halvi.desktop" / "logs");
  // The login item the set-up wrote starts the program hidden.
  auto folders = config::resolve_folders("example.halvi.desktop");
  ASSERT_TRUE(folders.autostart);
  auto entry = Sandbox::read_file(*folders.autostart / "example.halvi.desktop.desktop");
  // The Exec line must end in the hidden flag, so that a start at login shows no window.
  EXPECT_NE(entry.find(" --hidden\n"), std::string::npos) << entry;
  ASSERT_TRUE(host.setup_result);
  EXPECT_TRUE(host.setup_result->ok());
}

// Each case saves keep-in-tray, runs with an optional build error and an action during the loop,
// then checks the exit code, the exit calls the fake recorded and a line on stderr. Closing the
// main window requests exit 0 only when keep-in-tray is off; with it on, no exit is requested and
// run still returns 0. A build failure gives 101 and an error line.
TEST(Run, ExitCodes) {
  struct Case {
    const char* name;
    bool keep_in_tray;
    std::string build_error;
    std::function<void(FakeHost&)> while_running;
    int code;
    std::vector<int> exits;
    std::string stderr_has;
  };
  const std::vector<Case> cases = {
      {"quit from the menu", true, "", [](FakeHost& h) { h.fake().choose_menu_item("quit"); }, 0, {0}, ""},
      {"close with keep-in-tray off", false, "", [](FakeHost& h) { h.fake().request_close("main"); }, 0, {0}, ""},
      {"close with keep-in-tray on", true, "", [](FakeHost& h) { h.fake().request_close("main"); }, 0, {}, ""},
      {"shell cannot be built", true, "no display", nullptr, 101, {}, "error while building Halvi: no display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    Settings settings;
    settings.keepInTray = c.keep_in_tray;
    ASSERT_TRUE(config::save_settings(config::resolve_folders("example.halvi.desktop"), settings).ok());
    FakeHost host;
    host.build_error = c.build_error;
    host.while_running = c.while_running;
    ::testing::internal::CaptureStderr();
    int code = run(host, {"/usr/bin/halvi-desktop"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(host.fake().exits(), c.exits);
    // An empty stderr_has is found at position 0, so cases with no expected message pass this
    // check.
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
    // After a build error run stops at build: no loop steps follow and setup never runs.
    if (!c.build_error.empty()) {
      EXPECT_EQ(host.steps.back(), "build");  // no loop, no setup
      EXPECT_FALSE(host.setup_result);
    }
  }
}

// A second launch, even with the hidden flag, must make the hidden main window visible, ending
// with unminimize, show and focus in that order.
TEST(Run, SecondLaunchBringsTheMainWindowForward) {
  Sandbox sandbox;
  FakeHost host;
  host.while_running = [](FakeHost& h) {
    auto main = h.fake().fake_window("main");
    ASSERT_TRUE(main);
    (void)main->hide();
    h.second_instance({"/usr/bin/halvi-desktop", "--hidden"}, "/tmp");
    EXPECT_TRUE(main->visible());
    auto calls = main->calls();
    // Only the last three calls are compared, so earlier ones such as the hide stay out of the
    // check.
    std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"unminimize", "show", "focus"}));
  };
  EXPECT_EQ(run(host, {"/usr/bin/halvi-desktop", "--hidden"}), 0);
}

// A plain write to a socket whose peer is closed raises SIGPIPE, which ends the process unless the
// signal is ignored. Inside run, the write must instead return -1 with errno EPIPE, and run must
// still return 0.
TEST(Run, AWriteToAConnectionWhoseOtherEndHasGoneFailsWithoutEndingTheProgram) {
  // This test process has not ignored SIGPIPE: only the start-up does.
  Sandbox sandbox;
  FakeHost host;
  ssize_t written = 0;
  int error = 0;
  host.while_running = [&](FakeHost&) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);
    // As libmosquitto and OpenSSL write: write(2), without MSG_NOSIGNAL.
    written = ::write(ends[0], "x", 1);
    // errno is read at once, before close can change it.
    error = errno;
    ::close(ends[0]);
  };
  EXPECT_EQ(run(host, {"/usr/bin/halvi-desktop", "--hidden"}), 0);
  EXPECT_EQ(written, -1);
  EXPECT_EQ(error, EPIPE);
}

// Without setup there is no state, so on_second_instance must return without creating any window.
TEST(Run, SecondLaunchBeforeSetupDoesNothing) {
  Sandbox sandbox;
  FakeShell shell;
  auto app = halvi::testing::make_app(shell, sandbox.folders());
  on_second_instance(*app, {"x"}, "/");
  EXPECT_TRUE(shell.window_labels().empty());
}

// Restart must relaunch once with the same argument list, from program_file() rather than a link
// to it. Because the fake cannot replace the process, run then returns non-zero; the stderr
// captured here is thrown away.
TEST(Run, RestartRelaunchesWithTheSameArguments) {
  Sandbox sandbox;
  FakeHost host;
  host.while_running = [](FakeHost& h) { h.fake().restart(); };
  ::testing::internal::CaptureStderr();
  int code = run(host, {"/usr/bin/halvi-desktop", "--hidden"});
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(host.relaunches.size(), 1u);
  EXPECT_EQ(host.relaunches[0], (std::vector<std::string>{"/usr/bin/halvi-desktop", "--hidden"}));
  // The file this process started from, not the link that follows the file.
  ASSERT_EQ(host.relaunched_programs.size(), 1u);
  EXPECT_EQ(host.relaunched_programs[0], program_file());
  EXPECT_FALSE(program_file().empty());
  EXPECT_NE(code, 0);  // the fake cannot replace the process
}

TEST(Run, PageCallsPassTheCapabilityTableFirst) {
  struct Case {
    std::string command, window, page;
    std::string answer;
  };
  const std::string refused = " not allowed: this window or page has no permission for it";
  const std::vector<Case> cases = {
      {"hv_nothing", "main", "halvi://localhost/index.html", "hv_nothing" + refused},
      {"HV_START_URL", "main", "halvi://localhost/index.html", "HV_START_URL" + refused},
      {"hv_start_url", "popup-1", "halvi://localhost/index.html", "hv_start_url" + refused},
      {"hv_start_url", "main", "https://pos.halvi.example/", "hv_start_url" + refused},
      {"hv_send", "settings", "halvi://localhost/settings.html", "hv_send" + refused},
      {"hv_send", "main", "http://pos.halvi.example/", "hv_send" + refused},
      {"hv_send", "main", "https://evilhalvi.example/", "hv_send" + refused},
      // Admitted by the table, then not a command.
      {"hv_unknown", "main", "halvi://localhost/index.html", "hv_unknown" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.window + " " + c.page);
    Sandbox sandbox;
    FakeShell shell;
    auto app = halvi::testing::make_app(shell, sandbox.folders());
    std::optional<Result<std::string>> answer;
    shell::Invocation call;
    call.command = c.command;
    call.args = Json::object();
    call.window_label = c.window;
    call.page_url = c.page;
    // respond must run before handle_invocation returns, since the answer is checked right after
    // it.
    call.respond = [&](Result<std::string> r) { answer.emplace(std::move(r)); };
    handle_invocation(*app, std::move(call));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), c.answer);
  }
}

// With no settings file, setup must create a state with a 64-character machine id and the app's
// user agent, and log the start line once. It must keep the default settings without writing them,
// build four menus and a tray with a 4096-byte icon, and maximise and show the main window.
TEST(Setup, BuildsEverythingInOrder) {
  Fixture f;
  LogCapture logs;
  ASSERT_TRUE(setup(*f.app, f.shell).ok());
  ASSERT_TRUE(f.app->state);
  EXPECT_EQ(f.app->state->machine_id.size(), 64u);
  EXPECT_EQ(f.app->state->web_client->user_agent(), halvi::testing::app_user_agent);
  EXPECT_EQ(logs.count("halvi_desktop_lib", spdlog::level::info,
                       "Halvi desktop " + halvi::testing::app_version + " starting"),
            1u);
  // No settings file: the defaults, nothing logged about settings, no file written.
  EXPECT_EQ(f.app->state->settings.copy(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(f.settings_file()));
  EXPECT_FALSE(logs.any_contains("settings"));
  // Menu bar, tray with its status line kept in the state, main window.
  EXPECT_EQ(f.shell.app_menu().size(), 4u);  // Halvi, Edit, View, Order
  ASSERT_TRUE(f.shell.tray());
  EXPECT_EQ(f.shell.tray()->id, "main");
  EXPECT_EQ(f.shell.tray()->tooltip, "Halvi");
  EXPECT_EQ(f.shell.tray()->icon_rgba.size(), 4096u);
  auto status = f.app->state->tray_status.copy();
  // Pointer equality: the state keeps the very status item the shell made.
  EXPECT_EQ(status, std::static_pointer_cast<shell::TrayStatusItem>(f.shell.tray_status()));
  auto main = f.shell.fake_window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"maximize", "show"}));
  EXPECT_TRUE(main->visible());
  // The menu handler is live.
  f.shell.choose_menu_item("zoom_in");
  // One zoom_in step from 1.0 lands on 1.1.
  EXPECT_DOUBLE_EQ(main->zoom(), 1.1);
  // Start at login follows the setting (on by default).
  EXPECT_TRUE(std::filesystem::exists(f.sandbox.root() / "config" / "autostart" / "example.halvi.test.desktop"));
}

// The main window is made hidden at 1280 by 800, with a minimum of 900 by 600, a menu bar, a
// non-empty init script and all three callbacks, and opens the start page. Showing it is left to
// later calls.
TEST(Setup, MainWindowAttributes) {
  Fixture f;
  ASSERT_TRUE(setup(*f.app, f.shell).ok());
  const auto& spec = f.shell.fake_window("main")->spec();
  EXPECT_EQ(spec.url, "halvi://localhost/index.html");
  EXPECT_EQ(spec.title, "Halvi");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 800);
  EXPECT_EQ(spec.min_width, 900);
  EXPECT_EQ(spec.min_height, 600);
  EXPECT_FALSE(spec.visible);
  EXPECT_TRUE(spec.menu_bar);
  EXPECT_TRUE(spec.init_script && !spec.init_script->empty());
  EXPECT_TRUE(spec.navigation_rule && spec.new_window_rule && spec.on_page_load);
}

// The hidden flag counts whether it follows the program path or is the only argument; the window
// is then built with no calls made on it. Variants such as --hidden=1 or --HIDDEN do not match, so
// the window is shown.
TEST(Setup, HiddenStartBuildsButDoesNotShow) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/usr/bin/halvi-desktop", "--hidden"}, std::vector<std::string>{"--hidden"}}) {
    Fixture f;
    f.app->args = args;
    ASSERT_TRUE(setup(*f.app, f.shell).ok());
    auto main = f.shell.fake_window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->calls().empty());
    EXPECT_FALSE(main->visible());
  }
  // Only the exact argument counts.
  Fixture f;
  f.app->args = {"/usr/bin/halvi-desktop", "--hidden=1", "--HIDDEN"};
  ASSERT_TRUE(setup(*f.app, f.shell).ok());
  EXPECT_TRUE(f.shell.fake_window("main")->visible());
}

// 1.005 and 0.995 are left unapplied like 1.0, while 1.01 and 0.99 are applied. Any window call
// whose name starts with zoom counts as an applied zoom, and the window's zoom must then equal the
// stored value.
TEST(Setup, StoredZoomIsAppliedOnlyBeyondOneHundredth) {
  struct Case {
    double zoom;
    bool applied;
  };
  for (Case c : {Case{1.005, false}, Case{0.995, false}, Case{1.0, false}, Case{1.2, true}, Case{1.01, true},
                 Case{0.99, true}, Case{0.5, true}}) {
    SCOPED_TRACE(c.zoom);
    Fixture f;
    Settings s;
    s.zoom = c.zoom;
    ASSERT_TRUE(config::save_settings(f.app->folders, s).ok());
    ASSERT_TRUE(setup(*f.app, f.shell).ok());
    auto calls = f.shell.fake_window("main")->calls();
    bool zoomed = std::any_of(calls.begin(), calls.end(), [](const std::string& x) { return x.rfind("zoom", 0) == 0; });
    EXPECT_EQ(zoomed, c.applied);
    if (c.applied) {
      EXPECT_DOUBLE_EQ(f.shell.fake_window("main")->zoom(), c.zoom);
    }
  }
}

// Stored settings replace the defaults, and with autostart off setup removes an existing login
// entry whatever its content.
TEST(Setup, LoadsStoredSettingsAndFollowsAutostart) {
  Fixture f;
  Settings s;
  s.pos = "custom";
  s.autostart = false;
  ASSERT_TRUE(config::save_settings(f.app->folders, s).ok());
  std::filesystem::path entry = f.sandbox.root() / "config" / "autostart" / "example.halvi.test.desktop";
  Sandbox::write_file(entry, "stale");
  ASSERT_TRUE(setup(*f.app, f.shell).ok());
  EXPECT_EQ(f.app->state->settings.copy().pos, "custom");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// Setup runs menu bar, tray, main window, then autostart, and returns the first error unchanged. A
// menu failure leaves no tray, a tray failure leaves no window, and a window failure keeps the
// tray already made.
TEST(Setup, FailuresEndSetupWhereTheyHappen) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> inject;
    std::string error;
    bool tray, window;
  };
  const std::vector<Case> cases = {
      {"menu bar", [](FakeShell& s) { s.fail_app_menu("no menu"); }, "no menu", false, false},
      {"tray", [](FakeShell& s) { s.fail_tray("no tray"); }, "no tray", false, false},
      {"main window", [](FakeShell& s) { s.fail_create_window("no window"); }, "no window", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.inject(f.shell);
    auto st = setup(*f.app, f.shell);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(f.shell.tray().has_value(), c.tray);
    EXPECT_EQ(f.shell.fake_window("main") != nullptr, c.window);
    // Autostart is the last step: never reached.
    EXPECT_FALSE(std::filesystem::exists(f.sandbox.root() / "config" / "autostart"));
  }
}

// Passing with no runtime shows setup launches no background work; it also opens no URL.
TEST(Setup, StartsNoTask) {
  Fixture f;
  f.app->runtime = nullptr;  // a spawn would crash
  ASSERT_TRUE(setup(*f.app, f.shell).ok());
  EXPECT_TRUE(f.shell.opened_urls().empty());
}

// Telemetry is started before setup, with a recording transport, no crash folder and no crash
// handlers. The single report made after setup must carry the machine id as the user and the pos
// setting as a tag. Report times are reset before each report so that an earlier report cannot
// affect it, and once more at the end for later tests.
TEST(Setup, ReportsCarryTheMachineIdAndThePosTagUntilTheExitClosesTheClient) {
  Fixture f;
  Settings s;
  s.pos = "custom";
  ASSERT_TRUE(config::save_settings(f.app->folders, s).ok());
  halvi::testing::RecordingTransport rec;
  auto options = telemetry::client_options(f.app->context.identity, "http://key@127.0.0.1:9/1", Folders{});
  options.crash_folder.reset();
  options.install_crash_handlers = false;
  options.transport = rec.transport();
  telemetry::reset_report_times();
  ASSERT_TRUE(telemetry::init(options).ok());
  ASSERT_TRUE(setup(*f.app, f.shell).ok());
  telemetry::report("test-kind", "after start");
  // flush waits up to 10 s for the report to reach the recorder; events are counted only after
  // that.
  ASSERT_TRUE(telemetry::client()->flush(std::chrono::seconds(10)));
  auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["user"], (Json{{"id", f.app->state->machine_id}}));
  EXPECT_EQ(events[0]["tags"]["pos"], "custom");
  // The Exit event closes the client: what comes later is dropped.
  on_run_event(*f.app, shell::RunEvent::Exit);
  telemetry::reset_report_times();
  telemetry::report("test-kind", "after exit");
  EXPECT_EQ(rec.events().size(), 1u);
  telemetry::reset_report_times();
}
