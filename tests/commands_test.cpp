#include <gtest/gtest.h>

#include <future>

#include "commands.hpp"
#include "emitted.hpp"
#include "fake_shell.hpp"
#include "fake_tools.hpp"
#include "runtime.hpp"
#include "sandbox.hpp"
#include "startup.hpp"
#include "version.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

class Commands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the sandbox and shell already exist when make_app
  // reads their folders and windows in this initializer list.
  Commands() : rt(2), app(make_app(shell, sandbox.folders())) {
    app->runtime = &rt;
    main = shell.add_window("main", "halvi://localhost/index.html");
  }

  // Calls through the shell's entry, as a page does, and waits for the
  // answer as the shell hands it to the page: JSON text, or the error.
  Result<std::string> call_text(const std::string& command, Json args, std::shared_ptr<FakeWebview> from = nullptr) {
    if (!from) from = main;
    // The promise is shared with the respond callback, so an answer that arrives after the wait
    // below has given up still has a live promise to fill.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = from->label();
    inv.page_url = from->url().value_or("");
    inv.webview = from;
    inv.respond = [answer](Result<std::string> r) { answer->set_value(std::move(r)); };
    // handle_invocation may answer before it returns or later from a task; waiting on the future
    // covers both cases.
    handle_invocation(*app, std::move(inv));
    // A minute without an answer becomes a "no answer" error instead of a hung test.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }
  Result<Json> call(const std::string& command, Json args, std::shared_ptr<FakeWebview> from = nullptr) {
    auto text = call_text(command, std::move(args), std::move(from));
    // Errors pass through as text; only a successful answer is parsed back into JSON.
    if (!text) return std::move(text).take_error();
    return Json::parse(*text);
  }
  // Both look at settings.json in the data folder, where saved settings are written.
  std::string file() { return Sandbox::read_file(*app->folders.data / "settings.json"); }
  bool has_file() { return std::filesystem::exists(*app->folders.data / "settings.json"); }

  Sandbox sandbox;
  FakeShell shell;
  Runtime rt;
  AppHandle app;
  std::shared_ptr<FakeWebview> main;
};

}  // namespace

// Command names are matched exactly: hv_Start_Url is not handled, dispatch_command returns false
// and the respond callback is never called.
TEST_F(Commands, UnknownNamesAreNotHandled) {
  shell::Invocation inv;
  inv.command = "hv_Start_Url";
  bool answered = false;
  inv.respond = [&](Result<std::string>) { answered = true; };
  EXPECT_FALSE(dispatch_command(*app, inv));
  EXPECT_FALSE(answered);
}

TEST_F(Commands, StartUrlAndSettingsDocument) {
  EXPECT_EQ(call("hv_start_url", Json::object()).value(), "https://pos.halvi.example/");
  auto doc = call("hv_settings_get", nullptr).value();
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["topics"], Json::array());
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["version"], halvi::testing::app_version);
  EXPECT_EQ(doc["machineId"], std::string(64, 'a'));
  EXPECT_EQ(doc["logDir"], app->folders.logs->string());
  EXPECT_EQ(doc["settings"]["zoom"], 1.0);
  // The compact text lists keys in alphabetical order, so connected comes first and logDir next.
  // The nested settings object starts with autostart, customUrl and keepInTray.
  std::string text = dump_compact(doc);
  EXPECT_EQ(text.find("{\"connected\":false,\"logDir\":"), 0u) << text;
  EXPECT_NE(text.find("\"settings\":{\"autostart\":true,\"customUrl\":\"\",\"keepInTray\":true"), std::string::npos);
}

