// One window with its web view: building it, the page loads, the window's
// own work (show, hide, zoom, full screen, developer tools), closing it, and
// bringing its page back after the page's process ended.
#include <algorithm>
#include <array>
#include <limits>

#include "crypto.hpp"
#include "gtk_internal.hpp"
#include "logging.hpp"

namespace halvi::gtk {
namespace {

using logging::shell_target;

// Crashes farther apart than this start the back-off afresh.
constexpr auto crash_memory = std::chrono::seconds(120);
// After this many crashes in a row the start page is shown, not the page
// that keeps crashing.
constexpr unsigned crashes_before_start_page = 3;

std::string random_key() {
  std::array<std::uint8_t, 24> bytes{};
  crypto::random_bytes(bytes);
  return crypto::hex(bytes);
}

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer self) { return static_cast<WebWindow*>(self)->on_delete_event(); }
void destroy_cb(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->on_destroyed(); }
gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
  return static_cast<WebWindow*>(self)->on_decide_policy(d, t);
}
GtkWidget* create_cb(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  return static_cast<WebWindow*>(self)->on_create(action);
}
void load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<WebWindow*>(self)->on_load_changed(event);
}
gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  return static_cast<WebWindow*>(self)->on_script_message(value, reply);
}
gboolean state_cb(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  return static_cast<WebWindow*>(self)->on_window_state(event);
}
void terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<WebWindow*>(self)->on_web_process_terminated(reason);
}
gboolean failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  return static_cast<WebWindow*>(self)->on_load_failed(uri, error);
}
void responsive_cb(GObject*, GParamSpec*, gpointer self) { static_cast<WebWindow*>(self)->on_responsive_changed(); }
gboolean dialog_cb(WebKitWebView*, WebKitScriptDialog*, gpointer self) {
  static_cast<WebWindow*>(self)->on_script_dialog();
  return FALSE;  // the engine shows it as usual
}
gboolean authenticate_cb(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  return static_cast<WebWindow*>(self)->on_authenticate(request);
}

void filter_saved_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (auto self = weak->lock(); self && self->alive()) self->on_filter_ready(filter, error);
  if (filter != nullptr) webkit_user_content_filter_unref(filter);
  g_clear_error(&error);
}

// The height the window's menu bar takes above the page (0 without one).
int menu_bar_height(GtkWidget* window) {
  int height = 0;
  gtk_container_forall(
      GTK_CONTAINER(window),
      [](GtkWidget* child, gpointer out) {
        if (!GTK_IS_MENU_BAR(child) || !gtk_widget_get_visible(child)) return;
        int natural = 0;
        gtk_widget_get_preferred_height(child, nullptr, &natural);
        *static_cast<int*>(out) += natural;
      },
      &height);
  return height;
}

// In the page's own script world, or in `world`.
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world = nullptr) {
  const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebWindow::WebWindow(GtkHost& host, shell::WindowSpec spec) : host_(host), spec_(std::move(spec)), key_(random_key()) {}

WebWindow::~WebWindow() {
  // The last holder may be a worker thread; GObjects go on the main thread.
  if (content_ == nullptr) return;
  auto* content = content_;
  if (on_main_thread())
    g_object_unref(content);
  else
    post([content] { g_object_unref(content); });
}

Status WebWindow::build() {
  window_ = gtk_application_window_new(host_.application());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), spec_.menu_bar);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  // The menu bar exists once the window is realized.
  if (spec_.menu_bar) gtk_widget_realize(window_);
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec_.width),
                              static_cast<int>(spec_.height) + menu_bar_height(window_));
  if (spec_.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  if (host_.icon() != nullptr) gtk_window_set_icon(GTK_WINDOW(window_), host_.icon());

  content_ = webkit_user_content_manager_new();
  // The handler lives in the program's own script world: neither the page
  // nor any of its frames can post to it; the IPC script's half there
  // relays the top page's calls.
  const std::string ipc = ipc_script(key_);
  add_script(content_, ipc);
  add_script(content_, ipc, ipc_world);
  if (spec_.init_script && !spec_.init_script->empty()) add_script(content_, *spec_.init_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, ipc_handler, ipc_world);
  std::string signal = std::string("script-message-with-reply-received::") + ipc_handler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(message_cb), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Every window.open reaches the new-window rule (which refuses it and
  // hands the address to the system), not the popup blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Software GL (no GPU) composites at a cost in memory and CPU; see the web context.
  webkit_settings_set_hardware_acceleration_policy(settings, host_.acceleration_policy());
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.web_context(), "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       host_.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(policy_cb), this);
  g_signal_connect(view_, "create", G_CALLBACK(create_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(terminated_cb), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(failed_cb), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(responsive_cb), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(dialog_cb), this);
  g_signal_connect(
      view_, "notify::uri",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<WebWindow*>(self)->keep_address(); }), this);
  g_signal_connect(view_, "authenticate", G_CALLBACK(authenticate_cb), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_cb), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(destroy_cb), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(state_cb), this);

  // The smallest size is the page's; the window adds the menu bar to it.
  if (spec_.min_width || spec_.min_height)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(spec_.min_width.value_or(-1)),
                                static_cast<int>(spec_.min_height.value_or(-1)));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (spec_.top_frame_hosts) {
    // The first page waits for the rules, so no page ever runs without them.
    std::string dir = std::string(g_get_user_cache_dir()) + "/" + host_.app_id() + "/content-rules";
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    std::string rules = top_frame_rules(*spec_.top_frame_hosts);
    // Named by their text: windows with the same hosts (popups of one site)
    // share one compiled list, and the folder does not grow with each popup.
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(rules.data()), rules.size());
    std::string name = "top-frame-" + std::string(digest).substr(0, 16);
    g_free(digest);
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(store, name.c_str(), bytes, nullptr, filter_saved_cb,
                                          new WeakWindow(weak_from_this()));
    g_bytes_unref(bytes);
    g_object_unref(store);
  } else {
    load_by_program(spec_.url);
  }
  if (spec_.visible) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  return ok();
}

