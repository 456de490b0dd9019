// The real program on a private desktop, for display tests: an X server
// (Xvfb), a session bus that starts no services, XDG folders in a temporary
// folder, and test-owned peers (a notification server, a tray watcher, a
// link opener, an HTTPS server whose names resolve to 127.0.0.1 inside a
// private mount namespace). WebDriver (WebKitWebDriver) drives the pages of
// a program started with automation on.
//
//   Desktop desktop(DesktopOptions().with_tray_watcher());
//   Program program(desktop, ProgramOptions().arg("--hidden"));
//   ASSERT_TRUE(program.wait_ready());
//   desktop.activate_action("menu", "zoom_in");
//
// Everything a test starts is stopped by its own handle.
#pragma once

#include "ports.hpp"
#include "wait.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace halvi::testing {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// A child process of the test, stopped (by its pid) when the handle goes.
class Child {
 public:
  Child() = default;
  // Output (stdout and stderr) goes to `output`; `keep_fd` stays open in the child.
  static Result<Child> start(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& output,
                             int keep_fd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal number when killed), or none when still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = 10s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct WindowInfo {
  unsigned long id = 0;
  std::string title;
  int width = 0, height = 0;
  bool above = false;    // asks to be kept above others (_NET_WM_STATE_ABOVE)
  std::string wm_class;  // the class part of WM_CLASS, which docks group by
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct DesktopOptions {
  bool notifications = true;          // a test-owned org.freedesktop.Notifications
  bool silent_notifications = false;  // ...that records each call and never answers it
  bool tray_watcher = false;          // a test-owned org.kde.StatusNotifierWatcher
  bool session_bus = true;            // false: no bus at all
  bool https = false;                 // test CA, HTTPS server, names mapped to 127.0.0.1

  DesktopOptions& without_notifications() { return notifications = false, *this; }
  DesktopOptions& with_silent_notifications() { return silent_notifications = true, *this; }
  DesktopOptions& with_tray_watcher() { return tray_watcher = true, *this; }
  DesktopOptions& without_bus() { return session_bus = false, *this; }
  DesktopOptions& with_https() { return https = true, *this; }
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;  // settings.json and machine-id
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }
  std::filesystem::path log_file() const;
  std::filesystem::path autostart_dir() const;
  // The environment the program and the peers run in.
  Env env() const;
  const std::string& bus_address() const { return bus_address_; }
  bool https() const { return options_.https; }

  void write_settings(const Json& settings) const;
  Json read_settings() const;  // null when there is no file

  // Links the program handed to the system, in order.
  std::vector<std::string> opened_links() const;
  // Notify calls that reached the test's notification server.
  std::vector<Json> notifications() const;

  // The tray as the test's watcher sees it: the registered item's properties
  // (Id, Title, Status, IconName, Menu...) and its menu's top-level entries.
  std::optional<Json> tray_item() const;
  std::vector<MenuEntry> tray_menu() const;
  // Chooses a tray menu entry, as the tray host does when it is clicked.
  Status click_tray_entry(const std::string& label) const;

  // An action of the running program (org.gtk.Actions), e.g. ("menu", "zoom_in").
  Status activate_action(const std::string& action, std::optional<std::string> parameter = std::nullopt) const;
  bool name_has_owner(const std::string& name) const;

  // Mapped top-level windows; with a title, only those with exactly that title.
  std::vector<WindowInfo> windows(std::optional<std::string> title = std::nullopt) const;
  // Asks the window to close as a window manager's close button does.
  bool request_close(unsigned long window) const;
  // A picture of the whole screen (ImageMagick `import -window root`).
  std::filesystem::path screenshot(const std::string& name) const;
  // How many colours a picture (or its region "WxH+X+Y") holds: 1 for a flat one.
  static int unique_colours(const std::filesystem::path& picture, const std::string& region = "");

  // HTTPS (with `https`): files served from a folder, requests recorded.
  // Test host names: pos.halvi.example, app.halvi.example, halvi.example,
  // accounts.halvi.example, accounts.halvi-id.example (a sign-in host),
  // other.example.test, orders.example.test, logs.halvi.example.
  int https_port() const { return https_port_; }
  std::string https_url(const std::string& host, const std::string& path) const;
  void serve(const std::string& path, const std::string& content) const;
  std::vector<Json> https_requests() const;
  // The files a program must see in place of /etc/hosts and the CA bundle.
  const std::filesystem::path& hosts_file() const { return hosts_file_; }
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  // Whether a private mount namespace can be made here (needs root).
  static bool can_map_names();

 private:
  void start_x();
  void start_bus();
  void start_peer(const std::vector<std::string>& args, const std::string& name);
  void make_opener();
  void make_tls();
  Result<Json> call(const std::string& dest, const std::string& path, const std::string& iface,
                    const std::string& method, const std::string& params_text, const std::string& reply_type) const;

  DesktopOptions options_;
  std::filesystem::path root_;
  std::string display_;
  std::string bus_address_;
  Child x_, bus_;
  std::vector<Child> peers_;
  void* x_display_ = nullptr;
  void* bus_connection_ = nullptr;
  int https_port_ = 0;
  std::filesystem::path hosts_file_, ca_bundle_;
};

struct ProgramOptions {
  std::vector<std::string> args;  // after the program path
  // WebDriver may drive it: a test program started with --automation (the
  // shipped one, without probe, becomes the same program open to WebDriver).
  bool automation = false;
  bool probe = false;             // the program with test commands (probe_*)
  bool map_names = false;         // run in a mount namespace with the desktop's hosts and CA bundle
  std::filesystem::path program;  // another program file than the build's
  Env extra_env;

