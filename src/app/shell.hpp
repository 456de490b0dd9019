// The seam between the core and the desktop web-view shell. The core calls
// these interfaces; the GTK/WebKitGTK backend implements them, and tests use
// a fake. No call waits for another thread: from any thread, window work is
// posted to the GTK main thread and the call returns at once; the few calls
// that answer from the main thread's own state are for the main thread (from
// elsewhere, post them with Shell::post, or await them with on_main in
// main_thread.hpp).
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace halvi {
struct AppContext;
}

namespace halvi::shell {

enum class DialogLevel { Info, Warning, Error };
enum class PageLoad { Started, Finished };
enum class NavigationDecision { Allow, Refuse };

class Webview;

// One event for the bridge of a page (see bridge.hpp), as JSON text.
struct PageEvent {
  std::string channel;
  std::string payload;  // one JSON document
};

// Hosts a window's top frame may load network documents from, over https:
// exact host names and host suffixes (each beginning with ".").
struct HttpsHosts {
  std::vector<std::string> exact;
  std::vector<std::string> suffixes;
};

// What a window is built with. Rules and callbacks run on the main thread.
struct WindowSpec {
  std::string label;
  std::string url;  // app-local page or an absolute address
  std::string title;
  // The page's size (the web view), without the menu bar.
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  bool always_on_top = false;
  bool menu_bar = false;  // shows the application menu bar in this window
  // Run in the top-level frame of every page before the page's own scripts.
  std::optional<std::string> init_script;
  // Asked before each top-level navigation of the window's page.
  std::function<NavigationDecision(const std::string& url)> navigation_rule;
  // When set, the engine refuses every top-frame document from the network
  // that is not https on one of these hosts, before any request (a redirect
  // included) goes out, and the refused address then reaches navigation_rule;
  // the navigations of sub-frames are left to the engine. The rule must
  // refuse what these hosts leave out. It is also asked about documents
  // without a request (about:, data:, blob:) that would become the top
  // frame's, and the window never shows one that it refuses.
  std::optional<HttpsHosts> top_frame_hosts;
  // Asked for every new window that the top-level page asks for
  // (window.open) or that the user opens with a target link.
  std::function<NavigationDecision(const std::string& url)> new_window_rule;
  std::function<void(Webview& view, PageLoad event)> on_page_load;
  // Asked with the origin of each HTTP authentication request (the page's,
  // a frame's or a resource's): true shows the dialog. Without it every
  // request is cancelled.
  std::function<bool(const std::string& origin)> may_ask_credentials;
  // Asked with the window's page address when its top-level page starts a
  // download: true asks the user where to save it (a save dialog, nothing
  // written before the answer). Without it, and for every download that a
  // frame starts, the download is refused.
  std::function<bool(const std::string& page)> may_offer_download;
};

// One window with its web view.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;
  // The page's address: the one committed, or the load the program asked
  // for, or a same-document move, as the main thread last saw it. The shell
  // keeps it under a lock as it changes, so any thread reads it at once.
  virtual Result<std::string> url() = 0;
  // Hands the script to the page; does not wait for it to run.
  virtual Status eval(std::string script) = 0;
  // Queues an event for the page and returns at once. The window keeps a
  // bridge::EmissionQueue: what is queued before the main loop's next turn
  // reaches the page in one evaluation, in the order queued, made into
  // script text then for the page's address at that moment (a page that is
  // not trusted then gets none of it). A closed window drops what it held.
  virtual Status emit(PageEvent event) = 0;
  virtual Status navigate(std::string url) = 0;
  virtual Status reload() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  // Asks the window to close, exactly as its close button does: the request
  // reaches the window-event hook first.
  virtual Status close() = 0;
  virtual Status set_zoom(double level) = 0;
  // Main thread only.
  virtual Result<bool> is_devtools_open() = 0;
  virtual Status open_devtools() = 0;
  virtual Status close_devtools() = 0;
  // Main thread only.
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;
};

// Answers one page call: a value resolves the page's promise, an error text
// rejects it. Callable once, from any thread. The backend receives the
// answer as JSON text; an answer already written as JSON text reaches the
// page as written, so the order of its keys is kept.
class Responder {
 public:
  using Send = std::function<void(Result<std::string> json_text)>;

  Responder() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Responder> &&
                                              std::is_invocable_v<F&, Result<std::string>>>>
  Responder(F send) : send_(std::move(send)) {}  // NOLINT: implicit by design

  void operator()(Result<Json> answer) const {
    if (answer)
      send_(dump_compact(*answer));
    else
      send_(std::move(answer).take_error());
  }
  // `json_text` must be one JSON document.
  void written(Result<std::string> json_text) const { send_(std::move(json_text)); }

