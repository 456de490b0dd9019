// The seam between the core and the desktop web-view shell. The core calls
// these interfaces; the GTK/WebKitGTK backend implements them, and tests use
// a fake. Every call is safe from any thread: the backend carries window work
// to the GTK main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace halvi::shell {

enum class DialogLevel { Info, Warning, Error };
enum class PageLoad { Started, Finished };
enum class NavigationDecision { Allow, Refuse };

class Webview;

// What a window is built with. Rules run on the main thread.
struct WindowSpec {
  std::string label;
  std::string url;  // app-local page or an absolute address
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  bool always_on_top = false;
  // Run in the top-level frame of every page before the page's own scripts.
  std::optional<std::string> init_script;
  std::function<NavigationDecision(const std::string& url)> navigation_rule;
  std::function<NavigationDecision(const std::string& url)> new_window_rule;
  std::function<void(Webview& view, PageLoad event)> on_page_load;
};

// One window with its web view.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;
  // The page's current address; waits for the main thread's answer.
  virtual Result<std::string> url() = 0;
  // Hands the script to the page; does not wait for it to run.
  virtual Status eval(std::string script) = 0;
  virtual Status navigate(std::string url) = 0;
  virtual Status reload() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  // Asks the window to close; for "main" this reaches the window-event hook.
  virtual Status close() = 0;
  virtual Status set_zoom(double level) = 0;
  virtual Status open_devtools() = 0;
  // Closes the developer tools when they are open, opens them otherwise.
  virtual Status toggle_devtools() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Status set_fullscreen(bool on) = 0;
};

// The tray menu's status line.
class TrayStatusItem {
 public:
  virtual ~TrayStatusItem() = default;
  virtual Status set_text(std::string text) = 0;
};

struct MenuItem {
  enum class Kind { Action, Separator, Submenu, Status };
  Kind kind = Kind::Action;
  std::string id;           // reported to the menu handler
  std::string label;        // shown text
  std::string accelerator;  // GTK accelerator text, may be empty
  bool enabled = true;
  std::vector<MenuItem> children;  // for Submenu
};

struct TraySpec {
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::vector<std::uint8_t> icon_rgba;  // 32x32 straight RGBA
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The window with this label, or nullptr.
  virtual std::shared_ptr<Webview> window(std::string_view label) = 0;
  virtual Result<std::shared_ptr<Webview>> create_window(WindowSpec spec) = 0;

  // Ends the event loop; the process exits with `code` after the shutdown.
  virtual void exit(int code) = 0;
  // Orderly shutdown, then the program runs again with its arguments.
  virtual void restart() = 0;

  virtual Status notify(std::string title, std::string body) = 0;
  // Shown on the main thread; returns at once, the answer is not awaited.
  virtual Status show_dialog(DialogLevel level, std::string title, std::string text) = 0;
  // Opens the address with the system's default handler.
  virtual Status open_url(std::string url) = 0;

  virtual Status set_app_menu(std::vector<MenuItem> menu) = 0;
  // Builds the tray icon; the status line is the menu item of Kind::Status.
  virtual Result<std::shared_ptr<TrayStatusItem>> create_tray(TraySpec spec) = 0;

  // Runs `fn` on the main thread, later.
  virtual void post_to_main(std::function<void()> fn) = 0;
};

// The scheme and host under which the local pages are served.
inline constexpr std::string_view app_scheme = "halvi";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "halvi://localhost";

}  // namespace halvi::shell
