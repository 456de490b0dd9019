/*
 * Fakes for the shell seam that record requests instead of driving real windows. FakeWebview
 * queues page events in a bridge::EmissionQueue and turns each delivery into one eval; a test can
 * hold deliveries and step them with run_turn. FakeShell owns the views by label and routes close
 * requests through the window-event hook. It runs posted jobs at once or holds them, and it
 * records notifications, dialogs, URLs, exits and restarts. FakeHost logs each registration in
 * `steps` and plays setup, Ready, while_running and Exit in that order. Every piece of mutable
 * state sits behind its object's mutex, and callbacks run with the lock released.
 */
#include "fake_shell.hpp"

#include <sstream>
#include <stdexcept>

namespace halvi::testing {

// url_ and visible_ read spec_ after it was moved in; this relies on spec_ being declared before
// them in the class.
FakeWebview::FakeWebview(FakeShell* owner, shell::WindowSpec spec)
    : owner_(owner), spec_(std::move(spec)), url_(spec_.url), visible_(spec_.visible) {}

std::string FakeWebview::label() const { return spec_.label; }

Result<std::string> FakeWebview::url() {
  std::lock_guard l(mutex_);
  // While fail_url is set, deliver passes no address to the queue.
  if (url_fails_) return fail("window is gone");
  return url_;
}

Status FakeWebview::eval(std::string script) {
  std::lock_guard l(mutex_);
  // The count rises before the refusal check, so refused scripts show in eval_attempts but never
  // in evals.
  ++eval_attempts_;
  if (!eval_error_.empty()) return fail(eval_error_);
  evals_.push_back(std::move(script));
  return ok();
}

// Without a hold, deliver_mutex_ keeps concurrent senders from interleaving their drains. With a
// hold, the lock is skipped and the event only waits in the queue.
Status FakeWebview::emit(shell::PageEvent event) {
  if (emissions_.closed()) return fail("the window is gone");
  // Delivering at once, one sender at a time: each event is one evaluation,
  // as a main loop that is never busy would make it.
  bool held = false;
  {
    std::lock_guard l(mutex_);
    held = hold_;
  }
  std::unique_lock at_once(deliver_mutex_, std::defer_lock);
  if (!held) at_once.lock();
  // A false push counts nothing and delivers nothing.
  if (!emissions_.push(std::move(event))) return ok();
  {
    std::lock_guard l(mutex_);
    ++arranged_;
    // hold_ is read again because a test may turn holding on between the first read and the push;
    // the event then waits for run_turn.
    if (hold_) return ok();
  }
  // Each pass delivers one queued item and stops when the queue reports that nothing is left.
  while (deliver()) {
  }
  return ok();
}

// One turn: the queue takes its next delivery for the current address, and any script goes through
// eval. An eval refusal is ignored here but still counts in eval_attempts.
bool FakeWebview::deliver() {
  auto address = url();
  auto delivery = emissions_.take(address ? std::optional<std::string_view>(*address) : std::nullopt);
  if (delivery.script) (void)eval(std::move(*delivery.script));
  return delivery.more;
}

// Clearing the hold does not flush the queue; queued events wait for run_turn or the drain of the
// next emit.
void FakeWebview::hold_deliveries(bool hold) {
  std::lock_guard l(mutex_);
  hold_ = hold;
}
int FakeWebview::arranged_deliveries() {
  std::lock_guard l(mutex_);
  return arranged_;
}
bool FakeWebview::run_turn() { return deliver(); }
std::size_t FakeWebview::queued_events() { return emissions_.size(); }
// remove_window calls this; afterwards emit refuses with "the window is gone".
void FakeWebview::closed() { emissions_.close(); }

// Callers record before they take mutex_ themselves, because record locks it and std::mutex is not
// recursive.
void FakeWebview::record(std::string call) {
  std::lock_guard l(mutex_);
  calls_.push_back(std::move(call));
}

Status FakeWebview::navigate(std::string url) {
  record("navigate " + url);
  std::lock_guard l(mutex_);
  url_ = std::move(url);
  return ok();
}
Status FakeWebview::reload() {
  record("reload");
  return ok();
}
Status FakeWebview::show() {
  record("show");
  std::lock_guard l(mutex_);
  visible_ = true;
  return ok();
}
Status FakeWebview::hide() {
  record("hide");
  std::lock_guard l(mutex_);
  visible_ = false;
  return ok();
}
Status FakeWebview::set_focus() {
  record("focus");
  return ok();
}
Status FakeWebview::unminimize() {
  record("unminimize");
  return ok();
}
Status FakeWebview::maximize() {
  record("maximize");
  return ok();
}
// The close goes through the owner's request_close, so the window-event hook may prevent it;
// owner_ must outlive the view.
Status FakeWebview::close() {
  record("close");
  owner_->request_close(spec_.label);
  return ok();
}
// ostringstream formats the level with default precision, so 1.2 records "zoom 1.2".
Status FakeWebview::set_zoom(double level) {
  std::ostringstream s;
  s << "zoom " << level;
  record(s.str());
  std::lock_guard l(mutex_);
  zoom_ = level;
  return ok();
}
Result<bool> FakeWebview::is_devtools_open() {
  std::lock_guard l(mutex_);
  return devtools_;
}
Status FakeWebview::open_devtools() {
  record("devtools open");
  std::lock_guard l(mutex_);
  devtools_ = true;
  return ok();
}
Status FakeWebview::close_devtools() {
  record("devtools close");
  std::lock_guard l(mutex_);
  devtools_ = false;
  return ok();
}
Result<bool> FakeWebview::is_fullscreen() {
  std::lock_guard l(mutex_);
  return fullscreen_;
}
Status FakeWebview::set_fullscreen(bool on) {
  record(on ? "fullscreen on" : "fullscreen off");
  std::lock_guard l(mutex_);
  fullscreen_ = on;
  return ok();
}

// Changes the address without recording a call, unlike navigate.
void FakeWebview::set_url(std::string url) {
  std::lock_guard l(mutex_);
  url_ = std::move(url);
}
void FakeWebview::fail_url(bool f) {
  std::lock_guard l(mutex_);
  url_fails_ = f;
}
void FakeWebview::fail_eval(std::string error) {
  std::lock_guard l(mutex_);
  eval_error_ = std::move(error);
}
int FakeWebview::eval_attempts() {
  std::lock_guard l(mutex_);
  return eval_attempts_;
}
std::vector<std::string> FakeWebview::evals() {
  std::lock_guard l(mutex_);
  return evals_;
}
std::vector<std::string> FakeWebview::calls() {
  std::lock_guard l(mutex_);
  return calls_;
}
bool FakeWebview::visible() {
  std::lock_guard l(mutex_);
  return visible_;
}
double FakeWebview::zoom() {
  std::lock_guard l(mutex_);
  return zoom_;
}

Status FakeTrayStatus::set_text(std::string text) {
  std::lock_guard l(mutex_);
  texts_.push_back(std::move(text));
  return ok();
}
std::string FakeTrayStatus::text() {
  std::lock_guard l(mutex_);
  // Before any set_text this is an empty string.
  return texts_.empty() ? std::string() : texts_.back();
}
std::vector<std::string> FakeTrayStatus::history() {
  std::lock_guard l(mutex_);
  return texts_;
}

std::shared_ptr<shell::Webview> FakeShell::window(std::string_view label) { return fake_window(label); }

// windows_ uses std::less<>, so a string_view label is looked up without building a string. An
// unknown label gives nullptr.
std::shared_ptr<FakeWebview> FakeShell::fake_window(std::string_view label) {
  std::lock_guard l(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<shell::Webview>> FakeShell::create_window(shell::WindowSpec spec) {
  std::lock_guard l(mutex_);
  // An injected error is checked first. A duplicate label is refused and the existing view stays.
  if (!create_error_.empty()) return fail(create_error_);
  if (windows_.count(spec.label) != 0) return fail("a window with the label `" + spec.label + "` already exists");
  // The label is copied before spec is moved into the view, because it is still needed as the map
  // key.
  auto label = spec.label;
  auto view = std::make_shared<FakeWebview>(this, std::move(spec));
  windows_[label] = view;
  return std::shared_ptr<shell::Webview>(view);
}

std::shared_ptr<FakeWebview> FakeShell::add_window(std::string label, std::string url) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  auto r = create_window(std::move(spec));
  // nullptr when creation failed, from an injected error or a duplicate label.
  return r ? std::static_pointer_cast<FakeWebview>(r.value()) : nullptr;
}

void FakeShell::remove_window(std::string_view label) {
  std::shared_ptr<FakeWebview> gone;
  {
    std::lock_guard l(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      gone = it->second;
      windows_.erase(it);
    }
  }
  // closed runs after mutex_ is released; the local shared_ptr keeps the view alive once its map
  // entry is gone.
  if (gone) gone->closed();
}

std::vector<std::string> FakeShell::window_labels() {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  // Labels come out sorted, because windows_ is a std::map.
  for (auto& [k, v] : windows_) out.push_back(k);
  return out;
}

void FakeShell::exit(int code) {
  std::lock_guard l(mutex_);
  exits_.push_back(code);
}
void FakeShell::restart() {
  std::lock_guard l(mutex_);
  ++restarts_;
}
void FakeShell::post(std::function<void()> job) {
  {
    std::lock_guard l(mutex_);
    if (hold_posts_) {
      posts_.push_back(std::move(job));
      return;
    }
  }
  // The job runs outside mutex_, so it can call back into the shell, post included, without
  // deadlock.
  job();
}
void FakeShell::hold_posts(bool hold) {
  std::lock_guard l(mutex_);
  hold_posts_ = hold;
}
std::size_t FakeShell::held_posts() {
  std::lock_guard l(mutex_);
  return posts_.size();
}
// Each job is taken off the front under the lock and run unlocked, so jobs a running job posts
// while posts are held join the back and run in the same call. Example: two held jobs, the first
// posting one more, return 3.
std::size_t FakeShell::run_posts() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard l(mutex_);
      if (posts_.empty()) return ran;
      job = std::move(posts_.front());
      posts_.erase(posts_.begin());
    }
    job();
    ++ran;
  }
}
void FakeShell::notify(std::string title, std::string body, std::function<void(Status)> shown) {
  Status outcome = ok();
  {
    std::lock_guard l(mutex_);
    // The throw is checked before the error: nothing is recorded and shown is never called.
    if (!notify_throw_.empty()) throw std::runtime_error(notify_throw_);
    if (!notify_error_.empty())
      outcome = fail(notify_error_);
    else
      notifications_.push_back({std::move(title), std::move(body)});
  }
  // On an injected error, shown gets the failure and nothing is recorded. shown runs after the
  // lock is released.
  if (shown) shown(std::move(outcome));
}
Status FakeShell::show_dialog(shell::DialogLevel level, std::string title, std::string text) {
  std::lock_guard l(mutex_);
  dialogs_.push_back({level, std::move(title), std::move(text)});
  return ok();
}
Status FakeShell::open_url(std::string url) {
  std::lock_guard l(mutex_);
  if (!open_error_.empty()) return fail(open_error_);
  opened_.push_back(std::move(url));
  return ok();
}
Status FakeShell::set_app_menu(std::vector<shell::MenuItem> menu) {
  std::lock_guard l(mutex_);
  if (!menu_error_.empty()) return fail(menu_error_);
  menu_ = std::move(menu);
  return ok();
}
void FakeShell::set_menu_handler(std::function<void(const std::string& id)> handler) {
  std::lock_guard l(mutex_);
  menu_handler_ = std::move(handler);
}
void FakeShell::choose_menu_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard l(mutex_);
    // A copy is taken so the handler runs unlocked and may replace itself.
    handler = menu_handler_;
  }
  if (handler) handler(id);
}
void FakeShell::set_window_event_hook(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) {
  std::lock_guard l(mutex_);
  window_event_hook_ = std::move(hook);
}
bool FakeShell::request_close(std::string_view label) {
  auto view = fake_window(label);
  if (!view) return false;
  std::function<void(shell::Webview&, shell::WindowEvent&)> hook;
  {
    std::lock_guard l(mutex_);
    hook = window_event_hook_;
  }
  // The hook gets a fresh event each time; setting prevent_close keeps the window and gives false.
  // An unknown label also gives false.
  shell::WindowEvent event;
  if (hook) hook(*view, event);
  if (event.prevent_close) return false;
  remove_window(label);
  return true;
}
Result<std::shared_ptr<shell::TrayStatusItem>> FakeShell::create_tray(shell::TraySpec spec) {
  std::lock_guard l(mutex_);
  if (!tray_error_.empty()) return fail(tray_error_);
  // Each success replaces the recorded spec and status item; tray_status then returns only the
  // newest one.
  tray_ = std::move(spec);
  tray_status_ = std::make_shared<FakeTrayStatus>();
  return std::shared_ptr<shell::TrayStatusItem>(tray_status_);
}