 private:
  Send send_;
};

// One call of the page-side IPC object's `invoke(command, args)`, accepted
// from the top-level document of a window.
struct Invocation {
  std::string command;
  Json args;                 // the argument object; null when none was given
  std::string window_label;  // the calling window
  std::string page_url;      // the calling page's address when it called
  std::shared_ptr<Webview> webview;
  Responder respond;
};

struct WindowEvent {
  enum class Kind { CloseRequested };
  Kind kind = Kind::CloseRequested;
  bool prevent_close = false;  // set by the hook to keep the window
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// The platform's own menu items, with its labels, shortcuts and actions.
enum class StandardItem { About, Hide, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
  enum class Kind { Action, Separator, Submenu, Status, Standard };
  Kind kind = Kind::Action;
  std::string id;     // reported to the menu handler
  std::string label;  // shown text
  bool enabled = true;
  StandardItem standard = StandardItem::About;  // for Standard
  std::vector<MenuItem> children;               // for Submenu
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::vector<std::uint8_t> icon_rgba;  // 32x32 straight RGBA; empty: no icon
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

// The tray menu's status line.
class TrayStatusItem {
 public:
  virtual ~TrayStatusItem() = default;
  virtual Status set_text(std::string text) = 0;
};

// The running shell, handed to the setup hook and kept in the App handle.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `job` on the main thread later, in the order posted; returns at once.
  virtual void post(std::function<void()> job) = 0;

  // The window with this label, or nullptr.
  virtual std::shared_ptr<Webview> window(std::string_view label) = 0;
  // Main thread only: the window is built before this returns.
  virtual Result<std::shared_ptr<Webview>> create_window(WindowSpec spec) = 0;

  // Ends the event loop; the process exits with `code` after the shutdown.
  virtual void exit(int code) = 0;
  // Orderly shutdown, then the program runs again with its arguments.
  virtual void restart() = 0;

  // Hands the notification to the notification service and returns at once;
  // `shown` (when set) gets the service's answer on the main thread.
  virtual void notify(std::string title, std::string body, std::function<void(Status)> shown) = 0;
  // Shown on the main thread; returns at once, the answer is not awaited.
  virtual Status show_dialog(DialogLevel level, std::string title, std::string text) = 0;
  // Opens the address with the system's default handler.
  virtual Status open_url(std::string url) = 0;

  // Main thread only, as is create_tray.
  virtual Status set_app_menu(std::vector<MenuItem> menu) = 0;
  // One handler for every choice in the menu bar and the tray menu.
  virtual void set_menu_handler(std::function<void(const std::string& id)> handler) = 0;
  // Builds the tray icon; the status line is the menu item of Kind::Status.
  virtual Result<std::shared_ptr<TrayStatusItem>> create_tray(TraySpec spec) = 0;
};

enum class RunEvent { Ready, Exit };

// The program's file log: a file rotates at 2 MB, five files are kept.
inline constexpr std::uint64_t log_file_bytes = 2'000'000;
inline constexpr unsigned log_files = 5;

// The log: standard output, and with a folder also a file there that
// rotates when it would grow past `max_file_bytes`.
struct FileLogOptions {
  std::optional<std::filesystem::path> dir;  // none: standard output only
  std::uint64_t max_file_bytes = log_file_bytes;
  unsigned files = log_files;  // the current file and the rotated ones kept beside it
};

// Assembles and runs the shell. The core registers the services and hooks in
// its own order, builds, then hands over to the event loop.
class Host {
 public:
  virtual ~Host() = default;

  // Services, set up by `build` in the order they were added.
  virtual void add_single_instance(
      std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance) = 0;
  virtual void add_file_log(FileLogOptions options) = 0;
  virtual void add_notifications() = 0;

  // Hooks, all called on the main thread.
  virtual void on_invoke(std::function<void(Invocation)> handler) = 0;
  virtual void on_setup(std::function<Status(Shell&)> hook) = 0;
  virtual void on_window_event(std::function<void(Webview&, WindowEvent&)> hook) = 0;

  // Makes the shell; a second launch hands over here (and `run` returns 0
  // at once without the setup hook).
  virtual Status build(const AppContext& context) = 0;
  virtual Shell& shell() = 0;

  struct Outcome {
    int exit_code = 0;
    bool restart = false;
  };
  // Runs the event loop until exit; the windows are destroyed by then.
  virtual Outcome run(std::function<void(RunEvent)> on_event) = 0;
  // Replaces the process with a new run of `program`; returns only on failure.
  virtual Status relaunch(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// The scheme and host under which the local pages are served.
inline constexpr std::string_view app_scheme = "halvi";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "halvi://localhost";

}  // namespace halvi::shell
