// Internals of the GTK backend, shared by its source files: the main thread,
// the host and its windows (which call into each other) and the entry points
// of the pieces they are made of. Everything that touches a widget runs on
// the GTK main thread; the public entry points of the seam carry their work
// there.
#pragma once
#ifndef HALVI_LAYER_SHELL
#error "shell/ headers are for the shell layer and those above it, included by name"
#endif

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context.hpp"
#include "emission_queue.hpp"
#include "gtk_shell.hpp"
#include "shell.hpp"

namespace halvi::gtk {

// ---- The main thread ----

void mark_main_thread();
bool on_main_thread();
// Runs `fn` on the main thread later (g_idle_add keeps the order of posts).
void post(std::function<void()> fn);
// From here on, waits for the main thread give up: the loop is ending.
void begin_shutdown();
bool shutting_down();

// The refusal of a call that answers from the main thread's own state, made
// from another thread: nothing waits for the main thread.
inline Error main_thread_only(const char* what) { return fail(std::string(what) + " is for the main thread only"); }

// ---- Pieces ----

class GtkHost;

// One window with its web view. Built and destroyed on the main thread.
class WebWindow final : public shell::Webview, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkHost& host, shell::WindowSpec spec);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Makes the widgets and starts loading the page. Main thread.
  Status build();

  std::string label() const override { return spec_.label; }
  Result<std::string> url() override;
  Status eval(std::string script) override;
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

  // Main thread.
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  // The close request of the close button and of close(): the hook first,
  // then the window goes unless the hook kept it. True when it went.
  bool request_close();
  // Destroys the window without asking (at exit).
  void destroy();

  // Signal handlers (main thread).
  gboolean on_delete_event();
  void on_destroyed();
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  gboolean on_load_failed(const char* uri, GError* error);
  // The top-frame rules are in place (or could not be made): the first page loads.
  void on_filter_ready(WebKitUserContentFilter* filter, GError* error);
  GtkWidget* on_create(WebKitNavigationAction* action);
  gboolean on_authenticate(WebKitAuthenticationRequest* request);
  // A download of this window's page; refused unless the window's page
  // may offer it, then the user is asked where to save it.
  void on_download_started(WebKitDownload* download);
  void on_load_changed(WebKitLoadEvent event);
  gboolean on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean on_window_state(GdkEventWindowState* event);
  void on_web_process_terminated(WebKitWebProcessTerminationReason reason);
  // The delivery of the queued page events; true while more are left for
  // the next turn.
  bool deliver_emissions();
  // The page has run the last delivery's script (or it could not run).
  void on_delivered();
  // Runs `fn` on the main thread once every event queued up to `mark` (an
  // EmissionQueue::pushed number) has been handed to the page or dropped:
  // an answer goes after the replies sent before it. Any thread.
  void after_events(std::uint64_t mark, std::function<void()> fn);
  std::uint64_t events_queued() { return emissions_.pushed(); }
  // The watch over a page that stops running scripts (main thread).
  void on_responsive_changed();
  void on_script_dialog();
  void on_dialog_closed();

 private:
  // One idle source that runs deliver_emissions while it has more.
  void arrange_delivery();
  // The page's address as url() reports it (main thread).
  Result<std::string> page_address() const;
  // Runs `fn` on the main thread while the window lives; fire and forget.
  Status when_alive(std::function<void(WebWindow&)> fn);
  // Loads an address the program chose itself (the first page, a recovery).
  void load_by_program(const std::string& address);
  // After the page's process ended: loads the page again, or the start page
  // after repeated crashes.
  void recover();
  // Copies the page's address for url() (main thread), at every change.
  void keep_address();
  // Events up to `through` are settled: the answers waiting for them go.
  void settle(std::uint64_t through);
  // Starts or stops the watch's timer as the page's state now asks.
  void watch();
  void on_watch_timer();
  // Since when the page has been found stuck, if it is.
  std::optional<std::chrono::steady_clock::time_point> stuck_since() const;
  // What a reload brings back: the last page the window showed as its own
  // (a network page or the window's first page), never a document without
  // an address of its own, an error page's or a refused target's.
  std::string reload_address() const;
  // Whether the view shows such a page now, so a reload can be the engine's.
  bool shows_own_page() const;
  // Notes the page just committed; a document without an address that the
  // rule refuses is replaced at once by the reload address.
  void on_committed(const std::string& address);
  // A response the engine would save to disk: a download from the window's
  // top-level page when the window offers it, refused otherwise.
  gboolean decide_download(WebKitResponsePolicyDecision* response, const std::string& address);

  GtkHost& host_;
  shell::WindowSpec spec_;
  std::string key_;  // the top frame's secret for IPC calls
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool fullscreen_ = false;
  bool committed_ = false;            // the current load has shown its page
  std::vector<std::string> allowed_;  // addresses the rule allowed lately
  std::chrono::steady_clock::time_point last_refusal_log_{};
  // The top frame is held to spec_.top_frame_hosts by the engine's content
  // rules; without them every network navigation is judged when it is asked for.
  bool top_frame_guarded_ = false;
  std::string program_load_;      // the program's own load, let through once
  std::string redirect_target_;   // the last redirect asked for since the load began
  std::string committed_uri_;     // the address of the last page shown
  std::string own_uri_;           // the last of them that reload_address may bring back
  std::string previous_own_uri_;  // own_uri_ before the last page committed
  bool process_gone_ = false;     // the page's process ended; nothing is shown
  unsigned crashes_ = 0;          // crashes in a row, for the back-off
  std::chrono::steady_clock::time_point last_crash_{};
  guint recovery_ = 0;  // the pending recovery's timer
  // Events for the page, from any thread; one idle source delivers them.
  bridge::EmissionQueue emissions_;
  // One delivery at a time is with the page: what comes while it runs goes
  // in one script when it is done, so a page that falls behind gets fewer,
  // larger scripts instead of a backlog of small ones in its process.
  bool delivery_running_ = false;
  std::uint64_t running_through_ = 0;  // what the running delivery settles
  std::mutex after_mutex_;
  std::uint64_t settled_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> after_events_;
  // The page's address as the main thread last saw it, for url() from any
  // thread without a round trip.
  mutable std::mutex address_mutex_;
  Result<std::string> address_ = fail("the window has no page");
  // The watch: since when WebKit has found the page's process not answering,
  // and since when a delivery waits for the page; a page showing its own
  // dialog waits for a person and is left alone.
  std::optional<std::chrono::steady_clock::time_point> unresponsive_since_;
  std::optional<std::chrono::steady_clock::time_point> delivery_since_;
  bool dialog_open_ = false;
  bool dialog_followed_ = false;  // its widget's end is watched
  bool ending_stuck_process_ = false;
  guint watch_timer_ = 0;
};