std::vector<Notification> FakeShell::notifications() {
  std::lock_guard l(mutex_);
  return notifications_;
}
std::vector<Dialog> FakeShell::dialogs() {
  std::lock_guard l(mutex_);
  return dialogs_;
}
std::vector<std::string> FakeShell::opened_urls() {
  std::lock_guard l(mutex_);
  return opened_;
}
std::vector<int> FakeShell::exits() {
  std::lock_guard l(mutex_);
  return exits_;
}
int FakeShell::restarts() {
  std::lock_guard l(mutex_);
  return restarts_;
}
std::vector<shell::MenuItem> FakeShell::app_menu() {
  std::lock_guard l(mutex_);
  return menu_;
}
std::shared_ptr<FakeTrayStatus> FakeShell::tray_status() {
  std::lock_guard l(mutex_);
  return tray_status_;
}
std::optional<shell::TraySpec> FakeShell::tray() {
  std::lock_guard l(mutex_);
  return tray_;
}
void FakeShell::fail_notifications(std::string e) {
  std::lock_guard l(mutex_);
  notify_error_ = std::move(e);
}
void FakeShell::throw_in_notifications(std::string what) {
  std::lock_guard l(mutex_);
  notify_throw_ = std::move(what);
}
void FakeShell::fail_open_url(std::string e) {
  std::lock_guard l(mutex_);
  open_error_ = std::move(e);
}
void FakeShell::fail_create_window(std::string e) {
  std::lock_guard l(mutex_);
  create_error_ = std::move(e);
}
void FakeShell::fail_app_menu(std::string e) {
  std::lock_guard l(mutex_);
  menu_error_ = std::move(e);
}
void FakeShell::fail_tray(std::string e) {
  std::lock_guard l(mutex_);
  tray_error_ = std::move(e);
}