TEST_F(Commands, ActivateNeedsATrustedPageAndTurnsSwitchesOn) {
  // The argument error wins over the caller check.
  auto missing = call("hv_activate", Json::object());
  EXPECT_NE(missing.error().find("`id`"), std::string::npos);
  EXPECT_NE(missing.error().find("hv_activate"), std::string::npos);
  // The local index page passes the argument check but is refused with "not allowed".
  EXPECT_EQ(call("hv_activate", Json{{"id", "autostart"}}).error(), "not allowed");

  auto pos = shell.add_window("popup-1", "https://pos.halvi.example/");
  app->state->settings.lock()->orderPopups = false;
  // With orderPopups off, ids that differ by case or surrounding space, and unknown ids, answer
  // null yet change nothing and write no file.
  for (const char* id : {"Order-popups", " order-popups", "nope"}) {
    EXPECT_EQ(call("hv_activate", Json{{"id", id}}, pos).value(), nullptr);
    EXPECT_FALSE(has_file()) << id;
  }
  // Only the exact id turns the switch on and saves it to the file.
  EXPECT_EQ(call("hv_activate", Json{{"id", "order-popups"}}, pos).value(), nullptr);
  EXPECT_TRUE(app->state->settings.lock()->orderPopups);
  EXPECT_NE(file().find("\"orderPopups\": true"), std::string::npos);
  // Already on: still written, and start at login is brought in line.
  std::filesystem::remove(*app->folders.data / "settings.json");
  // autostart is already on, yet the call still saves settings and writes the start-at-login
  // entry.
  EXPECT_EQ(call("hv_activate", Json{{"id", "autostart"}}, pos).value(), nullptr);
  EXPECT_TRUE(has_file());
  EXPECT_TRUE(std::filesystem::exists(*app->folders.autostart / "example.halvi.test.desktop"));
}

TEST_F(Commands, SettingsSetRules) {
  {
    auto s = app->state->settings.lock();
    s->zoom = 1.5;
    s->trayHintShown = true;
    s->keepInTray = false;
  }
  // Fields missing from the argument take their defaults, so customUrl is empty and keepInTray is
  // back to true. zoom and trayHintShown keep their stored values even though the argument sends
  // zoom 2.0.
  ASSERT_EQ(call("hv_settings_set", Json{{"settings", {{"pos", "beta"}, {"zoom", 2.0}}}}).value(), nullptr);
  Settings s = app->state->settings.copy();
  EXPECT_EQ(s.customUrl, "");
  EXPECT_TRUE(s.keepInTray && s.autostart && s.orderPopups);
  EXPECT_EQ(s.zoom, 1.5);
  EXPECT_TRUE(s.trayHintShown);
  EXPECT_TRUE(main->calls().empty());  // pos stayed "beta": no navigation

  // A custom address elsewhere is refused, and nothing changes.
  std::string before = file();
  // A custom address on another host is refused with the rule text, and the file stays byte for
  // byte as before.
  auto refused =
      call("hv_settings_set", Json{{"settings", {{"pos", "custom"}, {"customUrl", "https://evil.example/"}}}});
  EXPECT_EQ(refused.error(), "Custom address must start with https:// and be on halvi.example");
  EXPECT_EQ(file(), before);

  // Wrong types fail the whole argument.
  auto typed = call("hv_settings_set", Json{{"settings", {{"keepInTray", "yes"}}}});
  // The error names the settings argument, not the single field that had the wrong type.
  EXPECT_NE(typed.error().find("`settings`"), std::string::npos);

  // beta -> custom navigates the main window to the new address.
  auto changed =
      call("hv_settings_set", Json{{"settings", {{"pos", "custom"}, {"customUrl", " https://Shop.Halvi.Example "}}}});
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(main->calls().back(), "navigate https://shop.halvi.example/");
  main->set_url("halvi://localhost/settings.html");  // the next calls come from a local page again
  // Still "beta" with another customUrl: no change of address.
  auto n = main->calls().size();
  auto back = call("hv_settings_set", Json{{"settings", {{"pos", "beta"}, {"customUrl", "x"}}}});
  ASSERT_TRUE(back.ok()) << back.error();
  // Resetting the address after the navigation above keeps the next call coming from a local page.
  main->set_url("halvi://localhost/settings.html");
  ASSERT_TRUE(call("hv_settings_set", Json{{"settings", {{"pos", "beta"}, {"customUrl", "y"}}}}).ok());
  EXPECT_EQ(main->calls().size(), n + 1);  // only the custom -> beta change
}

TEST_F(Commands, SettingsSetSaveFailureIsTheAnswer) {
  // Removing the data folder makes the save fail, and that failure becomes the command's error
  // answer.
  app->folders.data.reset();
  EXPECT_EQ(call("hv_settings_set", Json{{"settings", {{"pos", "production"}}}}).error(), "no config folder");
  EXPECT_EQ(app->state->settings.lock()->pos, "production");  // memory keeps the new value
}