// A window as the engine's callbacks hold it: the window may go first.
using WeakWindow = std::weak_ptr<WebWindow>;
inline void delete_weak(gpointer weak) { delete static_cast<WeakWindow*>(weak); }

// The tray: an AppIndicator (StatusNotifierItem) that falls back to a plain
// status icon while no tray host is there.
class Tray;
Result<std::shared_ptr<shell::TrayStatusItem>> make_tray(GtkHost& host, shell::TraySpec spec);

// The content rules (JSON) that hold a top frame to `hosts` over https.
std::string top_frame_rules(const shell::HttpsHosts& hosts);

// Hands every download of the context to the window whose view started it;
// one without a window is refused.
void guard_downloads(WebKitWebContext* context, GtkHost& host);

// The app-local scheme, served from the asset table.
void register_app_scheme(WebKitWebContext* context, const AssetTable* table);
// The page-side IPC object, holding the window's key in a closure.
std::string ipc_script(const std::string& key);
inline constexpr const char* ipc_handler = "halvi";
// The script world of the program's own that alone sees the handler.
inline constexpr const char* ipc_world = "halvi-ipc";

// The single instance without a session bus (single_instance.hpp).
class InstanceLock;

class GtkHost final : public shell::Host, public shell::Shell {
 public:
  GtkHost(int argc, char** argv, HostOptions options);
  ~GtkHost() override;