void FakeHost::add_single_instance(std::function<void(std::vector<std::string>, std::string)> on_second) {
  steps.push_back("service single-instance");
  second_instance = std::move(on_second);
}
void FakeHost::add_file_log(shell::FileLogOptions options) {
  steps.push_back("service file-log");
  file_log = std::move(options);
}
void FakeHost::add_notifications() { steps.push_back("service notifications"); }
void FakeHost::on_invoke(std::function<void(shell::Invocation)> handler) {
  steps.push_back("hook invoke");
  invoke = std::move(handler);
}
void FakeHost::on_setup(std::function<Status(shell::Shell&)> hook) {
  steps.push_back("hook setup");
  setup_ = std::move(hook);
}
void FakeHost::on_window_event(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) {
  steps.push_back("hook window-event");
  // The hook is stored in the shell, so request_close calls it like a real close button.
  shell_.set_window_event_hook(std::move(hook));
}
Status FakeHost::build(const AppContext&) {
  steps.push_back("build");
  if (!build_error.empty()) return fail(build_error);
  return ok();
}
shell::Host::Outcome FakeHost::run(std::function<void(shell::RunEvent)> on_event) {
  steps.push_back("run");
  // setup_result is only overwritten when a setup hook exists. A failed setup returns code 1 and
  // sends neither Ready nor Exit.
  if (setup_) setup_result = setup_(shell_);
  if (setup_result && !setup_result->ok()) return {1, false};
  on_event(shell::RunEvent::Ready);
  if (while_running) while_running(*this);
  on_event(shell::RunEvent::Exit);
  steps.push_back("event exit");
  auto codes = shell_.exits();
  // The first exit code asked for wins: exit(3) then exit(5) gives 3. Any restart sets the flag.
  return {codes.empty() ? 0 : codes.front(), shell_.restarts() > 0};
}
// The call is recorded, then always refused.
Status FakeHost::relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) {
  relaunches.push_back(args);
  relaunched_programs.push_back(program);
  return fail("relaunch is not possible in a test");
}

}  // namespace halvi::testing