void WebWindow::on_filter_ready(WebKitUserContentFilter* filter, GError* error) {
  if (filter != nullptr) {
    webkit_user_content_manager_add_filter(content_, filter);
    top_frame_guarded_ = true;
  } else {
    // Without the rules every navigation is judged when it is asked for,
    // the sub-frames' too: safe, if stricter with frames.
    logging::get(shell_target)->error("window {}: top-frame rules: {}", spec_.label, error ? error->message : "?");
  }
  load_by_program(spec_.url);
}

void WebWindow::load_by_program(const std::string& address) {
  program_load_ = address;
  webkit_web_view_load_uri(view_, address.c_str());
}

Status WebWindow::when_alive(std::function<void(WebWindow&)> fn) {
  auto self = shared_from_this();
  auto job = [self, fn = std::move(fn)] {
    if (self->alive()) fn(*self);
  };
  if (on_main_thread()) {
    if (!alive()) return fail("the window is gone");
    job();
  } else {
    post(std::move(job));
  }
  return ok();
}

Result<std::string> WebWindow::page_address() const {
  if (!alive()) return fail("the window is gone");
  const char* uri = webkit_web_view_get_uri(view_);
  // A page whose process ended is still the window's page until another
  // one is shown: the order pages and deliveries look at it.
  if ((uri == nullptr || process_gone_) && !committed_uri_.empty()) return committed_uri_;
  if (uri == nullptr) return fail("the window has no page");
  return std::string(uri);
}

Result<std::string> WebWindow::url() {
  std::lock_guard lock(address_mutex_);
  return address_;
}

void WebWindow::keep_address() {
  auto address = page_address();
  std::lock_guard lock(address_mutex_);
  address_ = std::move(address);
}