TEST_F(Commands, CloseWindowOnlyForPopups) {
  // Only a popup window may close itself. The main window, even on the POS origin, gets "not a
  // popup", while popup-7 is closed and the shell no longer finds it.
  auto pos_main = shell.add_window("popup-7", "https://pos.halvi.example/");
  main->set_url("https://pos.halvi.example/");
  EXPECT_EQ(call("hv_close_window", nullptr).error(), "not a popup");
  EXPECT_EQ(call("hv_close_window", nullptr, pos_main).value(), nullptr);
  EXPECT_FALSE(shell.window("popup-7"));
}

TEST_F(Commands, OpenExternalFromTrustedPagesOnly) {
  // From the local page the call is refused. From the POS origin, the mailto scheme is lowercased
  // before the link is opened, file: links are refused, and only the mailto link reaches the
  // shell.
  EXPECT_EQ(call("hv_open_external", Json{{"url", "https://help.example/"}}).error(), "not allowed");
  main->set_url("https://pos.halvi.example/");
  EXPECT_EQ(call("hv_open_external", Json{{"url", "MAILTO:a@b.example"}}).value(), nullptr);
  EXPECT_EQ(call("hv_open_external", Json{{"url", "file:///etc/passwd"}}).error(), "unsupported link");
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"mailto:a@b.example"});
}

TEST_F(Commands, AsynchronousCommandsAnswerWhenTheirTaskEnds) {
  main->set_url("https://pos.halvi.example/");
  // hv_send: the channel's reply reaches the page, the call resolves null.
  EXPECT_EQ(call("hv_send", Json{{"channel", "machineuid"}, {"arg", nullptr}}).value(), nullptr);
  EXPECT_EQ(payloads_on(*main, "machineuid-reply").size(), 1u);
  // A missing arg or a non-text channel fails argument parsing, and the error names the field.
  EXPECT_NE(call("hv_send", Json{{"channel", "machineuid"}}).error().find("`arg`"), std::string::npos);
  EXPECT_NE(call("hv_send", Json{{"channel", 5}, {"arg", nullptr}}).error().find("`channel`"), std::string::npos);
  // hv_status from the trusted page.
  auto status = call("hv_status", nullptr);
  // hv_status answers the POS page with the connection still stopped, as nothing has started it.
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value()["connection"]["state"], "stopped");
  // hv_open_settings resolves null whatever happens.
  EXPECT_EQ(call("hv_open_settings", nullptr).value(), nullptr);
}

TEST_F(Commands, ThePrinterListKeepsItsFieldOrderOnTheWayToThePage) {
  // The fake lpstat answers -d with Bar as default and -e with Kitchen then Bar. The list
  // therefore keeps that order and marks only Bar as default.
  FakeTools tools;
  tools.add_script("lpstat",
                   "case \"$1\" in\n  -d) echo 'system default destination: Bar' ;;\n"
                   "  -e) printf 'Kitchen\\nBar\\n' ;;\nesac\n");
  main->set_url("halvi://localhost/settings.html");
  // The raw text is compared because comparing parsed JSON would not check the field order. That
  // order is name, displayName, description, status, isDefault, kind, not alphabetical.
  auto text = call_text("hv_list_printers", nullptr);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(
      *text,
      R"([{"name":"Kitchen","displayName":"Kitchen","description":"","status":0,"isDefault":false,"kind":"system"},)"
      R"({"name":"Bar","displayName":"Bar","description":"","status":0,"isDefault":true,"kind":"system"}])");
}

TEST_F(Commands, LocalPagesAreRefusedTheTrustedCommands) {
  for (const char* c : {"hv_send", "hv_status", "hv_activate", "hv_open_external"}) {
    // One argument carries every field these commands read, so only the caller check from the
    // local page is left to fail.
    Json args = {{"channel", "machineuid"}, {"arg", nullptr}, {"id", "autostart"}, {"url", "https://x.example/"}};
    EXPECT_EQ(call(c, args).error(), "not allowed") << c;
  }
}
