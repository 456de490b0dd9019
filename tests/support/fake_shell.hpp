// A shell for tests: windows are records, and every request is written down.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emission_queue.hpp"
#include "shell.hpp"

namespace halvi::testing {

class FakeShell;

class FakeWebview : public shell::Webview {
 public:
  FakeWebview(FakeShell* owner, shell::WindowSpec spec);

  std::string label() const override;
  Result<std::string> url() override;
  Status eval(std::string script) override;
  // Delivers at once through the window's queue (each delivery one eval),
  // unless the deliveries are held: then they wait for run_turn.
  Status emit(shell::PageEvent event) override;
  Status navigate(std::string url) override;
  Status reload() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status maximize() override;
  Status close() override;
  Status set_zoom(double level) override;
  Result<bool> is_devtools_open() override;
  Status open_devtools() override;
  Status close_devtools() override;
  Result<bool> is_fullscreen() override;
  Status set_fullscreen(bool on) override;

  // Test side.
  void set_url(std::string url);
  void fail_url(bool fail);
  // While set, eval refuses with this text (empty: eval works).
  void fail_eval(std::string error);
  // Every eval request, refused ones included.
  int eval_attempts();
  std::vector<std::string> evals();
  std::vector<std::string> calls();  // "show", "hide", "zoom 1.2", ...
  // Holds the deliveries of emit as a main loop that is busy would; how
  // many were arranged; one turn of the loop: one delivery, true while more
  // are left.
  void hold_deliveries(bool hold);
  int arranged_deliveries();
  bool run_turn();
  std::size_t queued_events();
  // The window is gone: the queue drops what it held.
  void closed();
  const shell::WindowSpec& spec() const { return spec_; }
  bool visible();
  double zoom();

 private:
  void record(std::string call);
  bool deliver();
  FakeShell* owner_;
  bridge::EmissionQueue emissions_;
  std::mutex deliver_mutex_;
  bool hold_ = false;
  int arranged_ = 0;
  shell::WindowSpec spec_;
  mutable std::mutex mutex_;
  std::string url_;
  bool url_fails_ = false;
  std::string eval_error_;
  int eval_attempts_ = 0;
  bool visible_;
  bool fullscreen_ = false;
  bool devtools_ = false;
  double zoom_ = 1.0;
  std::vector<std::string> evals_;
  std::vector<std::string> calls_;
};

class FakeTrayStatus : public shell::TrayStatusItem {
 public:
  Status set_text(std::string text) override;
  std::string text();
  std::vector<std::string> history();

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

struct Notification {
  std::string title, body;
};
struct Dialog {
  shell::DialogLevel level;
  std::string title, text;
};

class FakeShell : public shell::Shell {
 public:
  // Runs the job at once (the fake's main loop is never busy), unless
  // posts are held: then they wait for run_posts.
  void post(std::function<void()> job) override;
  std::shared_ptr<shell::Webview> window(std::string_view label) override;
  Result<std::shared_ptr<shell::Webview>> create_window(shell::WindowSpec spec) override;
  void exit(int code) override;
  void restart() override;
  // Records it and answers `shown` at once.
  void notify(std::string title, std::string body, std::function<void(Status)> shown) override;
  Status show_dialog(shell::DialogLevel level, std::string title, std::string text) override;
  Status open_url(std::string url) override;
  Status set_app_menu(std::vector<shell::MenuItem> menu) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;
  Result<std::shared_ptr<shell::TrayStatusItem>> create_tray(shell::TraySpec spec) override;

  // The window-event hook that close requests pass through (as the host sets it).
  void set_window_event_hook(std::function<void(shell::Webview&, shell::WindowEvent&)> hook);
  // Sends a close request as the window's close button does; true when it closed.
  bool request_close(std::string_view label);
  // A menu choice, as the shell reports it.
  void choose_menu_item(const std::string& id);

  // Test side.
  std::shared_ptr<FakeWebview> fake_window(std::string_view label);
  std::shared_ptr<FakeWebview> add_window(std::string label, std::string url);
  void remove_window(std::string_view label);
  std::vector<std::string> window_labels();
  std::vector<Notification> notifications();
  std::vector<Dialog> dialogs();
  std::vector<std::string> opened_urls();
  std::vector<int> exits();
  int restarts();
  std::vector<shell::MenuItem> app_menu();
  std::shared_ptr<FakeTrayStatus> tray_status();
  std::optional<shell::TraySpec> tray();

  // Holds posted jobs as a busy main loop would; runs them in order, with
  // the jobs they post, and says how many ran.
  void hold_posts(bool hold);
  std::size_t held_posts();
  std::size_t run_posts();

  // Failures to inject.
  void fail_notifications(std::string error);
  // While set, notify throws this text, as a fault below the seam would.
  void throw_in_notifications(std::string what);
  void fail_open_url(std::string error);
  void fail_create_window(std::string error);
  void fail_app_menu(std::string error);
  void fail_tray(std::string error);

 private:
  std::mutex mutex_;
  bool hold_posts_ = false;
  std::vector<std::function<void()>> posts_;
  std::map<std::string, std::shared_ptr<FakeWebview>, std::less<>> windows_;
  std::vector<Notification> notifications_;
  std::vector<Dialog> dialogs_;
  std::vector<std::string> opened_;
  std::vector<int> exits_;
  int restarts_ = 0;
  std::vector<shell::MenuItem> menu_;
  std::shared_ptr<FakeTrayStatus> tray_status_;
  std::optional<shell::TraySpec> tray_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(shell::Webview&, shell::WindowEvent&)> window_event_hook_;
  std::string notify_throw_;
  std::string notify_error_, open_error_, create_error_, menu_error_, tray_error_;
};

// A host over a FakeShell: records the services and hooks in the order they
// are added; `run` calls the setup hook, then `while_running`, then the Exit
// event, and returns the exit code the shell was asked for (0 by default).
class FakeHost : public shell::Host {
 public:
  void add_single_instance(std::function<void(std::vector<std::string>, std::string)> on_second) override;
  void add_file_log(shell::FileLogOptions options) override;
  void add_notifications() override;
  void on_invoke(std::function<void(shell::Invocation)> handler) override;
  void on_setup(std::function<Status(shell::Shell&)> hook) override;
  void on_window_event(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) override;
  Status build(const AppContext& context) override;
  shell::Shell& shell() override { return shell_; }
  Outcome run(std::function<void(shell::RunEvent)> on_event) override;
  Status relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) override;

  // Test side.
  FakeShell& fake() { return shell_; }
  std::vector<std::string> steps;  // "service single-instance", "hook setup", "build", "run", "event exit", ...
  std::optional<shell::FileLogOptions> file_log;
  std::string build_error;  // non-empty: build fails with it
  std::function<void(FakeHost&)> while_running;
  std::optional<Status> setup_result;
  std::vector<std::vector<std::string>> relaunches;
  std::vector<std::filesystem::path> relaunched_programs;
  std::function<void(std::vector<std::string>, std::string)> second_instance;
  std::function<void(shell::Invocation)> invoke;

 private:
  FakeShell shell_;
  std::function<Status(shell::Shell&)> setup_;
};

}  // namespace halvi::testing