  ProgramOptions& arg(std::string a) { return args.push_back(std::move(a)), *this; }
  ProgramOptions& automate() { return automation = true, *this; }
  ProgramOptions& with_probe() { return probe = true, *this; }
  ProgramOptions& with_mapped_names() { return map_names = true, *this; }
  ProgramOptions& file(std::filesystem::path path) { return program = std::move(path), *this; }
  ProgramOptions& env(std::string key, std::string value) {
    return extra_env[std::move(key)] = std::move(value), *this;
  }
};

// The program in the desktop; terminated (by its pid) when the handle goes.
class Program {
 public:
  Program(Desktop& desktop, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The set-up has run: its start line is in the log (and, with a bus, the
  // application's name is owned).
  bool wait_ready(std::chrono::milliseconds timeout = 60s);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) { return child_.wait(timeout); }
  bool running() { return child_.running(); }
  void terminate() { child_.stop(); }
  // SIGKILL at once, as a crash ends it; waits for the end.
  void kill_now();
  std::string output() const;
  // How many times the set-up has begun in this process (a restart begins it again).
  std::size_t starts() const;
  int inspector_port() const { return inspector_port_; }
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& path() const { return path_; }

  // The program file itself: the shipped one, the one with test commands
  // (`probe`), or the shipped one open to WebDriver (`automation` alone).
  static std::filesystem::path program_path(bool probe = false, bool automation = false);

 private:
  Desktop& desktop_;
  std::filesystem::path path_;
  std::filesystem::path output_;
  int inspector_port_ = 0;
  Child child_;
};

// A WebDriver session on a program started with `automation`; it starts on
// the main window.
class WebDriver {
 public:
  explicit WebDriver(Program& program);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }
  // The value of `return ...` in the current window's page; an error value on failure.
  Result<Json> execute(const std::string& script, const Json& args = Json::array());
  // The same, with a failure as {"driver": its text}, so a comparison of the
  // answer shows what went wrong. (Scripts must not answer objects with a
  // member "error": the driver would take them for its own error answers.)
  Json run(const std::string& script, const Json& args = Json::array());
  // `arguments[arguments.length - 1]` is the callback that ends the script.
  Result<Json> execute_async(const std::string& script, const Json& args = Json::array());
  Status navigate(const std::string& url);
  // Asks for an outer size of the current window, as a user's resize would.
  Status set_window_size(int width, int height);
  // A real click (WebDriver element click) on the first element matching `css`.
  Status click(const std::string& css);
  Result<std::string> url();
  std::vector<std::string> window_handles();
  Status switch_to(const std::string& handle);
  // Into the `index`th frame of the current page, and back to the top page.
  Status switch_to_frame(int index);
  Status switch_to_top();
  // Accepts the page's open alert() (the session leaves dialogs alone until told).
  Status accept_alert();

 private:
  Result<Json> request(const std::string& method, const std::string& path, const Json& body);
  int port_ = 0;
  Child driver_;
  std::string session_;
  std::string error_;
  std::filesystem::path output_;
};

// The machine id as the page API gives it (send "machineuid", then its
// reply event): a page whose bridge answers gets 64 hexadecimal characters.
Result<Json> machine_uid_from_page(WebDriver& driver);

// Calls the page's invoke(command, args): {"resolved": value} or {"rejected": text}.
Json invoke(WebDriver& driver, const std::string& command, const Json& args);

// The program with its main window driven to a trusted POS page,
// https://pos.halvi.example/pos.html, served by the test with the other
// `pages` (file name to body) beside it.
struct PosWindow {
  explicit PosWindow(const std::map<std::string, std::string>& pages, ProgramOptions options = {},
                     DesktopOptions desktop_options = {});
  // Ready, driven and on the POS page.
  bool start();

  Desktop desktop;
  std::string url;
  std::optional<Program> program;
  std::optional<WebDriver> driver;
};

}  // namespace halvi::testing

// Skips a test that needs the vendor's host names mapped for the program
// (a private mount namespace) where there is none.
#define REQUIRE_NAME_MAPPING()                                                                        \
  if (!::halvi::testing::Desktop::can_map_names()) GTEST_SKIP() << "no private mount namespace here"; \
  static_assert(true)