  // shell::Host
  void add_single_instance(std::function<void(std::vector<std::string>, std::string)> on_second) override;
  void add_file_log(shell::FileLogOptions options) override;
  void add_notifications() override;
  void on_invoke(std::function<void(shell::Invocation)> handler) override;
  void on_setup(std::function<Status(shell::Shell&)> hook) override;
  void on_window_event(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) override;
  Status build(const AppContext& context) override;
  shell::Shell& shell() override { return *this; }
  Outcome run(std::function<void(shell::RunEvent)> on_event) override;
  Status relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) override;

  // shell::Shell
  void post(std::function<void()> job) override;
  std::shared_ptr<shell::Webview> window(std::string_view label) override;
  Result<std::shared_ptr<shell::Webview>> create_window(shell::WindowSpec spec) override;
  void exit(int code) override;
  void restart() override;
  void notify(std::string title, std::string body, std::function<void(Status)> shown) override;
  Status show_dialog(shell::DialogLevel level, std::string title, std::string text) override;
  Status open_url(std::string url) override;
  Status set_app_menu(std::vector<shell::MenuItem> menu) override;
  void set_menu_handler(std::function<void(const std::string& id)> handler) override;
  Result<std::shared_ptr<shell::TrayStatusItem>> create_tray(shell::TraySpec spec) override;

  // For the pieces (main thread unless said otherwise).
  GtkApplication* application() const { return app_; }
  WebKitWebContext* web_context() const { return web_context_; }
  GdkPixbuf* icon() const { return icon_; }
  const std::string& app_id() const { return app_id_; }
  bool automation() const { return automation_; }
  std::chrono::milliseconds unresponsive_page_limit() const { return unresponsive_page_limit_; }
  WebKitHardwareAccelerationPolicy acceleration_policy() const { return acceleration_; }
  void menu_chosen(const std::string& id);  // any menu, main thread
  void window_event(WebWindow& window, shell::WindowEvent& event);
  void invoke(shell::Invocation call);
  void forget_window(const std::string& label);
  std::shared_ptr<WebWindow> find_window(std::string_view label);  // any thread
  std::shared_ptr<WebWindow> window_of(GtkWindow* window);
  const std::string& tray_dir() const { return tray_dir_; }

  // Signal handlers.
  int on_command_line(GApplicationCommandLine* command_line);
  void on_automation_started(WebKitAutomationSession* session);
  WebKitWebView* on_automation_create_view();

 private:
  void do_exit(int code);
  void quit_now();
  void run_setup();
  Status setup_web_context();
  void setup_actions();
  void standard_action(shell::StandardItem which);

  std::vector<std::string> argv_;
  std::string app_id_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  AppContext context_;
  bool automation_ = false;
  std::chrono::milliseconds unresponsive_page_limit_;
  bool gpu_ = false;  // the machine has a GPU render node
  WebKitHardwareAccelerationPolicy acceleration_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  bool single_instance_ = false;
  bool notifications_ = false;
  std::optional<shell::FileLogOptions> file_log_;
  std::string tray_dir_;
  GDBusConnection* session_bus_ = nullptr;  // for notifications, once found

  std::function<void(std::vector<std::string>, std::string)> on_second_instance_;
  std::function<void(shell::Invocation)> invoke_;
  std::function<Status(shell::Shell&)> setup_;
  std::function<void(shell::Webview&, shell::WindowEvent&)> window_event_;
  std::function<void(shell::RunEvent)> on_run_event_;
  std::function<void(const std::string&)> menu_handler_;

  std::unique_ptr<InstanceLock> lock_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<shell::TrayStatusItem>> trays_;

  bool setup_done_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_{false};
};

}  // namespace halvi::gtk