Status WebWindow::eval(std::string script) {
  return when_alive([script = std::move(script)](WebWindow& w) {
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status WebWindow::navigate(std::string url) {
  return when_alive([url = std::move(url)](WebWindow& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
}

Status WebWindow::reload() {
  return when_alive([](WebWindow& w) {
    if (!w.process_gone_ && w.shows_own_page()) {
      webkit_web_view_reload(w.view_);
      return;
    }
    // Nothing to reload in the view, or not a page of its own: load the
    // window's page, now.
    if (w.recovery_ != 0) g_source_remove(std::exchange(w.recovery_, 0));
    w.load_by_program(w.reload_address());
  });
}

Status WebWindow::show() {
  return when_alive([](WebWindow& w) { gtk_widget_show(w.window_); });
}

Status WebWindow::hide() {
  return when_alive([](WebWindow& w) { gtk_widget_hide(w.window_); });
}

Status WebWindow::set_focus() {
  return when_alive([](WebWindow& w) {
    gtk_window_present(GTK_WINDOW(w.window_));
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

Status WebWindow::unminimize() {
  return when_alive([](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Status WebWindow::maximize() {
  return when_alive([](WebWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}

Status WebWindow::close() {
  return when_alive([](WebWindow& w) { w.request_close(); });
}

Status WebWindow::set_zoom(double level) {
  return when_alive([level](WebWindow& w) { webkit_web_view_set_zoom_level(w.view_, level); });
}

Result<bool> WebWindow::is_devtools_open() {
  if (!on_main_thread()) return main_thread_only("the developer tools' state");
  if (!alive()) return fail("the window is gone");
  return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
}

Status WebWindow::open_devtools() {
  return when_alive([](WebWindow& w) { webkit_web_inspector_show(webkit_web_view_get_inspector(w.view_)); });
}

Status WebWindow::close_devtools() {
  return when_alive([](WebWindow& w) { webkit_web_inspector_close(webkit_web_view_get_inspector(w.view_)); });
}

Result<bool> WebWindow::is_fullscreen() {
  if (!on_main_thread()) return main_thread_only("the full-screen state");
  if (!alive()) return fail("the window is gone");
  return fullscreen_;
}

Status WebWindow::set_fullscreen(bool on) {
  return when_alive([on](WebWindow& w) {
    // Kept here as well as from the window manager's answer: without one the
    // request has no answer, and the next toggle must still undo this one.
    w.fullscreen_ = on;
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(w.window_));
    else
      gtk_window_unfullscreen(GTK_WINDOW(w.window_));
  });
}

bool WebWindow::request_close() {
  if (!alive()) return false;
  auto self = shared_from_this();  // the hook may drop the last other reference
  shell::WindowEvent event;
  host_.window_event(*this, event);
  if (event.prevent_close || !alive()) return false;
  destroy();
  return true;
}

void WebWindow::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

gboolean WebWindow::on_delete_event() {
  request_close();
  return TRUE;  // request_close destroyed the window itself when it should go
}

void WebWindow::on_destroyed() {
  auto self = shared_from_this();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (recovery_ != 0) g_source_remove(std::exchange(recovery_, 0));
  if (watch_timer_ != 0) g_source_remove(std::exchange(watch_timer_, 0));
  emissions_.close();  // a pending delivery finds the window gone
  window_ = nullptr;
  view_ = nullptr;
  keep_address();
  settle(std::numeric_limits<std::uint64_t>::max());  // the waiting answers go to a page that is gone
  host_.forget_window(spec_.label);
}

// window.open of the top-level page reaches the new-window rule through the
// page-side IPC object; what comes here was opened some other way (by a
// frame, or around that object) and is refused without a word.
GtkWidget* WebWindow::on_create(WebKitNavigationAction*) {
  return nullptr;  // no window is ever made for the page
}

// A load that never committed (refused by the rule, or failed before any
// page came) finishes nothing: the window still shows the page it had.
void WebWindow::on_load_changed(WebKitLoadEvent event) {
  auto self = shared_from_this();
  if (event == WEBKIT_LOAD_STARTED) {
    committed_ = false;
    redirect_target_.clear();
    if (spec_.on_page_load) spec_.on_page_load(*this, shell::PageLoad::Started);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    committed_ = true;
    const char* uri = webkit_web_view_get_uri(view_);
    committed_uri_ = uri ? uri : "";
    process_gone_ = false;
    keep_address();
    dialog_open_ = false;   // a new document has no dialog up
    program_load_.clear();  // let through once, and only while it loads
    on_committed(committed_uri_);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (committed_ && spec_.on_page_load) spec_.on_page_load(*this, shell::PageLoad::Finished);
    committed_ = false;
  }
}

gboolean WebWindow::on_window_state(GdkEventWindowState* event) {
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void WebWindow::on_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  // Deliveries go on whether or not the ended process reports back on the
  // script it held; what waited for it goes at the next turn.
  if (std::exchange(delivery_running_, false)) {
    settle(running_through_);
    arrange_delivery();
  }
  unresponsive_since_.reset();
  delivery_since_.reset();
  dialog_open_ = false;
  if (watch_timer_ != 0) g_source_remove(std::exchange(watch_timer_, 0));
  // Ended by the watch: brought back as after a crash.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && !std::exchange(ending_stuck_process_, false)) return;
  // The page keeps the orders coming: bring it back after every crash, with
  // a back-off (1, 2, 4 ... 60 s) so that a page that keeps crashing does
  // not spin.
  auto now = std::chrono::steady_clock::now();
  if (now - last_crash_ > crash_memory) crashes_ = 0;
  last_crash_ = now;
  ++crashes_;
  process_gone_ = true;
  keep_address();
  guint delay = std::min<guint>(1u << std::min(crashes_ - 1, 6u), 60u);
  logging::get(shell_target)->warn("window {}: the page's process ended, loading it again in {} s", spec_.label, delay);
  if (recovery_ != 0) g_source_remove(recovery_);
  recovery_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, delay,
      [](gpointer weak) -> gboolean {
        if (auto self = static_cast<WeakWindow*>(weak)->lock(); self && self->alive()) {
          self->recovery_ = 0;
          self->recover();
        }
        return G_SOURCE_REMOVE;
      },
      new WeakWindow(weak_from_this()), delete_weak);
}

void WebWindow::recover() { load_by_program(crashes_ >= crashes_before_start_page ? spec_.url : reload_address()); }

}  // namespace halvi::gtk
