// The GTK application: its start (display, single instance, file log, web
// context), the event loop, exit and restart, and the window registry.
#include <glib-unix.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gtk_internal.hpp"
#include "gtk_shell.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "single_instance.hpp"

namespace halvi::gtk {
namespace {

using logging::shell_target;

// How long the program's children have to end after SIGTERM at its end.
constexpr std::chrono::milliseconds children_grace{500};

int command_line_cb(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  return static_cast<GtkHost*>(self)->on_command_line(command_line);
}

gboolean quit_signal_cb(gpointer self) {
  static_cast<GtkHost*>(self)->exit(0);
  return G_SOURCE_CONTINUE;
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  static_cast<GtkHost*>(self)->on_automation_started(session);
}

// Whether the machine has a GPU render node. Without one, Mesa's GL is the
// llvmpipe software rasteriser, and compositing the page with it costs more
// memory and CPU than painting it on the CPU.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir))
    if (g_str_has_prefix(name, "renderD")) found = true;
  g_dir_close(dir);
  return found;
}

// Memory-pressure settings: the limit in MB and the fractions of it where the
// process starts dropping caches (conservative) and anything it can rebuild
// (strict); the process is never killed, as that would lose a sale being keyed.
WebKitMemoryPressureSettings* memory_pressure(guint limit_mb, double conservative, double strict) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  // Strict first: each must stay above the conservative one (0.33 at first).
  webkit_memory_pressure_settings_set_strict_threshold(settings, strict);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, conservative);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  return settings;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = g_getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

}  // namespace

std::unique_ptr<shell::Host> make_host(int argc, char** argv, HostOptions options) {
  return std::make_unique<GtkHost>(argc, argv, options);
}

GtkHost::GtkHost(int argc, char** argv, HostOptions options)
    : argv_(argv, argv + argc),
      app_id_(build::bundle_identifier),
      automation_(options.automation),
      unresponsive_page_limit_(options.unresponsive_page_limit) {
  mark_main_thread();
  gpu_ = has_render_node();
  // Without a GPU, WebKit's DMA-BUF renderer has nothing to share frames
  // through, and probing for it loads Mesa's software GL (and LLVM) into
  // this process before the first page: about 50 ms of every start. Set
  // here, before any thread exists, and never over the user's own choice.
  if (!gpu_) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

GtkHost::~GtkHost() {
  if (session_bus_ != nullptr) g_object_unref(session_bus_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (icon_ != nullptr) g_object_unref(icon_);
  if (app_ != nullptr) g_object_unref(app_);
}

// ---- Services and hooks ----

void GtkHost::add_single_instance(std::function<void(std::vector<std::string>, std::string)> on_second) {
  single_instance_ = true;
  on_second_instance_ = std::move(on_second);
}
void GtkHost::add_file_log(shell::FileLogOptions options) { file_log_ = std::move(options); }
void GtkHost::add_notifications() { notifications_ = true; }
void GtkHost::on_invoke(std::function<void(shell::Invocation)> handler) { invoke_ = std::move(handler); }
void GtkHost::on_setup(std::function<Status(shell::Shell&)> hook) { setup_ = std::move(hook); }
void GtkHost::on_window_event(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) {
  window_event_ = std::move(hook);
}

Status GtkHost::build(const AppContext& context) {
  context_ = context;
  // Windows carry the application id as their class (WM_CLASS), which the
  // desktop entry's StartupWMClass names, so docks group them with it.
  g_set_prgname(app_id_.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  gdk_set_program_class(app_id_.c_str());

  // Single instance: the application id on the session bus; with no bus, a
  // lock file and a socket in the user's runtime folder.
  app_ = gtk_application_new(app_id_.c_str(), single_instance_ ? G_APPLICATION_HANDLES_COMMAND_LINE
                                                               : GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                                                   G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app_, "command-line", G_CALLBACK(command_line_cb), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("single instance: " + why);
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) return ok();  // run() hands over
  if (single_instance_ && g_application_get_dbus_connection(G_APPLICATION(app_)) == nullptr) {
    std::string dir = env_or("XDG_RUNTIME_DIR", std::string(g_get_user_state_dir()) + "/" + app_id_);
    std::string why;
    lock_ = InstanceLock::acquire(dir, app_id_, why);
    if (!lock_) return fail("single instance: " + why);
    if (!lock_->primary()) {
      gchar* cwd = g_get_current_dir();
      auto st = lock_->hand_over(argv_, cwd);
      g_free(cwd);
      if (!st) return fail("another copy is running but did not answer: " + st.error());
      return ok();
    }
    lock_->listen([this](std::vector<std::string> args, std::string cwd) {
      if (setup_done_ && on_second_instance_) on_second_instance_(std::move(args), std::move(cwd));
    });
  }

  // The file log.
  if (file_log_) {
    logging::init_stdout();
    if (file_log_->dir) {
      if (auto st = logging::init_file_log(*file_log_->dir, file_log_->max_file_bytes, file_log_->files); !st)
        std::fprintf(stderr, "file log in %s: %s\n", file_log_->dir->c_str(), st.error().c_str());
    }
  }

  // The window icon.
  if (context_.default_window_icon.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new(context_.default_window_icon.data(), context_.default_window_icon.size());
    icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(icon_);
  }
  tray_dir_ = env_or("XDG_RUNTIME_DIR", std::string(g_get_user_cache_dir())) + "/" + app_id_ + "/tray";

  if (auto st = setup_web_context(); !st) return st;
  // The libraries opened files of their own by now (the script engine's
  // random source among them) without marking them; the engine's helper
  // processes, started with the descriptors they are given and all others
  // not marked, must inherit none of them.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  setup_actions();
  g_unix_signal_add(SIGTERM, quit_signal_cb, this);
  g_unix_signal_add(SIGINT, quit_signal_cb, this);
  return ok();
}

Status GtkHost::setup_web_context() {
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + app_id_ + "/webkit";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + app_id_ + "/webkit";
  // The network process only holds connections and the disk cache's index
  // (about 10 MB at rest); its check is off unless settings are given, so this
  // turns it on, dropping caches from 64 MB and more from 128 MB. It must be
  // set before the first data manager is made.
  WebKitMemoryPressureSettings* network = memory_pressure(256, 0.25, 0.5);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  // The web process: by default the limit is the RAM up to 3 GB, so a leaking
  // page would first release anything at 1 GB. A form-and-list page sits far
  // below 256 MB, where caches go, and 512 MB, where all it can rebuild goes,
  // so the handler never runs on a healthy page and never janks it.
  WebKitMemoryPressureSettings* web = memory_pressure(1024, 0.25, 0.5);
  web_context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  // A moderate memory cache (12-24 MB of resources no page uses, against
  // 32-64 MB for a browser) and a 75 MB disk cache. The document-viewer model
  // would also drop the disk cache, and the hosted POS would then be fetched
  // anew from the vendor at every start.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // GL compositing on llvmpipe cost the web process about 75 MB, and scrolling
  // three times the CPU; a form-and-list page paints smoothly on the CPU. With
  // a GPU, compositing stays on, as WebKit would have it.
  acceleration_ = gpu_ ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  // The POS sign-in survives a restart.
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  std::string cookies = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);
  register_app_scheme(web_context_, &context_.assets);
  guard_downloads(web_context_, *this);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(automation_started_cb), this);
  }
  return ok();
}

// ---- The loop ----

shell::Host::Outcome GtkHost::run(std::function<void(shell::RunEvent)> on_event) {
  on_run_event_ = std::move(on_event);
  if (lock_ && !lock_->primary()) return {0, false};  // handed over in build
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv_.size()), argv.data());
    return {status, false};
  }
  g_application_hold(G_APPLICATION(app_));
  g_application_run(G_APPLICATION(app_), static_cast<int>(argv_.size()), argv.data());
  begin_shutdown();
  quit_now();  // windows still open when the loop ended another way
  if (on_run_event_) on_run_event_(shell::RunEvent::Exit);
  // Nothing the program started outlives it or holds up its end (an lp that
  // hangs, the engine's helpers, which a restart in place would otherwise
  // keep as zombies).
  process::end_children(children_grace);
  // The single-instance lock stays until the process ends (or its image is
  // replaced), so a launch while this one ends hands over instead of starting
  // a second copy.
  return {exit_code_, restart_.load()};
}

int GtkHost::on_command_line(GApplicationCommandLine* command_line) {
  if (g_application_command_line_get_is_remote(command_line)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    if (setup_done_ && on_second_instance_) on_second_instance_(std::move(args), cwd ? cwd : "");
    return 0;
  }
  run_setup();
  return 0;
}

void GtkHost::run_setup() {
  if (setup_done_ || exiting_) return;
  setup_done_ = true;
  if (setup_) {
    auto st = setup_(*this);
    if (!st) {
      std::fprintf(stderr, "error while running setup: %s\n", st.error().c_str());
      do_exit(1);
      return;
    }
  }
  if (on_run_event_) on_run_event_(shell::RunEvent::Ready);
}

void GtkHost::exit(int code) {
  if (on_main_thread())
    do_exit(code);
  else
    post([this, code] { do_exit(code); });
}

void GtkHost::restart() {
  restart_ = true;
  exit(0);
}

void GtkHost::do_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  begin_shutdown();
  quit_now();
  // The windows leave the screen now, not when the loop next runs: after it
  // the program may still take a moment to end its children.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  g_application_quit(G_APPLICATION(app_));
}

void GtkHost::quit_now() {
  std::vector<std::shared_ptr<WebWindow>> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) w->destroy();
}

Status GtkHost::relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image starts with the standard streams only: whatever this one
  // opened (the log file, sockets, the engine's files), marked or not, closes
  // at the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return fail(std::strerror(errno));
}

// ---- Windows ----

void GtkHost::post(std::function<void()> job) { gtk::post(std::move(job)); }

std::shared_ptr<WebWindow> GtkHost::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<shell::Webview> GtkHost::window(std::string_view label) { return find_window(label); }

std::shared_ptr<WebWindow> GtkHost::window_of(GtkWindow* window) {
  if (window == nullptr) return nullptr;
  std::lock_guard lock(windows_mutex_);
  for (auto& [label, w] : windows_)
    if (w->alive() && w->gtk_window() == window) return w;
  return nullptr;
}

void GtkHost::forget_window(const std::string& label) {
  std::shared_ptr<WebWindow> gone;  // released outside the lock
  std::lock_guard lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    gone = std::move(it->second);
    windows_.erase(it);
  }
}

Result<std::shared_ptr<shell::Webview>> GtkHost::create_window(shell::WindowSpec spec) {
  if (!on_main_thread()) return main_thread_only("making a window");
  if (exiting_) return fail("the application is quitting");
  auto label = spec.label;
  auto created = std::make_shared<WebWindow>(*this, std::move(spec));
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(label) != 0) return fail("a window with the label `" + label + "` already exists");
    windows_[label] = created;
  }
  if (auto st = created->build(); !st) {
    created->destroy();
    forget_window(label);
    return std::move(st).take_error();
  }
  return std::shared_ptr<shell::Webview>(created);
}

void GtkHost::window_event(WebWindow& window, shell::WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

void GtkHost::invoke(shell::Invocation call) {
  if (invoke_)
    invoke_(std::move(call));
  else
    call.respond(fail("unknown command `" + call.command + "`"));
}

}  // namespace halvi::gtk
